// The job description job.xml: its tasks into the task lists, its archive
// directives into the archive lists.
#pragma once

struct JOB_FINDINGS;

// Reads job.xml into the task and archive lists: 0, ERR_FOPEN when it
// cannot be opened, ERR_XML_SYNTAX when it is not a job_desc document or
// ends too early. What is wrong with it goes to findings.
int read_job_description(JOB_FINDINGS& findings);
// The wrapper's reading: every finding said in the log as it is found.
int read_job_description();
