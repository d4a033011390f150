#include "wrapper/job.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/filenames.h"
#include "support/errors.h"
#include "support/shared.h"
#include "support/xml.h"
#include "wrapper/pack.h"

WRAPPER_SETTINGS wrapper_settings;
std::vector<TASK> task_list;
std::vector<TASK> daemon_list;
UNZIP_INPUT unzip_list;

// A message with the prefix and one text: format holds two "%s".
static void report(const char* format, const char* text) {
    char prefix[256];
    fprintf(stderr, format, tamso_msg_prefix(prefix, sizeof prefix), text);
}

void read_command_line(int argc, char** argv) {
    WRAPPER_SETTINGS& s = wrapper_settings;
    // Every option takes the argument after it, so an option given last,
    // with no value, is passed over like any other argument.
    for (int i = 1; i + 1 < argc; i++) {
        const char* value = argv[i + 1];
        if (!strcmp(argv[i], "--nthreads")) {
            s.nthreads = atoi(value);
        } else if (!strcmp(argv[i], "--device")) {
            s.device_num = atoi(value);
        } else if (!strcmp(argv[i], "--trickle")) {
            s.trickle_period = atof(value);
        } else {
            continue;
        }
        i++;
    }
}

int replace_macro(char* text, int len, const char* name, const char* value) {
    size_t name_len = strlen(name);
    size_t value_len = strlen(value);
    if (name_len == 0) return 0;
    size_t text_len = strlen(text);
    char* p = text;
    // The search goes on after the inserted value, so a value that holds
    // the name itself is never expanded again.
    while ((p = strstr(p, name))) {
        size_t new_len = text_len - name_len + value_len;
        if (new_len >= static_cast<size_t>(len)) return ERR_XML_SYNTAX;
        memmove(p + value_len, p + name_len, strlen(p + name_len) + 1);
        memcpy(p, value, value_len);
        p += value_len;
        text_len = new_len;
    }
    return 0;
}

int expand_macros(char* text) {
    WRAPPER_SETTINGS& s = wrapper_settings;
    const char* dir = s.project_dir.empty() ? "." : s.project_dir.c_str();
    char number[32];
    int rc = replace_macro(text, JOB_TEXT_LEN, "$PROJECT_DIR", dir);
    if (rc == 0) {
        snprintf(number, sizeof number, "%d", s.nthreads);
        rc = replace_macro(text, JOB_TEXT_LEN, "$NTHREADS", number);
    }
    // The client's device number wins over "--device", from now on.
    if (s.init_gpu_device_num >= 0) s.device_num = s.init_gpu_device_num;
    if (rc == 0 && s.device_num >= 0) {
        snprintf(number, sizeof number, "%d", s.device_num);
        rc = replace_macro(text, JOB_TEXT_LEN, "$GPU_DEVICE_NUM", number);
    }
    return rc;
}

// An element whose text takes macros, read and expanded in buf (JOB_TEXT_LEN
// bytes); false when the tag is another element or its value did not read.
static bool parse_macro_text(XML_SCANNER& xp, const char* name, char* buf) {
    if (!xp.parse_str(name, buf, JOB_TEXT_LEN)) return false;
    if (expand_macros(buf) == 0) return true;
    report("%s TASK::parse(): %s longer than 8191 characters after macro substitution; ignored\n", name);
    return false;
}

// Offers the current tag to the task's elements in turn; an element that
// none accepts, or whose value did not read, changes nothing.
static void parse_task_element(TASK& t, XML_SCANNER& xp) {
    char buf[JOB_TEXT_LEN];
    if (xp.parse_string("application", t.application)) return;
    if (parse_macro_text(xp, "exec_dir", buf)) {
        t.exec_dir = buf;
        return;
    }
    if (parse_macro_text(xp, "setenv", buf)) {
        t.setenv.push_back(buf);
        return;
    }
    if (xp.parse_string("stdin_filename", t.stdin_filename)) return;
    if (xp.parse_string("stdout_filename", t.stdout_filename)) return;
    if (xp.parse_string("stderr_filename", t.stderr_filename)) return;
    if (parse_macro_text(xp, "command_line", buf)) {
        t.command_line = buf;
        return;
    }
    if (xp.parse_string("checkpoint_filename", t.checkpoint_filename)) return;
    if (xp.parse_string("fraction_done_filename", t.fraction_done_filename)) return;
    if (xp.parse_double("weight", t.weight)) return;
    if (xp.parse_bool("daemon", t.daemon)) return;
    if (xp.parse_bool("multi_process", t.multi_process)) return;
    if (xp.parse_bool("append_cmdline_args", t.append_cmdline_args)) return;
    if (xp.parse_double("time_limit", t.time_limit)) return;
    xp.parse_int("priority", t.priority);
}

int TASK::parse(XML_SCANNER& xp) {
    while (!xp.get_tag()) {
        if (!xp.is_tag) {
            report("%s TASK::parse(): unexpected text %s\n", xp.tag);
            continue;
        }
        if (xp.tag_is("/task")) return 0;
        parse_task_element(*this, xp);
    }
    return ERR_XML_SYNTAX;
}

int read_unzip_input(XML_SCANNER& xp) {
    while (!xp.get_tag()) {
        if (xp.is_tag) {
            if (xp.tag_is("/unzip_input")) return 0;
            std::string name;
            if (xp.parse_string("zipfilename", name)) {
                unzip_list.push_back(name);
                continue;
            }
        }
        report("%s unexpected tag in job.xml: %s\n", xp.tag);
    }
    return ERR_XML_SYNTAX;
}

static int read_job_desc(XML_SCANNER& xp) {
    if (!xp.check_root_tag("job_desc")) return ERR_XML_SYNTAX;
    while (!xp.get_tag()) {
        if (!xp.is_tag) {
            report("%s unexpected text in job.xml: %s\n", xp.tag);
        } else if (xp.tag_is("/job_desc")) {
            return 0;
        } else if (xp.tag_is("task")) {
            TASK task;
            // A task cut off by the end of the file is dropped.
            if (task.parse(xp) == 0) (task.daemon ? daemon_list : task_list).push_back(task);
        } else if (xp.tag_is("unzip_input")) {
            read_unzip_input(xp);
        } else if (xp.tag_is("zip_output")) {
            read_zip_output(xp);
        } else {
            report("%s unexpected tag in job.xml: %s\n", xp.tag);
        }
    }
    return ERR_XML_SYNTAX;
}

int read_job_description() {
    char path[1024];
    tamso_resolve_filename("job.xml", path, sizeof path);
    FILE* f = tamso_fopen(path, "r");
    if (!f) {
        report("%s can't open job file %s\n", path);
        return ERR_FOPEN;
    }
    IO_STREAM stream;
    stream.attach_file(f);
    XML_SCANNER xp(&stream);
    int rc = read_job_desc(xp);
    fclose(f);
    return rc;
}
