// The job description job.xml: its tasks into the task lists, its archive
// directives into the archive lists.
#pragma once

// Reads job.xml: 0, ERR_FOPEN when it cannot be opened, ERR_XML_SYNTAX when
// it is not a job_desc document or ends too early.
int read_job_description();
