// The cost of a device's set-up and tear-down as a framework makes them (tfs_dev_init, then
// tfs_dev_exit, of a capture-only device) with many processes on the machine: the set-up looks among
// the machine's processes in /proc for the service's, and what that costs grows with their number.
// The argument is how many idle processes the bench adds (children that sleep, in the machine's pid
// namespace, removed after). A framework process that loads this tree's libtovkit.so is set beside
// one that loads the library of an earlier commit (TOV_BENCH_BASE_LIBRARY, by default the one
// scripts/bench.sh builds from 5564d5e), both against one canned service stand-in run under the
// service's name ("tcsFPService", which the set-up looks for), with a sensor to open and the ready
// file a service writes. The two are asked in turn, one set-up and tear-down each, the order swapped
// every pair, so that the machine's load falls on both alike.
//
// Reported: each side's median set-up and tear-down, and set-up alone, in ms; the medians of the pairs'
// ratios (this tree over the base: 1.05 is 5 % slower) of both and of the set-up alone; the processes
// /proc showed; and each side's system calls for one set-up and tear-down (all its threads'), counted
// through ptrace in framework processes of their own after the timing, so that the tracing slows none
// of the timed ones (0 where ptrace is not allowed). Medians, not least times: the set-up waits in steps
// of 50 and 100 ms (for hello's channels, for the sensors to be counted), and a side's least is a round
// that waited a step less, not the one that worked least.
//
// It runs in a sandbox of its own (framework_processes.h). Alone, once `make bench` has built the
// base library: cmake --build build --target bench_device_setup && build/bench/bench_device_setup
#include "framework_processes.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <future>
#include <memory>
#include <string>
#include <sys/ptrace.h>
#include <thread>
#include <vector>

namespace {

constexpr const char* kReadyFile = "/tmp/tcsSemKey_ServiceReady";

// Processes that sleep until removed; killed with the bench if it dies first.
class IdleProcesses {
public:
    explicit IdleProcesses(int count) {
        const pid_t parent = getpid();
        for (int i = 0; i < count; ++i) {
            const pid_t child = fork();
            if (child == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() != parent) _exit(0);
                for (;;) pause();
            }
            if (child > 0) pids_.push_back(child);
        }
    }
    ~IdleProcesses() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }
    IdleProcesses(const IdleProcesses&) = delete;
    IdleProcesses& operator=(const IdleProcesses&) = delete;

    size_t started() const { return pids_.size(); }
    // Each is seen in /proc: the pid namespace is the one the library looks at.
    bool seen() const {
        return std::all_of(pids_.begin(), pids_.end(),
                           [](pid_t pid) { return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; });
    }

private:
    std::vector<pid_t> pids_;
};

int processesInProc() {
    int count = 0;
    if (DIR* processes = opendir("/proc")) {
        while (dirent* entry = readdir(processes)) count += entry->d_name[0] >= '1' && entry->d_name[0] <= '9';
        closedir(processes);
    }
    return count;
}

// "<pid> <start time>" of the process, as the service writes its ready file; empty when it is gone.
std::string identity(pid_t pid) {
    std::string text;
    if (FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re")) {
        char line[1024] = {};
        if (std::fgets(line, sizeof line, stat) != nullptr) text = line;
        std::fclose(stat);
    }
    const size_t name = text.rfind(')');
    if (name == std::string::npos) return {};
    // The fields past the name start at the state (field 3); the start time is field 22.
    size_t at = name + 1;
    for (int field = 3; field < 22 && at != std::string::npos; ++field) at = text.find(' ', at + 1);
    if (at == std::string::npos) return {};
    return std::to_string(pid) + " " + std::to_string(std::strtoull(text.c_str() + at + 1, nullptr, 10));
}

// A framework process that sets its device up and tears it down whenever asked.
class SetUpWorker : public bench::Worker {
public:
    SetUpWorker(const std::string& program, const std::string& library)
        : Worker(program, {"device_setup_worker", library}) {}
    // Nanoseconds of the set-up and of the tear-down; false when the set-up failed or the worker is gone.
    bool round(uint64_t spent[2]) { return ask('c', spent, 2 * sizeof(uint64_t)) && spent[0] != 0; }
    // A question that sets nothing up.
    bool idle() {
        uint64_t spent[2];
        return ask('n', spent, sizeof spent);
    }
};

// A framework process whose system calls (its threads' too) are counted, through ptrace, by a thread
// of the bench that started it: the tracer's waits then meet no other child of the bench.
class CountedWorker {
public:
    CountedWorker(const std::string& program, const std::string& library) {
        std::promise<bool> traced;
        std::future<bool> tracing = traced.get_future();
        tracer_ = std::thread([&] { trace(program, library, traced); });
        if (!tracing.get()) {
            tracer_.join();
            worker_.reset();
        }
    }
    ~CountedWorker() {
        if (worker_ != nullptr) worker_->hangUp();
        if (tracer_.joinable()) tracer_.join();
    }
    CountedWorker(const CountedWorker&) = delete;
    CountedWorker& operator=(const CountedWorker&) = delete;

    // System calls of one set-up and tear-down, less those of a question alone (the worker's answer
    // and its next read); -1 when the worker is not traced or the set-up failed.
    long long setUpCalls() {
        if (worker_ == nullptr) return -1;
        uint64_t spent[2];
        const uint64_t before = settled();
        if (!worker_->idle()) return -1;
        const uint64_t asked = settled();
        if (!worker_->round(spent)) return -1;
        return (long long)(settled() - asked) - (long long)(asked - before);
    }

private:
    // The count once the worker waits for its next question: it may start that read before the
    // answer is taken up, or after.
    uint64_t settled() {
        usleep(20000);
        return calls_;
    }

