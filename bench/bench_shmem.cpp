// One message through a channel of the shared block: the post and the take
// that a status message or a request costs each side.
#include <benchmark/benchmark.h>

#include <string>

#include "runtime/shmem.h"

static void BM_ChannelPostTake(benchmark::State& state) {
    static CLIENT_SHM shm;
    shm.clear();
    std::string msg(state.range(0), 'm');
    char buf[SHM_CHANNEL_SIZE];
    for (auto _ : state) {
        shm.status.post(msg.c_str());
        shm.status.take(buf);
        benchmark::DoNotOptimize(buf);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChannelPostTake)->Arg(100)->Arg(1022);

BENCHMARK_MAIN();
