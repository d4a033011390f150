// Output-file selection: typical zip_output patterns against a slot
// directory's worth of file names. Goal: under 1 us per name and pattern.
#include "archive/regexp.h"

#include <benchmark/benchmark.h>
#include <random>
#include <string>
#include <vector>

namespace {

const char* const PATTERNS[] = {
    "\\.dat$",
    "^out",
    "result_[0-9]+\\.txt",
    "(log|err)\\.txt$",
    "^[a-z]+_[0-9]*\\.",
};
constexpr int NPATTERNS = sizeof PATTERNS / sizeof PATTERNS[0];

// 10,000 names of up to 64 characters: some that the patterns select, some
// near misses, the rest random stems with common suffixes.
std::vector<std::string> file_names() {
    std::mt19937 rng(7);
    const char* stems[] = {"result_", "out", "stdout", "run_", "log", "err", "checkpoint", "x"};
    const char* suffixes[] = {".dat", ".txt", ".log.txt", ".err.txt", "", ".tmp", "_7.dat"};
    const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789_.-";
    std::vector<std::string> names;
    for (int i = 0; i < 10000; i++) {
        std::string name = stems[rng() % 8];
        int extra = rng() % 50;
        for (int k = 0; k < extra; k++) name += chars[rng() % (sizeof chars - 1)];
        name += suffixes[rng() % 7];
        names.push_back(name.substr(0, 64));
    }
    return names;
}

std::vector<regexp::REGEXP*> compile(int first, int count) {
    std::vector<regexp::REGEXP*> res;
    for (int i = first; i < first + count; i++) {
        regexp::REGEXP* re = nullptr;
        regexp::re_comp_w(&re, PATTERNS[i]);
        res.push_back(re);
    }
    return res;
}

void match_names(benchmark::State& state, int first, int count) {
    std::vector<std::string> names = file_names();
    std::vector<regexp::REGEXP*> res = compile(first, count);
    long selected = 0;
    for (auto _ : state) {
        for (const std::string& name : names) {
            for (regexp::REGEXP* re : res) {
                regexp::REGMATCH m[1];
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
    match_names(state, state.range(0), 1);
    state.SetLabel(PATTERNS[state.range(0)]);
}

BENCHMARK(BM_AllPatterns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OnePattern)->DenseRange(0, NPATTERNS - 1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
