#include "wrapper/job.h"

#include <cstdio>

#include "runtime/filenames.h"
#include "runtime/slot_files.h"
#include "support/errors.h"
#include "support/shared.h"
#include "support/xml.h"
#include "wrapper/archives.h"
#include "wrapper/task.h"

static int read_job_desc(XML_SCANNER& xp) {
    if (!xp.check_root_tag("job_desc")) return ERR_XML_SYNTAX;
    while (!xp.get_tag()) {
        if (!xp.is_tag) {
            tamso_message("unexpected text in job.xml: %s\n", xp.tag);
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
            tamso_message("unexpected tag in job.xml: %s\n", xp.tag);
        }
    }
    return ERR_XML_SYNTAX;
}

int read_job_description() {
    char path[1024];
    tamso_resolve_filename(JOB_FILE, path, sizeof path);
    FILE* f = tamso_fopen(path, "r");
    if (!f) {
        tamso_message("can't open job file %s\n", path);
        return ERR_FOPEN;
    }
    IO_STREAM stream;
    stream.attach_file(f);
    XML_SCANNER xp(&stream);
    int rc = read_job_desc(xp);
    fclose(f);
    return rc;
}
