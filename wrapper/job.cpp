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

static const std::vector<const char*> JOB_ELEMENTS = {"task", "unzip_input", "zip_output"};

// A task read whole: into its list, with where it stood, and what a task
// must have.
static void add_task(const TASK& task, TASK_PLACES& places, JOB_FINDINGS& findings) {
    std::vector<TASK>& list = task.daemon ? daemon_list : task_list;
    places.daemon = task.daemon;
    places.index = static_cast<int>(list.size());
    list.push_back(task);
    if (task.application.empty())
        findings.add("no application", places.task, true,
                     std::string(task.daemon ? "daemon " : "task ") + std::to_string(places.index + 1) +
                         " has no application");
    findings.tasks.push_back(places);
}

static int read_job_desc(XML_SCANNER& xp, JOB_FINDINGS& findings) {
    if (!xp.check_root_tag("job_desc")) {
        findings.add("root", place_of(xp), true, "job.xml does not begin with <job_desc>, its root element");
        return ERR_XML_SYNTAX;
    }
    PLACE opened = place_of(xp);
    std::string unknown;
    while (!xp.get_tag()) {
        if (xp.is_tag && xp.tag_is("/job_desc")) {
            if (task_list.empty())
                findings.add("no tasks", place_of(xp), true, "the job has no <task>: nothing would run");
            return 0;
        } else if (xp.is_tag && xp.tag_is("task")) {
            TASK task;
            TASK_PLACES places;
            places.task = place_of(xp);
            // A task cut off by the end of the file is dropped.
            if (task.parse(xp, findings, places) == 0) add_task(task, places, findings);
        } else if (xp.is_tag && xp.tag_is("unzip_input")) {
            read_unzip_input(xp, findings);
        } else if (xp.is_tag && xp.tag_is("zip_output")) {
            read_zip_output(xp, findings);
        } else {
            std::string said = std::string(xp.is_tag ? "unexpected tag in job.xml: " : "unexpected text in job.xml: ") +
                               xp.tag + "\n";
            tell_stray(findings, xp, xp.is_tag ? "unexpected tag" : "unexpected text", "job_desc", JOB_ELEMENTS,
                       unknown, said);
        }
    }
    tell_early_end(findings, xp, "job_desc", opened);
    return ERR_XML_SYNTAX;
}

int read_job_description(JOB_FINDINGS& findings) {
    char path[1024];
    tamso_resolve_filename(JOB_FILE, path, sizeof path);
    FILE* f = tamso_fopen(path, "r");
    if (!f) {
        std::string text = std::string("can't open job file ") + path;
        findings.add("open", {}, true, text, text + "\n");
        return ERR_FOPEN;
    }
    IO_STREAM stream;
    stream.attach_file(f);
    XML_SCANNER xp(&stream);
    int rc = read_job_desc(xp, findings);
    fclose(f);
    findings.close();
    return rc;
}

int read_job_description() {
    JOB_FINDINGS findings;
    findings.running = true;
    return read_job_description(findings);
}
