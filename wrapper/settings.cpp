/*
 * Turns the wrapper's command line into a settings record and substitutes those settings for
 * macros in text from the job description. The record must be filled before any text is expanded,
 * because expansion reads the thread count, project directory and device straight from it.
 * Expansion works in place in the caller's buffer, one macro after another, through a single
 * replacement routine that checks the room before each change. A separate scan reports macro-like
 * words that expansion would leave alone.
 */
#include "wrapper/settings.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/errors.h"
#include "support/version.h"

void read_command_line(int argc, char** argv, WRAPPER_SETTINGS& s) {
    if (argc > 0) s.args.assign(argv + 1, argv + argc);
    // Every option takes the argument after it, so an option given last,
    // with no value, is passed over like any other argument.
    for (int i = 1; i + 1 < argc; i++) {
        const char* value = argv[i + 1];
        if (!strcmp(argv[i], "--nthreads")) {
            // atoi gives 0 for a value that does not begin with a number, and that 0 replaces the
            // default of 1.
            s.nthreads = atoi(value);
        } else if (!strcmp(argv[i], "--device")) {
            s.device_num = atoi(value);
        } else if (!strcmp(argv[i], "--trickle")) {
            s.trickle_period = atof(value);
        } else {
            continue;
        }
        // Steps over the value as well, so a value that looks like an option is not read as one.
        i++;
    }
}

static const char* const USAGE =
    "usage: wrapper [--nthreads N] [--device N] [--trickle SECONDS]\n"
    "\n"
    "Runs the job described by job.xml in the current folder, the job's slot\n"
    "directory: its programs one after another, reporting to the client that\n"
    "started it, or standalone without one. Its log is stderr.txt there.\n"
    "\n"
    "  --nthreads N        the value of $NTHREADS in job.xml (default 1)\n"
    "  --device N          the value of $GPU_DEVICE_NUM when the client gives none\n"
    "  --trickle SECONDS   send the run time as a trickle message that often\n"
    "  --help              this text\n"
    "  --version           the version\n"
    "\n"
    "To try a job, run it under client-emulator; to check one, use jobcheck.\n";

bool answer_help_or_version(int argc, char** argv) {
    // Only as the first argument: a client never passes them, and later
    // ones may be meant for the tasks (append_cmdline_args).
    if (argc < 2) return false;
    if (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")) {
        fputs(USAGE, stdout);
        return true;
    }
    if (!strcmp(argv[1], "--version")) {
        printf("wrapper %s\n", TAMSO_VERSION);
        return true;
    }
    return false;
}

int replace_macro(char* text, int len, const char* name, const char* value) {
    size_t name_len = strlen(name);
    size_t value_len = strlen(value);
    // strstr finds an empty name at every position, so with an empty value the loop below would
    // never end.
    if (name_len == 0) return 0;
    size_t text_len = strlen(text);
    char* p = text;
    // The search goes on after the inserted value, so a value that holds
    // the name itself is never expanded again.
    while ((p = strstr(p, name))) {
        // The length without the final null, hence >= in the test: "-t $NTHREADS" with value "16"
        // gives 12 - 9 + 2 = 5 and needs a buffer of at least 6 bytes.
        size_t new_len = text_len - name_len + value_len;
        if (new_len >= static_cast<size_t>(len)) return ERR_XML_SYNTAX;
        // The tail moves first, with its null, since a value longer than the name would overwrite
        // it; the ranges can overlap, which memcpy does not allow.
        memmove(p + value_len, p + name_len, strlen(p + name_len) + 1);
        memcpy(p, value, value_len);
        p += value_len;
        text_len = new_len;
    }
    return 0;
}

std::string project_dir_value(const WRAPPER_SETTINGS& s) {
    return s.project_dir.empty() ? "." : s.project_dir;
}

int gpu_device_num(const WRAPPER_SETTINGS& s) {
    // Device 0 counts as given: a client's 0 wins over "--device 2".
    return s.init_gpu_device_num >= 0 ? s.init_gpu_device_num : s.device_num;
}

int expand_macros(char* text, const WRAPPER_SETTINGS& s) {
    char number[32];
    int rc = replace_macro(text, JOB_TEXT_LEN, PROJECT_DIR_MACRO, project_dir_value(s).c_str());
    if (rc == 0) {
        snprintf(number, sizeof number, "%d", s.nthreads);
        rc = replace_macro(text, JOB_TEXT_LEN, "$NTHREADS", number);
    }
    int device = gpu_device_num(s);
    if (rc == 0 && device >= 0) {
        snprintf(number, sizeof number, "%d", device);
        rc = replace_macro(text, JOB_TEXT_LEN, "$GPU_DEVICE_NUM", number);
    }
    // After a failure the later macros are skipped, but replacements already made stay in the
    // text.
    return rc;
}

std::vector<std::string> unknown_macros(const char* text) {
    static const char* const known[] = {PROJECT_DIR_MACRO, "$NTHREADS", "$GPU_DEVICE_NUM"};
    std::vector<std::string> words;
    for (const char* p = strchr(text, '$'); p; p = strchr(p + 1, '$')) {
        size_t n = 1;
        while (isalnum(static_cast<unsigned char>(p[n])) || p[n] == '_') n++;
        // A "$" with no name after it is skipped; in "$$HOME" the second "$" still starts a word.
        if (n == 1) continue;
        // A known name is replaced wherever it stands, also before more letters.
        bool is_known = false;
        // With 4 threads "$NTHREADS2" becomes "42", so a matching beginning is enough here too.
        for (const char* k : known) is_known |= strncmp(p, k, strlen(k)) == 0;
        if (!is_known) words.emplace_back(p, n);
    }
    return words;
}
