// The wrapper's settings: its command line, the client's project directory
// and GPU, and the macros of job.xml that stand for them.
#pragma once

#include <string>
#include <vector>

// Set from the command line, and from the client's init data, before
// job.xml is read; read only after that.
struct WRAPPER_SETTINGS {
    int nthreads = 1;              // "--nthreads"; value of "$NTHREADS"
    int device_num = -1;           // "--device"; value of "$GPU_DEVICE_NUM"; -1: none
    double trickle_period = 0;     // "--trickle", seconds; 0: off
    std::string project_dir;       // from the init data; "$PROJECT_DIR" ("." when empty)
    int init_gpu_device_num = -1;  // from the init data; replaces device_num when >= 0
    std::vector<std::string> args; // every argument after the program name, for append_cmdline_args
};

// Buffer of exec_dir, setenv and command_line, in which macros are expanded.
constexpr int JOB_TEXT_LEN = 8192;

// The macro that stands for the project directory.
constexpr const char* PROJECT_DIR_MACRO = "$PROJECT_DIR";

// Reads "--nthreads", "--device" and "--trickle" from the arguments after
// the program name into s, and keeps every argument in s.args; every other
// argument is passed over.
void read_command_line(int argc, char** argv, WRAPPER_SETTINGS& s);

// What "$PROJECT_DIR" stands for: the project directory, "." without a client.
std::string project_dir_value(const WRAPPER_SETTINGS& s);
// What "$GPU_DEVICE_NUM" stands for: the client's device when it names one,
// else "--device"; -1: none, and the macro stays as it is.
int gpu_device_num(const WRAPPER_SETTINGS& s);

// For "--help" or "--version" as the first argument: prints the usage or
// the version line to standard output and returns true, having touched
// nothing in the folder (the caller then exits with 0).
bool answer_help_or_version(int argc, char** argv);

// Expands "$PROJECT_DIR", "$NTHREADS" and "$GPU_DEVICE_NUM" in a text of
// JOB_TEXT_LEN bytes: 0, or ERR_XML_SYNTAX when the result would not fit
// (the text is then unusable).
int expand_macros(char* text, const WRAPPER_SETTINGS& s);

// Replaces every occurrence of name in text (a buffer of len bytes) by
// value; inserted values are never searched again. 0, or ERR_XML_SYNTAX
// when the result would not fit.
int replace_macro(char* text, int len, const char* name, const char* value);

// The words of text that look like macros ("$" and a name) and are none
// that expand_macros knows, in order.
std::vector<std::string> unknown_macros(const char* text);
