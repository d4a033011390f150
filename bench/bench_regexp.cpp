// Output-file selection: typical zip_output patterns against a slot
// directory's worth of file names. Goal: under 1 us per name and pattern.
// Peer: the C library's POSIX regexec (extended syntax) on the same names
// and patterns.
#include "archive/regexp.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <random>
#include <regex.h>
#include <string>
#include <vector>

namespace {

// Both matchers compile these same strings, so an entry has to be valid in POSIX extended syntax
// as well as for the regexp library. One that regcomp refuses ends the program with status 1.
const char* const PATTERNS[] = {
    "\\.dat$",
    "^out",
    "result_[0-9]+\\.txt",
    "(log|err)\\.txt$",
    "^[a-z]+_[0-9]*\\.",
};
// Taken from the array itself, so a pattern added to the table reaches both matchers and the
// DenseRange below without another edit.
constexpr int NPATTERNS = sizeof PATTERNS / sizeof PATTERNS[0];

// 10,000 names of up to 64 characters: some that the patterns select, some
// near misses, the rest random stems with common suffixes.
std::vector<std::string> file_names() {
    // The fixed seed makes every call return the same list. The benchmarks and the final
    // comparison each build their own copy and rely on this to do equal work.
    std::mt19937 rng(7);
    const char* stems[] = {"result_", "out", "stdout", "run_", "log", "err", "checkpoint", "x"};
    const char* suffixes[] = {".dat", ".txt", ".log.txt", ".err.txt", "", ".tmp", "_7.dat"};
    const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789_.-";
    std::vector<std::string> names;
    for (int i = 0; i < 10000; i++) {
        // The 8 here and the 7 for the suffixes are the lengths of the two tables. They must
        // change with the tables, or new entries are never drawn and removed ones are read past
        // the end.
        std::string name = stems[rng() % 8];
        int extra = rng() % 50;
        // sizeof counts the closing null as well, 40 for 39 characters. Without the minus 1 a null
        // could land in a name and cut it short for the matchers, which take c_str().
        for (int k = 0; k < extra; k++) name += chars[rng() % (sizeof chars - 1)];
        name += suffixes[rng() % 7];
        // The longest case is 10 for "checkpoint", 49 extra and 8 for ".log.txt", 67 in all. The
        // cut to 64 leaves it ending in ".log.", so it no longer counts as a .txt name.
        names.push_back(name.substr(0, 64));
    }
    return names;
}

// Compiles the patterns from first to first + count - 1, in table order. The caller owns the
// results and has to pass each to re_free.
std::vector<regexp::REGEXP*> compile(int first, int count) {
    std::vector<regexp::REGEXP*> res;
    for (int i = first; i < first + count; i++) {
        regexp::REGEXP* re = nullptr;
        regexp::re_comp_w(&re, PATTERNS[i]);
        res.push_back(re);
    }
    return res;
}

// Names and compiled patterns are made ahead of the timed loop, so an iteration measures matching
// alone.
void match_names(benchmark::State& state, int first, int count) {
    std::vector<std::string> names = file_names();
    std::vector<regexp::REGEXP*> res = compile(first, count);
    long selected = 0;
    for (auto _ : state) {
        for (const std::string& name : names) {
            for (regexp::REGEXP* re : res) {
                regexp::REGMATCH m[1];
                // A match is a return of 1 here, while the POSIX function of the same name returns
                // 0 for one. The two counting loops therefore compare with different values.
                selected += regexp::regexec(re, name.c_str(), 1, m) == 1;
            }
        }
        benchmark::DoNotOptimize(selected);
    }
    // Shown as time per name and pattern.
    state.counters["per_name_and_pattern"] = benchmark::Counter(
        double(names.size() * res.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    for (regexp::REGEXP* re : res) regexp::re_free(re);
}

void BM_AllPatterns(benchmark::State& state) { match_names(state, 0, NPATTERNS); }
void BM_OnePattern(benchmark::State& state) {
    // The benchmark's argument is an index into PATTERNS, and the label shows that pattern's text
    // beside its time.
    match_names(state, state.range(0), 1);
    state.SetLabel(PATTERNS[state.range(0)]);
}

// The vector has its full size from the start, so each regex_t is compiled in its final place and
// none is copied afterwards. The caller must regfree each one.
std::vector<regex_t> compile_posix() {
    std::vector<regex_t> res(NPATTERNS);
    for (int i = 0; i < NPATTERNS; i++)
        if (regcomp(&res[i], PATTERNS[i], REG_EXTENDED)) {
            fprintf(stderr, "bench_regexp: regcomp refuses %s\n", PATTERNS[i]);
            exit(1);
        }
    return res;
}

long select_posix(const std::vector<std::string>& names, const std::vector<regex_t>& res) {
    long selected = 0;
    for (const std::string& name : names)
        for (const regex_t& re : res) {
            regmatch_t m[1];
            // The leading :: picks the C library's function over regexp::regexec.
            selected += ::regexec(&re, name.c_str(), 1, m, 0) == 0;
        }
    return selected;
}

// Counts pairs, not names: "out.dat" is selected by both "\\.dat$" and "^out" and adds 2.
// select_posix counts the same way, so the totals can be compared.
long select_ours(const std::vector<std::string>& names, const std::vector<regexp::REGEXP*>& res) {
    long selected = 0;
    for (const std::string& name : names)
        for (regexp::REGEXP* re : res) {
            regexp::REGMATCH m[1];
            selected += regexp::regexec(re, name.c_str(), 1, m) == 1;
        }
    return selected;
}

void BM_PosixAllPatterns(benchmark::State& state) {
    std::vector<std::string> names = file_names();
    std::vector<regex_t> res = compile_posix();
    for (auto _ : state) benchmark::DoNotOptimize(select_posix(names, res));
    // The pairs of one iteration are scaled by the iteration count and divided by the time, then
    // inverted to time per pair. With 50,000 pairs, a 5 ms iteration shows as 100 ns.
    state.counters["per_name_and_pattern"] = benchmark::Counter(
        double(names.size() * res.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    for (regex_t& re : res) regfree(&re);
}

// Nanoseconds per name and pattern of one selection pass, best of rounds.
template <typename F>
double best_ns(F pass, size_t pairs) {
    // Starts above any real time, so the first round always replaces it. The minimum is kept
    // because interruptions by other work only lengthen a round.
    double best = 1e300;
    for (int round = 0; round < 20; round++) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(pass());
        std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
        if (spent.count() < best) best = spent.count();
    }
    return best / pairs;
}

// The figure we watch, measured on its own after the benchmarks; both
// matchers must select the same names.
void print_nanoseconds_per_match() {
    std::vector<std::string> names = file_names();
    std::vector<regexp::REGEXP*> ours = compile(0, NPATTERNS);
    std::vector<regex_t> posix = compile_posix();
    long a = select_ours(names, ours), b = select_posix(names, posix);
    // Differing totals end the run with status 1 before any time is printed, since times for
    // unequal work would not compare.
    if (a != b) {
        fprintf(stderr, "bench_regexp: %ld selections, regexec %ld\n", a, b);
        exit(1);
    }
    size_t pairs = names.size() * NPATTERNS;
    double ns_ours = best_ns([&] { return select_ours(names, ours); }, pairs);
    double ns_posix = best_ns([&] { return select_posix(names, posix); }, pairs);
    printf("pattern matching: %.1f ns per name and pattern, POSIX regexec %.1f ns (%zu names, %d patterns, "
           "%ld selected; goal < 1000 ns)\n", ns_ours, ns_posix, names.size(), NPATTERNS, a);
    for (regexp::REGEXP* re : ours) regexp::re_free(re);
    for (regex_t& re : posix) regfree(&re);
}

BENCHMARK(BM_AllPatterns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PosixAllPatterns)->Unit(benchmark::kMillisecond);
// DenseRange includes its upper end, hence the minus 1: indices 0 to 4 for five patterns.
BENCHMARK(BM_OnePattern)->DenseRange(0, NPATTERNS - 1)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out in place of BENCHMARK_MAIN so that the comparison can follow the benchmarks. It runs
// whichever benchmarks the command line selects, and its failure sets the exit status.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_nanoseconds_per_match();
    return 0;
}
