// The cost of a device's set-up and tear-down as a framework makes them (tfs_dev_init, then
// tfs_dev_exit, of a capture-only device), and of its wait for the service (tfs_wait_for_service), with
// many processes on the machine: both look among the machine's processes in /proc for the service's,
// and what that costs grows with their number. The argument is how many idle processes the bench adds
// (children that sleep, in the machine's pid namespace, removed after; started after the service, so a
// look that stops at the first process named as the service reads none of them). A framework process
// that loads this tree's libtovkit.so is set beside one that loads the library of an earlier commit
// (TOV_BENCH_BASE_LIBRARY, by default the one scripts/bench.sh builds from 5564d5e), both against one
// canned service stand-in run under the service's name ("tcsFPService", which both look for), with a
// sensor to open and the ready file a service writes. The two are asked in turn, one set-up and
// tear-down (or one wait) each, the order swapped every pair, so that the machine's load falls on both
// alike.
//
// Reported: each side's median set-up and tear-down, and set-up alone, in ms, or its median wait; the
// medians of the pairs' ratios (this tree over the base: 1.05 is 5 % slower); the processes /proc
// showed (and, for the wait, those it lists before the service's); and each side's system calls for
// one set-up and tear-down, or one wait (all its threads'), counted through ptrace in framework
// processes of their own after the timing, so that the tracing slows none of the timed ones (0 where
// ptrace is not allowed). Medians, not least times: the set-up waits in steps of 50 and 100 ms (for
// hello's channels, for the sensors to be counted), and a side's least is a round that waited a step
// less, not the one that worked least.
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

// What a framework process is asked: its code in the worker's protocol, the word a failure is said
// with, and what its system calls' counters are named after.
struct Question {
    char code;
    const char* name;
    const char* counted;
};
constexpr Question kSetUp{'c', "set-up", "syscalls"};
constexpr Question kWait{'w', "wait", "wait_syscalls"};

// A framework process that answers the bench's questions.
class FrameworkWorker : public bench::Worker {
public:
    FrameworkWorker(const std::string& program, const std::string& library, int core = -1)
        : Worker(program, {"device_setup_worker", library}, core) {}
    // Nanoseconds of the set-up and of the tear-down, or of the wait and 0; false when the question
    // failed or the worker is gone.
    bool round(const Question& question, uint64_t spent[2]) {
        return ask(question.code, spent, 2 * sizeof(uint64_t)) && spent[0] != 0;
    }
    // A question that does nothing.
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

