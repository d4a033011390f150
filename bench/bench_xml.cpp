// The XML scanner over a job description of many tasks, against its floor:
// reading the same bytes with fgetc alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "support/xml.h"

namespace {

// Each task mixes fields that scan() parses with a comment and a nested unknown element, so the
// passing-over paths are timed too.
std::string job_document(int tasks) {
    std::string doc = "<?xml version=\"1.0\"?>\n<job_desc>\n";
    for (int i = 0; i < tasks; ++i) {
        doc += "  <task>\n"
               "    <application>worker_" + std::to_string(i) + "</application>\n"
               "    <command_line>--in input.dat --out out_" + std::to_string(i) + ".dat</command_line>\n"
               "    <weight>1.5</weight>\n"
               "    <priority>0x10</priority>\n"
               "    <daemon>0</daemon>\n"
               "    <!-- a comment the scanner passes over -->\n"
               "    <unknown><nested a=\"1\">x</nested></unknown>\n"
               "  </task>\n";
    }
    return doc + "</job_desc>\n";
}

// Leaves the position at the end of the data, so a reader has to rewind first. The caller closes
// the stream, which also removes the temporary file.
FILE* open_document(const std::string& doc) {
    FILE* f = tmpfile();
    fwrite(doc.data(), 1, doc.size(), f);
    return f;
}

// The stream and scanner are new in each pass and the file is rewound, so no pass starts from the
// end-of-file state of the last.
void scan(FILE* f) {
    rewind(f);
    IO_STREAM io;
    io.attach_file(f);
    XML_SCANNER xp(&io);
    xp.check_root_tag("job_desc");
    char app[256];
    std::string cmd;
    double weight;
    int priority;
    bool daemon;
    while (!xp.get_tag()) {
        // Stepping over the task tags keeps the loop inside the task. Otherwise "task" would reach
        // skip_element below as an unknown element and its fields would go unparsed.
        if (xp.tag_is("task") || xp.tag_is("/task")) continue;
        // The chain stops at the first parser that accepts the tag, so an unknown tag costs all
        // five tries.
        if (xp.parse_str("application", app, sizeof app) || xp.parse_string("command_line", cmd) ||
            xp.parse_double("weight", weight) || xp.parse_int("priority", priority) ||
            xp.parse_bool("daemon", daemon))
            continue;
        // Text between tags is left alone, and so is the closing root tag, which opens no element
        // to skip.
        if (xp.is_tag && !xp.tag_is("/job_desc")) xp.skip_element(xp.tag, false, "bench");
    }
    benchmark::DoNotOptimize(priority);
}

// The sum gives the loop a result to keep, so the reads are not its only product.
void raw_read(FILE* f) {
    rewind(f);
    long sum = 0;
    for (int c; (c = fgetc(f)) != EOF;) sum += c;
    benchmark::DoNotOptimize(sum);
}

void BM_ScanJob(benchmark::State& state) {
    std::string doc = job_document((int)state.range(0));
    FILE* f = open_document(doc);
    for (auto _ : state) scan(f);
    // Counting the document's bytes per iteration puts the scan and the fgetc floor in the same
    // unit, bytes per second.
    state.SetBytesProcessed(state.iterations() * (int64_t)doc.size());
    fclose(f);
}

void BM_FgetcFloor(benchmark::State& state) {
    std::string doc = job_document((int)state.range(0));
    FILE* f = open_document(doc);
    for (auto _ : state) raw_read(f);
    state.SetBytesProcessed(state.iterations() * (int64_t)doc.size());
    fclose(f);
}

// An argument of 100000 gives that many <n> elements inside one another, 700,007 bytes with the
// root. A single skip_element call has to get through all of them.
void BM_SkipDeepNesting(benchmark::State& state) {
    std::string doc = "<r>";
    for (int i = 0; i < state.range(0); ++i) doc += "<n>";
    for (int i = 0; i < state.range(0); ++i) doc += "</n>";
    doc += "</r>";
    FILE* f = open_document(doc);
    for (auto _ : state) {
        rewind(f);
        IO_STREAM io;
        io.attach_file(f);
        XML_SCANNER xp(&io);
        // Reads the <r> tag, so that xp.tag names the element to be skipped.
        xp.get_tag();
        xp.skip_element(xp.tag, false, "bench");
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)doc.size());
    fclose(f);
}

}  // namespace

BENCHMARK(BM_ScanJob)->Arg(1000);
BENCHMARK(BM_FgetcFloor)->Arg(1000);
BENCHMARK(BM_SkipDeepNesting)->Arg(100000);

BENCHMARK_MAIN();
