// Reading a full init_data.xml (host with two GPU families and their OpenCL
// devices, preferences with a venue and weekday windows, a proxy), as the
// wrapper does twice at every start.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "runtime/init_data.h"

namespace {

std::string fixture_path() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../tests/fixtures/init_data/full.xml";
}

FILE* open_fixture() {
    FILE* f = fopen(fixture_path().c_str(), "r");
    if (!f) {
        fprintf(stderr, "bench_init_data: cannot open %s\n", fixture_path().c_str());
        exit(1);
    }
    return f;
}

int parse_once(FILE* f, APP_INIT_DATA& a) {
    rewind(f);
    return parse_init_data_file(f, a);
}

void BM_ParseInitData(benchmark::State& state) {
    FILE* f = open_fixture();
    APP_INIT_DATA a;
    for (auto _ : state) benchmark::DoNotOptimize(parse_once(f, a));
    fclose(f);
}

void BM_CopyInitData(benchmark::State& state) {
    FILE* f = open_fixture();
    APP_INIT_DATA a, b;
    parse_once(f, a);
    for (auto _ : state) {
        b = a;
        benchmark::DoNotOptimize(b.project_preferences);
    }
    fclose(f);
}

// The figure we watch, measured on its own after the benchmarks.
void print_microseconds_per_parse() {
    FILE* f = open_fixture();
    APP_INIT_DATA a;
    if (parse_once(f, a)) {
        fprintf(stderr, "bench_init_data: the fixture does not parse\n");
        exit(1);
    }
    const int rounds = 2000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; i++) parse_once(f, a);
    std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    // The floor: reading the same bytes from the same open file.
    char buf[1 << 16];
    size_t bytes = 0;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; i++) {
        rewind(f);
        bytes = 0;
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) bytes += n;
        benchmark::DoNotOptimize(buf);
    }
    std::chrono::duration<double, std::micro> raw = std::chrono::steady_clock::now() - start;
    fclose(f);
    printf("init_data.xml parse: %.1f microseconds per parse, raw read of its %zu bytes %.2f (goal: under 200)\n",
           spent.count() / rounds, bytes, raw.count() / rounds);
}

}  // namespace

BENCHMARK(BM_ParseInitData)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyInitData)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_microseconds_per_parse();
    return 0;
}