    // System calls of one answer to the question, less those of a question alone (the worker's answer
    // and its next read); -1 when the worker is not traced or the question failed.
    long long calls(const Question& question) {
        if (worker_ == nullptr) return -1;
        uint64_t spent[2];
        const uint64_t before = settled();
        if (!worker_->idle()) return -1;
        const uint64_t asked = settled();
        if (!worker_->round(question, spent)) return -1;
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
        worker_ = std::make_unique<FrameworkWorker>(program, library);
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

    std::unique_ptr<FrameworkWorker> worker_;
    std::thread tracer_;
    std::atomic<uint64_t> calls_{0};
};

// The median of a few counted answers (the first of a process, which loads what it needs, not
// counted); 0 when they could not be counted.
double countedCalls(const std::string& program, const std::string& library, const Question& question) {
    CountedWorker worker(program, library);
    if (worker.calls(question) < 0) return 0;
    std::vector<double> counts;
    for (int i = 0; i < 3; ++i) {
        const long long calls = worker.calls(question);
        if (calls < 0) return 0;
        counts.push_back(double(calls));
    }
    return bench::median(counts);
}

bench::Programs& programs() {
    static bench::Programs kept;
    return kept;
}

// The service stand-in's pid, once it runs.
pid_t& servicePid() {
    static pid_t kept = -1;
    return kept;
}

// The processes /proc lists before the given one: those a look that stops at it reads first (unless
// another process named as the service comes earlier).
int processesBefore(pid_t pid) {
    int count = 0;
    if (DIR* processes = opendir("/proc")) {
        while (dirent* entry = readdir(processes)) {
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
            if (std::atoi(entry->d_name) == pid) break;
            count += 1;
        }
        closedir(processes);
    }
    return count;
}

// One measure's nanoseconds on both sides, pair by pair.
class Paired {
public:
    void add(uint64_t mine, uint64_t old) {
        ours_.push_back(double(mine) / 1e6);
        theirs_.push_back(double(old) / 1e6);
        ratios_.push_back(double(mine) / double(old));
    }
    // Each side's median in ms and the median of the pairs' ratios, under names that start so.
    void report(benchmark::State& state, const std::string& prefix) const {
        state.counters[prefix + "ms_median"] = bench::median(ours_);
        state.counters["base_" + prefix + "ms_median"] = bench::median(theirs_);
        state.counters[prefix + "ratio_median"] = bench::median(ratios_);
    }

private:
    std::vector<double> ours_, theirs_, ratios_;
};

// Asks a framework process on this tree's library and one on the base's, both on one core, the
// question, each once an iteration, in turn, the order swapped every pair, with the argument's number
// of idle processes on the machine, and hands each pair's answers (this tree's, the base's) to `pair`,
// which sets the iteration's time. Then reports what both benchmarks report besides their times: the
// processes /proc showed, those it lists before the service's, and each side's system calls for one
// answer, counted while the idle processes are still there. False, the state skipped saying why, when
// the bench could not run or a question failed.
template <typename Pair>
bool askBesideTheBase(benchmark::State& state, const Question& question, Pair pair) {
    const bench::Programs& s = programs();
    if (!s.failure.empty()) {
        state.SkipWithError(s.failure.c_str());
        return false;
    }
    const IdleProcesses idle(int(state.range(0)));
    if (idle.started() != size_t(state.range(0)) || !idle.seen()) {
        state.SkipWithError("the idle processes could not be started, or are not seen in /proc");
        return false;
    }
    const int processes = processesInProc();
    const std::string failed = std::string("a ") + question.name + " failed";
    // Both on one core: asked in turn, they never run at once. Left to the scheduler, each side kept to
    // a core of its own, with that core's clock and neighbours' load, and on a busy machine a wait's
    // median ratio went from 0.8 to 1.25 between runs.
    const int core = sched_getcpu();
    FrameworkWorker current(s.worker, s.library, core);
    FrameworkWorker base(s.worker, s.baseLibrary, core);
    // The first answers of each set their processes up (pages, caches): not counted.
    uint64_t mine[2], old[2];
    for (int i = 0; i < 2; ++i) {
        if (!current.round(question, mine) || !base.round(question, old)) {
            state.SkipWithError(failed.c_str());
            return false;
        }
    }
    bool swapped = false;
    for (auto _ : state) {
        bool done;
        if (swapped) {
            done = base.round(question, old) && current.round(question, mine);
        } else {
            done = current.round(question, mine) && base.round(question, old);
        }
        swapped = !swapped;
        if (!done) {
            state.SkipWithError(failed.c_str());
            return false;
        }
        pair(mine, old);
    }
    state.counters["processes"] = processes;
    state.counters["processes_before_service"] = processesBefore(servicePid());
    state.counters[question.counted] = countedCalls(s.worker, s.library, question);
    state.counters[std::string("base_") + question.counted] = countedCalls(s.worker, s.baseLibrary, question);
    return true;
}

void BM_DeviceSetUpBesideTheBase(benchmark::State& state) {
    Paired both, setUp;
    const bool done = askBesideTheBase(state, kSetUp, [&](const uint64_t mine[2], const uint64_t old[2]) {
        state.SetIterationTime(double(mine[0] + mine[1]) * 1e-9);
        both.add(mine[0] + mine[1], old[0] + old[1]);
        setUp.add(mine[0], old[0]);
    });
    if (!done) return;
    both.report(state, "");
    setUp.report(state, "setup_");
}
BENCHMARK(BM_DeviceSetUpBesideTheBase)
    ->ArgName("processes")
    ->Arg(400)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60);

// A wait for a service that runs and is ready: what a framework pays before every set-up.
void BM_WaitForServiceBesideTheBase(benchmark::State& state) {
    Paired wait;
    const bool done = askBesideTheBase(state, kWait, [&](const uint64_t mine[2], const uint64_t old[2]) {
        state.SetIterationTime(double(mine[0]) * 1e-9);
        wait.add(mine[0], old[0]);
    });
    if (done) wait.report(state, "wait_");
}
BENCHMARK(BM_WaitForServiceBesideTheBase)
    ->ArgName("processes")
    ->Arg(400)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

}  // namespace

int main(int argc, char** argv) {
    programs() = bench::prepare();
    // With a seed (and no faults) the stand-in announces a sensor to every client, which the set-up
    // opens. Its ready file is the one a service writes, naming it.
    return bench::runWithService(argc, argv, programs(), {"/tmp/", "/tmp/tcsSemKey_", "1", "0"}, [](pid_t service) {
        servicePid() = service;
        const std::string named = identity(service);
        FILE* ready = named.empty() ? nullptr : std::fopen(kReadyFile, "we");
        if (ready == nullptr) return std::string("the service stand-in's ready file could not be written");
        std::fprintf(ready, "%s\n", named.c_str());
        std::fclose(ready);
        return std::string();
    });
}
