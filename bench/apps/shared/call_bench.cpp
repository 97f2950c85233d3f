// The cost of a call through the service: one trivial call (get parameter) made by a framework process
// that loads this tree's libtovkit.so, beside the same call made by one that loads the library of an
// earlier commit (TOV_BENCH_BASE_LIBRARY, by default the one scripts/bench.sh builds from 5564d5e),
// both against one canned service stand-in run under the service's name. Each library is in a process
// of its own; the two are asked in turn, one call each, the order swapped every pair, so that the
// machine's load falls on both alike. Reported: each side's least and median time of a call, and the
// median of the pairs' ratios (this tree over the base: 1.05 is 5 % slower).
//
// It runs in mount and IPC namespaces of its own (as root, or through a user namespace) with a /tmp of
// its own: the library reaches its service at the fixed names in /tmp, and none of the machine's is
// touched. The programs and libraries are opened before /tmp is covered and run from their descriptors.
//
// Run pinned to one core for steadier numbers: taskset -c N build/bench/bench_client_call
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A file opened before /tmp is covered, reached afterwards through its descriptor.
std::string keptOpen(const std::string& path) {
    const int descriptor = open(path.c_str(), O_RDONLY);  // inherited by the programs started
    return descriptor < 0 ? std::string() : "/proc/self/fd/" + std::to_string(descriptor);
}

bool enterSandbox() {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC) != 0) return false;
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << uid << ' ' << uid << " 1";
        std::ofstream("/proc/self/gid_map") << gid << ' ' << gid << " 1";
    }
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
}

// Starts the program at path with the given arguments, argv[0] first (the service is known by it).
pid_t start(const std::string& path, const std::vector<std::string>& arguments, int input = -1, int output = -1) {
    const pid_t child = fork();
    if (child != 0) return child;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (input >= 0) dup2(input, 0);
    if (output >= 0) dup2(output, 1);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
}

// A framework process that makes one call whenever asked.
class Worker {
public:
    Worker(const std::string& program, const std::string& library) {
        int ask[2], told[2];
        if (pipe2(ask, O_CLOEXEC) != 0 || pipe2(told, O_CLOEXEC) != 0) return;
        pid_ = start(program, {"client_call_worker", library}, ask[0], told[1]);
        close(ask[0]);
        close(told[1]);
        ask_ = ask[1];
        told_ = told[0];
    }
    ~Worker() {
        if (ask_ >= 0) close(ask_);
        if (told_ >= 0) close(told_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    // Nanoseconds the call took; 0 when it failed or the worker is gone.
    uint64_t call() {
        uint64_t spent = 0;
        if (write(ask_, "c", 1) != 1 || read(told_, &spent, sizeof spent) != sizeof spent) return 0;
        return spent;
    }

private:
    pid_t pid_ = -1;
    int ask_ = -1;
    int told_ = -1;
};

struct Setup {
    std::string worker, library, baseLibrary, service;
    pid_t servicePid = -1;
    std::string failure;
};

Setup& setup() {
    static Setup kept;
    return kept;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_TrivialCallBesideTheBase(benchmark::State& state) {
    Setup& s = setup();
    if (!s.failure.empty()) {
        state.SkipWithError(s.failure.c_str());
        return;
    }
    Worker current(s.worker, s.library);
    Worker base(s.worker, s.baseLibrary);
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
    state.counters["us_median"] = median(ours);
    state.counters["base_us_min"] = *std::min_element(theirs.begin(), theirs.end());
    state.counters["base_us_median"] = median(theirs);
    state.counters["ratio_median"] = median(ratios);
}
BENCHMARK(BM_TrivialCallBesideTheBase)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    Setup& s = setup();
    const char* base = std::getenv("TOV_BENCH_BASE_LIBRARY");
    const std::string basePath = base != nullptr ? base : TOV_BASE_LIBRARY;
    s.worker = keptOpen(TOV_CALL_WORKER);
    s.library = keptOpen(TOV_LIBRARY);
    s.baseLibrary = keptOpen(basePath);
    s.service = keptOpen(TOV_SERVICE);
    if (s.baseLibrary.empty()) {
        s.failure = "no base library at " + basePath + " (scripts/bench.sh builds it)";
    } else if (s.worker.empty() || s.library.empty() || s.service.empty()) {
        s.failure = "the worker, the library or the service stand-in is not built";
    } else if (!enterSandbox()) {
        s.failure = "no mount and IPC namespace of its own to be had: the bench would use the machine's /tmp";
    } else {
        s.servicePid = start(s.service, {"tcsFPService"});
        // Up once its request FIFO is there.
        for (int i = 0; i < 1000 && access("/tmp/CH_REQUEST", F_OK) != 0; ++i) usleep(10000);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (s.servicePid > 0) {
        kill(s.servicePid, SIGTERM);
        waitpid(s.servicePid, nullptr, 0);
    }
    return 0;
}