    void trace(const std::string& program, const std::string& library, std::promise<bool>& traced) {
        worker_ = std::make_unique<SetUpWorker>(program, library);
        const pid_t pid = worker_->pid();
        constexpr long kOptions = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL;
        if (pid <= 0 || ptrace(PTRACE_SEIZE, pid, 0, kOptions) != 0 || ptrace(PTRACE_INTERRUPT, pid, 0, 0) != 0) {
            traced.set_value(false);
            return;
        }
        // Asked only once it is traced: every thread it starts is traced with it.
        bool told = false;
        for (;;) {
            int status = 0;
            const pid_t thread = waitpid(-1, &status, __WALL | __WNOTHREAD);
            if (thread < 0) break;
            if (WIFEXITED(status) || WIFSIGNALED(status)) {
                if (thread == pid) break;
                continue;
            }
            int signal = 0;
            if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
                __ptrace_syscall_info info{};
                if (ptrace(PTRACE_GET_SYSCALL_INFO, thread, sizeof info, &info) > 0 &&
                    info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                    calls_ += 1;
                }
            } else if (status >> 16 == 0) {
                signal = WSTOPSIG(status);  // a signal for the worker: passed on
            }
            ptrace(PTRACE_SYSCALL, thread, 0, signal);
            if (!told) traced.set_value(told = true);
        }
        if (!told) traced.set_value(false);
    }

    std::unique_ptr<SetUpWorker> worker_;
    std::thread tracer_;
    std::atomic<uint64_t> calls_{0};
};

// The median of a few counted set-ups (the first of a process, which loads what it needs, not
// counted); 0 when they could not be counted.
double countedCalls(const std::string& program, const std::string& library) {
    CountedWorker worker(program, library);
    if (worker.setUpCalls() < 0) return 0;
    std::vector<double> counts;
    for (int i = 0; i < 3; ++i) {
        const long long calls = worker.setUpCalls();
        if (calls < 0) return 0;
        counts.push_back(double(calls));
    }
    return bench::median(counts);
}

bench::Programs& programs() {
    static bench::Programs kept;
    return kept;
}

void BM_DeviceSetUpBesideTheBase(benchmark::State& state) {
    const bench::Programs& s = programs();
    if (!s.failure.empty()) {
        state.SkipWithError(s.failure.c_str());
        return;
    }
    const IdleProcesses idle(int(state.range(0)));
    if (idle.started() != size_t(state.range(0)) || !idle.seen()) {
        state.SkipWithError("the idle processes could not be started, or are not seen in /proc");
        return;
    }
    const int processes = processesInProc();
    SetUpWorker current(s.worker, s.library);
    SetUpWorker base(s.worker, s.baseLibrary);
    // The first set-ups of each set their processes up (pages, caches): not counted.
    uint64_t mine[2], old[2];
    for (int i = 0; i < 2; ++i) {
        if (!current.round(mine) || !base.round(old)) {
            state.SkipWithError("a set-up failed");
            return;
        }
    }
    std::vector<double> ours, theirs, ratios, oursSetUp, theirsSetUp, setUpRatios;
    bool swapped = false;
    for (auto _ : state) {
        bool done;
        if (swapped) {
            done = base.round(old) && current.round(mine);
        } else {
            done = current.round(mine) && base.round(old);
        }
        swapped = !swapped;
        if (!done) {
            state.SkipWithError("a set-up failed");
            return;
        }
        const double both = double(mine[0] + mine[1]);
        const double baseBoth = double(old[0] + old[1]);
        state.SetIterationTime(both * 1e-9);
        ours.push_back(both / 1e6);
        theirs.push_back(baseBoth / 1e6);
        ratios.push_back(both / baseBoth);
        oursSetUp.push_back(double(mine[0]) / 1e6);
        theirsSetUp.push_back(double(old[0]) / 1e6);
        setUpRatios.push_back(double(mine[0]) / double(old[0]));
    }
    state.counters["ms_median"] = bench::median(ours);
    state.counters["base_ms_median"] = bench::median(theirs);
    state.counters["ratio_median"] = bench::median(ratios);
    state.counters["setup_ms_median"] = bench::median(oursSetUp);
    state.counters["base_setup_ms_median"] = bench::median(theirsSetUp);
    state.counters["setup_ratio_median"] = bench::median(setUpRatios);
    state.counters["processes"] = processes;
    state.counters["syscalls"] = countedCalls(s.worker, s.library);
    state.counters["base_syscalls"] = countedCalls(s.worker, s.baseLibrary);
}
BENCHMARK(BM_DeviceSetUpBesideTheBase)
    ->ArgName("processes")
    ->Arg(400)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60);

}  // namespace

int main(int argc, char** argv) {
    programs() = bench::prepare();
    // With a seed (and no faults) the stand-in announces a sensor to every client, which the set-up
    // opens. Its ready file is the one a service writes, naming it.
    return bench::runWithService(argc, argv, programs(), {"/tmp/", "/tmp/tcsSemKey_", "1", "0"}, [](pid_t service) {
        const std::string named = identity(service);
        FILE* ready = named.empty() ? nullptr : std::fopen(kReadyFile, "we");
        if (ready == nullptr) return std::string("the service stand-in's ready file could not be written");
        std::fprintf(ready, "%s\n", named.c_str());
        std::fclose(ready);
        return std::string();
    });
}
