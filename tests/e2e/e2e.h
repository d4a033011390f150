// End-to-end harness: a job folder with its job.xml, run by the real
// wrapper under the real client emulator in a temporary slot, and what the
// emulator recorded of the run.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/testing.h"

// Pieces of job.xml: a task element, a testapp application with its
// arguments, and the whole job_desc document.
std::string task(const std::string& inner);
std::string app(const std::string& args);
std::string job(const std::string& body);
// A word no other process on the machine has in its command line.
std::string unique_tag();

// A job folder in a fresh temporary directory (TEMP_DIR, as is a run's slot). "testapp" in it is a
// soft-link file naming the fixture program, as a client would place it.
struct E2E_JOB {
    std::string dir;
    explicit E2E_JOB(const std::string& job_xml);
    void write(const std::string& name, const std::string& content) const;
};

struct E2E_STATUS {
    double t, current_cpu_time, checkpoint_cpu_time, fraction_done;
};

struct E2E_TRICKLE {
    double t;
    std::string text;  // the whole trickle_up.xml
};

struct E2E_RUN {
    int exit_status = -1;       // the emulator's, which is the wrapper's
    std::string slot;
    std::string json;           // the emulator's record of the run, as written
    nlohmann::json record;      // the same, read; null when there is none or it does not read
    std::string output;         // what the emulator printed
    std::vector<E2E_STATUS> status;

    std::string file(const std::string& name) const;  // a slot file's content, "" if none
    bool has(const std::string& name) const;
    std::string stderr_txt() const { return file("stderr.txt"); }
    // A value of the record's top level; null when there is none.
    nlohmann::json field(const std::string& key) const {
        return record.is_object() && record.contains(key) ? record[key] : nlohmann::json();
    }
    // Seconds from the emulator's start to the end of the run.
    double elapsed() const;
    // The fraction_done values in order, as the client saw them.
    std::vector<double> fractions() const;
    // The trickles collected, in order.
    std::vector<E2E_TRICKLE> trickles() const;
    // The numbers of a list of the record, such as "kills" or
    // "leftover_processes"; empty when the record has no such list.
    std::vector<double> json_numbers(const std::string& key) const;
};

// Runs the emulator on the job with extra emulator options; wrapper_args
// go to the wrapper after "--". The slot is a new temporary directory
// unless slot is given (then it is reused, as a restart would).
E2E_RUN run_job(const E2E_JOB& job, const std::vector<std::string>& options = {},
                const std::vector<std::string>& wrapper_args = {}, const std::string& slot = "");

// Runs the wrapper with no client at all in a copy of the job folder.
E2E_RUN run_standalone(const E2E_JOB& job, const std::vector<std::string>& wrapper_args = {});

// The processes still alive whose command line mentions text.
std::vector<int> processes_mentioning(const std::string& text);

// Runs a program (words[0] is its path) with standard output and error
// into output; its exit status, or 128 + the signal that ended it.
int run_command(const std::vector<std::string>& words, std::string& output);
