// The cost of a call through the service: one trivial call (get parameter) made by a framework process
// that loads this tree's libtovkit.so, beside the same call made by one that loads the library of an
// earlier commit (TOV_BENCH_BASE_LIBRARY, by default the one scripts/bench.sh builds from 5564d5e),
// both against one canned service stand-in run under the service's name. Each library is in a process
// of its own; the two are asked in turn, one call each, the order swapped every pair, so that the
// machine's load falls on both alike. Reported: each side's least and median time of a call, and the
// median of the pairs' ratios (this tree over the base: 1.05 is 5 % slower).
//
// It runs in a sandbox of its own (framework_processes.h).
//
// Run pinned to one core for steadier numbers: taskset -c N build/bench/bench_client_call
#include "framework_processes.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A framework process that makes one call whenever asked; answers the nanoseconds it took, 0 when
// it failed.
class CallWorker : public bench::Worker {
public:
    CallWorker(const std::string& program, const std::string& library)
        : Worker(program, {"client_call_worker", library}) {}
    // 0 also when the worker is gone.
    uint64_t call() {
        uint64_t spent = 0;
        return ask('c', &spent, sizeof spent) ? spent : 0;
    }
};

bench::Programs& programs() {
    static bench::Programs kept;
    return kept;
}

void BM_TrivialCallBesideTheBase(benchmark::State& state) {
    const bench::Programs& s = programs();
    if (!s.failure.empty()) {
        state.SkipWithError(s.failure.c_str());
        return;
    }
    CallWorker current(s.worker, s.library);
    CallWorker base(s.worker, s.baseLibrary);
    // The first calls of each set their processes up (pages, caches): not counted.
    for (int i = 0; i < 20; ++i) {
        current.call();
        base.call();
    }
    std::vector<double> ours, theirs, ratios;
    bool swapped = false;
    for (auto _ : state) {
        uint64_t mine, old;
        if (swapped) {
            old = base.call();
            mine = current.call();
        } else {
            mine = current.call();
            old = base.call();
        }
        swapped = !swapped;
        if (mine == 0 || old == 0) {
            state.SkipWithError("a call failed");
            return;
        }
        state.SetIterationTime(double(mine) * 1e-9);
        ours.push_back(double(mine) / 1000);
        theirs.push_back(double(old) / 1000);
        ratios.push_back(double(mine) / double(old));
    }
    state.counters["us_min"] = *std::min_element(ours.begin(), ours.end());
    state.counters["us_median"] = bench::median(ours);
    state.counters["base_us_min"] = *std::min_element(theirs.begin(), theirs.end());
    state.counters["base_us_median"] = bench::median(theirs);
    state.counters["ratio_median"] = bench::median(ratios);
}
BENCHMARK(BM_TrivialCallBesideTheBase)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    programs() = bench::prepare();
    return bench::runWithService(argc, argv, programs(), {}, [](pid_t) { return std::string(); });
}
