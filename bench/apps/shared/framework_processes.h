// What the benchmarks that set this tree's libtovkit beside an earlier commit's share: a sandbox with a
// /tmp of its own, the canned service stand-in run under the service's name, and framework processes
// (workers) asked one question at a time over pipes.
//
// The sandbox is a mount and IPC namespace of the bench's own (as root, or through a user namespace):
// the library reaches its service at the fixed names in /tmp, and none of the machine's is touched.
// The programs and libraries are opened before /tmp is covered and run from their descriptors. The pid
// namespace stays the machine's: the library looks at the machine's processes in /proc.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench {

// A file opened before /tmp is covered, reached afterwards through its descriptor.
inline std::string keptOpen(const std::string& path) {
    const int descriptor = open(path.c_str(), O_RDONLY);  // inherited by the programs started
    return descriptor < 0 ? std::string() : "/proc/self/fd/" + std::to_string(descriptor);
}

inline bool enterSandbox() {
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

// Starts the program at path with the given arguments, argv[0] first (the service is known by it), on
// the given core alone when one is named (before it runs: its threads then share it). It is killed
// when the thread that started it ends, so that a bench that dies leaves none behind.
inline pid_t start(const std::string& path, const std::vector<std::string>& arguments, int input = -1,
                   int output = -1, int core = -1) {
    const pid_t child = fork();
    if (child != 0) return child;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (core >= 0) {
        cpu_set_t only;
        CPU_ZERO(&only);
        CPU_SET(core, &only);
        sched_setaffinity(0, sizeof only, &only);
    }
    if (input >= 0) dup2(input, 0);
    if (output >= 0) dup2(output, 1);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
}

// The canned service stand-in (further arguments as tovservice takes them) under the service's name,
// once its request FIFO is there; -1 when it did not come up.
inline pid_t startService(const std::string& program, const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> all{"tcsFPService"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const pid_t service = start(program, all);
    for (int i = 0; i < 1000 && access("/tmp/CH_REQUEST", F_OK) != 0; ++i) usleep(10000);
    return access("/tmp/CH_REQUEST", F_OK) == 0 ? service : -1;
}

inline void stopService(pid_t service) {
    if (service <= 0) return;
    kill(service, SIGTERM);
    waitpid(service, nullptr, 0);
}

// A framework process that answers a question (one byte) with a fixed number of bytes, on the given
// core alone when one is named. End of its input ends it.
class Worker {
public:
    Worker(const std::string& program, const std::vector<std::string>& arguments, int core = -1) {
        int ask[2], told[2];
        if (pipe2(ask, O_CLOEXEC) != 0) return;
        if (pipe2(told, O_CLOEXEC) != 0) {
            close(ask[0]);
            close(ask[1]);
            return;
        }
        pid_ = start(program, arguments, ask[0], told[1], core);
        close(ask[0]);
        close(told[1]);
        ask_ = ask[1];
        told_ = told[0];
    }
    ~Worker() {
        hangUp();
        if (told_ >= 0) close(told_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    pid_t pid() const { return pid_; }
    // False when the worker is gone.
    bool ask(char question, void* answer, size_t size) {
        if (write(ask_, &question, 1) != 1) return false;
        for (size_t got = 0; got < size;) {
            const ssize_t part = read(told_, static_cast<char*>(answer) + got, size - got);
            if (part <= 0) return false;
            got += size_t(part);
        }
        return true;
    }
    // Ends its input: it finishes and exits.
    void hangUp() {
        if (ask_ >= 0) close(ask_);
        ask_ = -1;
    }

private:
    pid_t pid_ = -1;
    int ask_ = -1;
    int told_ = -1;
};

// The worker, the two libraries and the service stand-in, opened before /tmp is covered (the build
// names them: TOV_WORKER, TOV_LIBRARY, TOV_SERVICE, and TOV_BASE_LIBRARY unless
// TOV_BENCH_BASE_LIBRARY names another), and the sandbox entered; `failure` says why the bench
// cannot run.
struct Programs {
    std::string worker, library, baseLibrary, service;
    std::string failure;
};

inline Programs prepare() {
    Programs p;
    const char* base = std::getenv("TOV_BENCH_BASE_LIBRARY");
    const std::string basePath = base != nullptr ? base : TOV_BASE_LIBRARY;
    p.worker = keptOpen(TOV_WORKER);
    p.library = keptOpen(TOV_LIBRARY);
    p.baseLibrary = keptOpen(basePath);
    p.service = keptOpen(TOV_SERVICE);
    if (p.baseLibrary.empty()) {
        p.failure = "no base library at " + basePath + " (scripts/bench.sh builds it)";
    } else if (p.worker.empty() || p.library.empty() || p.service.empty()) {
        p.failure = "the worker, the library or the service stand-in is not built";
    } else if (!enterSandbox()) {
        p.failure = "no mount and IPC namespace of its own to be had: the bench would use the machine's /tmp";
    }
    return p;
}

// Runs the benchmarks with the service stand-in started (further arguments as tovservice takes them)
// once the programs are prepared; `started`, given the service's pid, may say why the bench cannot run.
template <typename Started>
int runWithService(int argc, char** argv, Programs& programs, const std::vector<std::string>& arguments,
                   Started started) {
    pid_t service = -1;
    if (programs.failure.empty()) {
        service = startService(programs.service, arguments);
        programs.failure = service > 0 ? started(service) : "the service stand-in did not come up";
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stopService(service);
    return 0;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace bench
