/*
 * Reads job.xml into a JOB: checks the root element, then takes the elements inside it one by one
 * until the closing root tag. Tasks, input archives and output archives each go to their own
 * reader, and other tokens are told as stray, all with one shared scanner and one JOB_FINDINGS.
 * Tasks are appended, so the caller should pass an empty JOB; after an error it keeps those read
 * up to then.
 */
#include "wrapper/job.h"

#include <cstdio>

#include "runtime/filenames.h"
#include "runtime/slot_files.h"
#include "support/basics.h"
#include "support/errors.h"
#include "support/xml.h"
#include "wrapper/archives.h"
#include "wrapper/findings.h"
#include "wrapper/task.h"

// The names must match the tags read_job_desc takes, because tell_stray uses this table to spot an
// empty or misspelt one: tsak is reported with task as the suggestion and its clause from here.
static const KNOWN_ELEMENTS JOB_ELEMENTS = {
    {"task", "its program will not run"},
    {"unzip_input", "no input archive will be unpacked"},
    {"zip_output", "no output archive will be made"},
};

// A task read whole: into its list, with where it stood, and what a task
// must have.
static void add_task(const TASK& task, JOB& job, TASK_PLACES& places, JOB_FINDINGS& findings) {
    std::vector<TASK>& list = task.daemon ? job.daemons : job.tasks;
    places.daemon = task.daemon;
    // Taken before push_back, so it is the position the task is about to get.
    places.index = static_cast<int>(list.size());
    list.push_back(task);
    // A task without a program stays in the list, so the indexes of later ones still follow the
    // file.
    if (task.application.empty())
        findings.add("no-application", places.task, true, no_application_text(task.daemon, places.index));
    findings.tasks.push_back(places);
}

static int read_job_desc(XML_SCANNER& xp, const WRAPPER_SETTINGS& s, JOB& job, JOB_FINDINGS& findings) {
    if (!xp.check_root_tag("job_desc")) {
        findings.add("no-root", place_of(xp), true, "job.xml does not begin with <job_desc>, its root element");
        return ERR_XML_SYNTAX;
    }
    if (xp.byte_order_mark)
        findings.add("byte-order-mark", {1, 1}, false, "job.xml begins with a UTF-8 byte-order mark; the wrapper skips it");
    PLACE opened = place_of(xp);
    STRAYS strays;
    while (!xp.get_tag()) {
        // xp.tag holds text as well as tag names; is_tag keeps a bare text from being taken for an
        // element.
        if (xp.is_tag && xp.tag_is("/job_desc")) {
            if (job.tasks.empty())
                findings.add("no-tasks", place_of(xp), true, "the job has no <task>: nothing would run");
            return 0;
        } else if (xp.is_tag && xp.tag_is("task")) {
            TASK task;
            TASK_PLACES places;
            // Noted before parse moves the scanner on from the opening tag.
            places.task = place_of(xp);
            // A task cut off by the end of the file is dropped.
            if (task.parse(xp, s, findings, places) == 0) add_task(task, job, places, findings);
        } else if (xp.is_tag && xp.tag_is("unzip_input")) {
            read_unzip_input(xp, job.unzip_list, findings);
        } else if (xp.is_tag && xp.tag_is("zip_output")) {
            // Only this code ends the reading; after another result the loop goes on.
            if (read_zip_output(xp, job.zip_output, findings) == ERR_INVALID_PARAM) return ERR_INVALID_PARAM;
        } else {
            std::string said = std::string(xp.is_tag ? "unexpected tag in job.xml: " : "unexpected text in job.xml: ") +
                               xp.tag + "\n";
            // strays lives across the turns of the loop, so an unknown element stays open until
            // its end tag comes.
            tell_stray(findings, xp, "job_desc", JOB_ELEMENTS, "", strays, said);
        }
    }
    tell_early_end(findings, xp, "job_desc", opened);
    return ERR_XML_SYNTAX;
}

int read_job_description(const WRAPPER_SETTINGS& s, JOB& job, JOB_FINDINGS& findings) {
    char path[1024];
    tamso_resolve_filename(JOB_FILE, path, sizeof path);
    FILE* f = tamso_fopen(path, "r");
    if (!f) {
        // The message to log is printed as it is, hence the newline added to it alone.
        std::string text = std::string("can't open job file ") + path;
        findings.add("no-job-file", {}, true, text, text + "\n");
        return ERR_FOPEN;
    }
    IO_STREAM stream;
    stream.attach_file(f);
    XML_SCANNER xp(&stream);
    int rc = read_job_desc(xp, s, job, findings);
    fclose(f);
    // A bad pattern ends the wrapper at once: nothing more is said.
    if (rc != ERR_INVALID_PARAM) findings.close();
    return rc;
}

int read_job_description(const WRAPPER_SETTINGS& s, JOB& job) {
    JOB_FINDINGS findings;
    findings.running = true;
    return read_job_description(s, job, findings);
}
