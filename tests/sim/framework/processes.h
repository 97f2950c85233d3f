// Child processes of the service tests: started with their output in a file, waited for with a limit;
// a sandbox in which a service and a framework program meet at the fixed names a framework uses; the
// person at a virtual sensor.
#pragma once

#include "tests/hang_limit.h"
#include "tests/shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tovtest {

// A file's whole text ("" when it cannot be read).
inline std::string contents(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// How many times the part appears in the text.
inline size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// How long a test waits for what must come (a file, a line of a program's output, a FIFO filled): a
// limit for a hang, which a pass never waits out.
inline constexpr std::chrono::milliseconds kHangLimit{kHangMs};

// Polls until done() holds or the limit has passed; false at the limit.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}


// In a child process: its output and errors go to the file.
inline void outputTo(const std::string& output) {
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
        ::close(out);
    }
}

// The child's half of a spawn: output to the file (opened before anything else changes), then the
// program. `enter` runs first in the child (joining a sandbox); false ends the child with 126.
template <typename Enter>
pid_t spawnWith(const std::vector<std::string>& arguments, const std::string& output, Enter&& enter) {
    pid_t child = fork();
    if (child == 0) {
        // A test killed at its time limit takes its service with it, rather than leaving it to run on.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        outputTo(output);
        if (!enter()) _exit(126);
        std::vector<char*> argv;
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

inline pid_t spawn(const std::vector<std::string>& arguments, const std::string& output) {
    return spawnWith(arguments, output, [] { return true; });
}

// Whether the process's main thread sleeps (palSleep is a select without descriptors).
inline bool mainThreadSleeps(pid_t process) {
    long call = -1;
    std::ifstream("/proc/" + std::to_string(process) + "/syscall") >> call;
    return call == SYS_select || call == SYS_pselect6 || call == SYS_nanosleep || call == SYS_clock_nanosleep;
}

// How many threads the process runs.
inline size_t threadCount(pid_t process) {
    std::error_code error;
    size_t count = 0;
    for (std::filesystem::directory_iterator task("/proc/" + std::to_string(process) + "/task", error), end;
         !error && task != end; task.increment(error)) {
        ++count;
    }
    return count;
}

// Whether the child has ended; it is left to be reaped (waitFor still tells how it ended).
inline bool ended(pid_t child) {
    siginfo_t info{};
    return waitid(P_PID, id_t(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
}

// Stops the process (SIGSTOP) and returns once every thread of it has stopped, or false after the
// hang limit. kill() only queues the signal: on a busy machine the thread that takes it may wait for
// a core, and the others run on meanwhile (a stopped service's request reader went on reading).
inline bool stopWhole(pid_t process) {
    if (kill(process, SIGSTOP) != 0) return false;
    auto allStopped = [process] {
        const std::string tasks = "/proc/" + std::to_string(process) + "/task";
        std::error_code error;
        bool any = false;
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            std::ifstream stat(task.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            const size_t name = text.rfind(')');
            if (name == std::string::npos || name + 2 >= text.size()) continue;  // ended meanwhile
            const char state = text[name + 2];
            if (state != 'T' && state != 't') return false;
            any = true;
        }
        return any && !error;
    };
    return waitUntil(allStopped, kHangLimit);
}

// How long a process told to end (a service's orderly stop, a killed one's teardown, a sanitizer
// build's leak check at exit) is given to end: a limit for a hang, which a pass never waits out.
inline constexpr std::chrono::milliseconds kEndLimit{kHangMs};

// The exit status, or -1 when the child did not end within the time.
inline int waitFor(pid_t child, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        if (std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The address sanitizer's options of this process for a program it starts, with `more` added (a
// preloaded library puts the sanitizer's runtime second: "verify_asan_link_order=0").
inline std::string asanOptions(const std::string& more) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return "ASAN_OPTIONS=" + std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") + more;
}

// A program run with a library preloaded (the address sanitizer's runtime then comes second).
inline std::vector<std::string> preloaded(const std::string& library, const std::vector<std::string>& arguments) {
    std::vector<std::string> line{"/usr/bin/env"};
    for (const std::string& assignment : preloading(library)) line.push_back(assignment);
    line.push_back(asanOptions("verify_asan_link_order=0"));
    line.insert(line.end(), arguments.begin(), arguments.end());
    return line;
}

// Processes that meet at the names a framework's driver and the service really use ("/tmp/" pipes,
// "/tmp/tcsSemKey_" key files, the default sensor folder, "/etc/TovanticPersistentData"): each runs
// with a folder of the test's own in place of /tmp and a file of its own in place of the settings
// file (a mount namespace), and with System V objects of their own (an IPC namespace). A holder
// process keeps the namespaces; spawn() starts a program inside them. Without the rights to make
// namespaces as root, a user namespace is made first. The processes share the machine's pid namespace
// and its /proc, as a framework and its service do: a test that needs a pid namespace makes one for
// its program (unshared()).
class Sandbox {
public:
    // `folder` takes the place of /tmp; the settings file is "<folder>/TovanticPersistentData".
    // Folders in `keep` (the build, the sources) stay where they are when they lie in /tmp.
    explicit Sandbox(const std::string& folder, std::vector<std::string> keep = {})
        : folder_(folder), keep_(std::move(keep)) {
        std::filesystem::create_directories(folder_);
        std::ofstream(folder_ + "/TovanticPersistentData", std::ios::app).flush();
        int ready[2];
        if (pipe(ready) != 0 || pipe(hold_) != 0) return;
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        holder_ = fork();
        if (holder_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(ready[0]);
            ::close(hold_[1]);
            // One write: the reader takes it whole.
            const std::string refusal = enterNew(uid, gid).substr(0, kRefusalMost - 1);
            const std::string said = (refusal.empty() ? "1" : "0") + refusal;
            if (write(ready[1], said.data(), said.size()) != ssize_t(said.size())) _exit(1);
            char end;
            while (read(hold_[0], &end, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        ::close(ready[1]);
        ::close(hold_[0]);
        char said[kRefusalMost] = {};
        const ssize_t got = holder_ > 0 ? read(ready[0], said, sizeof said) : -1;
        if (got < 1 || said[0] != '1') {
            refusal_ = got > 1 ? std::string(said + 1, size_t(got - 1)) : "the holder process ended";
            ::close(ready[0]);
            stopHolder();
            return;
        }
        ::close(ready[0]);
        userNamespace_ = sameNamespace("user") ? "" : "/proc/" + std::to_string(holder_) + "/ns/user";
    }
    ~Sandbox() {
        stopHolder();
        // The overlay leaves a folder no one may read in its work folder: let the owner remove it.
        std::error_code ignored;
        std::filesystem::permissions(folder_ + "-etc-work/work", std::filesystem::perms::owner_all, ignored);
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    bool ready() const { return holder_ > 0; }
    // What the machine refused where the sandbox is not ready.
    const std::string& refusal() const { return refusal_; }
    // Where a path inside the sandbox's /tmp lies outside it.
    std::string outside(const std::string& tmpPath) const { return folder_ + tmpPath.substr(4); }
    // The names in the sandbox's /tmp that the sandbox itself made: mount points of kept folders.
    std::vector<std::string> keptNames() const {
        std::vector<std::string> names;
        for (const std::string& path : keep_) {
            if (path.rfind("/tmp/", 0) == 0) names.push_back(keptTop(path).substr(5));
        }
        return names;
    }

    // The command line that runs `program` in namespaces of its own, made by unshare(1) with `options`
    // ("--pid", "--fork", "--mount-proc", "--time", ...). An ordinary user's program keeps no right of
    // the sandbox's user namespace past its exec, so unshare then makes a user namespace first, with
    // the user and group mapped to themselves: the program runs as the same user as the others.
    std::vector<std::string> unshared(const std::vector<std::string>& options,
                                      const std::vector<std::string>& program) const {
        std::vector<std::string> line{"/usr/bin/unshare"};
        if (!userNamespace_.empty()) line.insert(line.end(), {"--user", "--map-current-user"});
        line.insert(line.end(), options.begin(), options.end());
        line.insert(line.end(), program.begin(), program.end());
        return line;
    }

    pid_t spawn(const std::vector<std::string>& arguments, const std::string& output) const {
        const std::string base = "/proc/" + std::to_string(holder_) + "/ns/";
        const std::string user = userNamespace_;
        return spawnWith(arguments, output, [&] {
            // A user namespace first: the others belong to it.
            for (const std::string& kind : {std::string("user"), std::string("ipc"), std::string("mnt")}) {
                if (kind == "user" && user.empty()) continue;
                const int ns = ::open((base + kind).c_str(), O_RDONLY | O_CLOEXEC);
                if (ns < 0 || setns(ns, 0) != 0) return false;
                ::close(ns);
            }
            return chdir("/tmp") == 0;
        });
    }

private:
    // "" once the holder is in its namespaces, else the step the machine refused and why.
    std::string enterNew(uid_t uid, gid_t gid) {
        auto refused = [](const std::string& step) { return step + ": " + std::strerror(errno); };
        if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC) != 0) return refused("a user namespace");
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << uid << ' ' << uid << " 1";
            std::ofstream("/proc/self/gid_map") << gid << ' ' << gid << " 1";
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return refused("private mounts");
        // The settings file must exist to be covered. /etc is overlaid with changes kept beside the
        // folder, so that one made where the machine has none stays the sandbox's (made in /etc itself
        // it outlived the test), and so that the stack may write beside it as an ordinary user too.
        const std::string upper = folder_ + "-etc-upper", work = folder_ + "-etc-work";
        std::filesystem::create_directories(upper);
        std::filesystem::create_directories(work);
        const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
        if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) return refused("an overlay of /etc");
        const char* settings = "/etc/TovanticPersistentData";
        if (access(settings, F_OK) != 0) std::ofstream(settings).flush();
        if (mount((folder_ + "/TovanticPersistentData").c_str(), settings, nullptr, MS_BIND, nullptr) != 0) {
            return refused("the settings file bound");
        }
        for (const std::string& path : keep_) {
            if (path.rfind("/tmp/", 0) != 0) continue;
            const std::string top = keptTop(path);
            const std::string inside = folder_ + top.substr(4);
            std::filesystem::create_directories(inside);
            if (mount(top.c_str(), inside.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return refused(top + " bound");
        }
        if (mount(folder_.c_str(), "/tmp", nullptr, MS_BIND | MS_REC, nullptr) != 0) return refused("/tmp bound");
        return "";
    }

    // The folder directly in /tmp that holds a kept path ("/tmp/x" for "/tmp/x/build").
    static std::string keptTop(const std::string& path) { return path.substr(0, path.find('/', 5)); }

    bool sameNamespace(const char* kind) const {
        struct stat mine {}, theirs {};
        const std::string own = std::string("/proc/self/ns/") + kind;
        const std::string other = "/proc/" + std::to_string(holder_) + "/ns/" + kind;
        return stat(own.c_str(), &mine) == 0 && stat(other.c_str(), &theirs) == 0 && mine.st_ino == theirs.st_ino;
    }

    void stopHolder() {
        if (hold_[1] >= 0) ::close(hold_[1]);
        hold_[1] = -1;
        if (holder_ > 0) waitFor(holder_, kEndLimit);
        holder_ = 0;
    }

    std::string folder_;
    std::vector<std::string> keep_;
    static constexpr size_t kRefusalMost = 256;
    std::string refusal_;
    pid_t holder_ = 0;
    int hold_[2] = {-1, -1};
    std::string userNamespace_;
};

// In a fixture's SetUp, then `if (IsSkipped()) return;`: root always gets a sandbox, and fails without
// one; an ordinary user gets one only where the machine lets users make user namespaces (and mount an
// overlay in one), and the test is skipped saying what was refused.
inline void requireSandbox(const Sandbox& sandbox) {
    if (sandbox.ready()) return;
    if (geteuid() == 0) FAIL() << "no mount and IPC namespaces to be had: " << sandbox.refusal();
    GTEST_SKIP() << "no sandbox for an ordinary user on this machine, which refused " << sandbox.refusal();
}

// Whether a program in the sandbox may make the namespaces unshare(1) makes with the options: an
// ordinary user's unshare makes a user namespace for them, which a machine may refuse, and in it mounts
// a /proc only where the machine's is not partly hidden (as in a container). Root fails the test
// without them; an ordinary user's test is skipped saying why, after `if (IsSkipped()) return;`.
inline void requireUnshared(const Sandbox& sandbox, const std::vector<std::string>& options, const std::string& log) {
    const pid_t probe = sandbox.spawn(sandbox.unshared(options, {"/usr/bin/true"}), log);
    const int status = probe > 0 ? waitFor(probe, kEndLimit) : -1;
    if (status == 0) return;
    if (status < 0 && probe > 0) {
        kill(probe, SIGKILL);
        waitFor(probe, kEndLimit);
    }
    if (geteuid() == 0) FAIL() << "unshare refused namespaces to root: " << contents(log);
    GTEST_SKIP() << "unshare may not make these namespaces for an ordinary user on this machine: " << contents(log);
}

// The default sensor paired by the tool, as a user pairs it on the virtual sensor: the tool with the
// bus preloaded, in the sandbox's folders and settings file, while no service runs (each runs the
// sensor). The tool's exit status; -1 when it had not ended within the hang limit (it is then killed).
inline int pairDefaultSensor(const Sandbox& sandbox, const std::string& tool, const std::string& bus,
                             const std::string& log) {
    pid_t program = sandbox.spawn(preloaded(bus, {tool, "setowner", "-doinit"}), log);
    if (program <= 0) return -1;
    const int status = waitFor(program, kEndLimit);
    if (status < 0) {
        kill(program, SIGKILL);
        waitFor(program, kEndLimit);
    }
    return status;
}

// Lines that begin so, in this order, in a program's output; `context` follows the output on a failure
// (what the service said beside it, say).
inline void expectLinesInOrder(const std::string& output, const std::vector<std::string>& lines,
                               const std::string& context = "") {
    const std::string text = "\n" + output;
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = text.find("\n" + line, at);
        EXPECT_NE(found, std::string::npos) << "\"" << line << "\" (in order) in:\n" << text << context;
        if (found != std::string::npos) at = found + line.size();
    }
}

// A program's command line run with the test clock of `clockFile` preloaded (`preload`, the clock
// library), standing still but for the test's moves: its limits count the person's time only.
inline std::vector<std::string> onStillClock(const std::vector<std::string>& arguments, const std::string& preload,
                                             const std::string& clockFile) {
    std::vector<std::string> line{"/usr/bin/env"};
    for (const std::string& assignment : preloading(preload)) line.push_back(assignment);
    line.push_back(asanOptions("verify_asan_link_order=0"));
    line.push_back("TOV_SIM_CLOCK=" + clockFile);
    line.push_back("TOV_SIM_CLOCK_STILL=1");
    line.insert(line.end(), arguments.begin(), arguments.end());
    return line;
}

// The service program started in the sandbox with the environment's assignments, its output in `log`:
// its pid once its ready file is there, or -1 when it did not come within `limit`.
inline pid_t startReadyService(const Sandbox& sandbox, const std::string& program, const std::string& log,
                               std::chrono::seconds limit, const std::vector<std::string>& environment = {}) {
    std::vector<std::string> line{program};
    if (!environment.empty()) {
        line = {"/usr/bin/env"};
        line.insert(line.end(), environment.begin(), environment.end());
        line.push_back(program);
    }
    const pid_t service = sandbox.spawn(line, log);
    if (service <= 0) return -1;
    const std::string ready = sandbox.outside("/tmp/tcsSemKey_ServiceReady");
    return waitUntil([&] { return std::filesystem::exists(ready); }, limit) ? service : -1;
}

// The service program's two modes: tcsFPService as it is, and keeping only what the channels' contract
// fixes for a service (TOV_SIM_CONTRACT_ONLY: a ready file holding "1", segments attached where they
// exist, the writers' request numbers not read). The framework road's tests run against both.
// The service program's modes: the full stand-in, and services that keep only the channels' contract,
// taking the choices it leaves them one way or the other: the request FIFO kept open from the start; or
// opened with a plain open once a request's event is set, read to its end and opened at the next event
// (a ready file of its pid and the time, objects made for every user); or opened with a plain open and
// opened again at its end after a pause (a ready file of two numbers of its own).
enum class ServiceMode { Full, ContractOnly, OpensOnEvent, ReopensAtItsEnd };
inline const ServiceMode kServiceModes[] = {ServiceMode::Full, ServiceMode::ContractOnly, ServiceMode::OpensOnEvent,
                                            ServiceMode::ReopensAtItsEnd};
inline std::string serviceModeName(ServiceMode mode) {
    switch (mode) {
    case ServiceMode::Full: return "Full";
    case ServiceMode::ContractOnly: return "ContractOnly";
    case ServiceMode::OpensOnEvent: return "OpensOnEvent";
    case ServiceMode::ReopensAtItsEnd: return "ReopensAtItsEnd";
    }
    return "";
}
inline void PrintTo(ServiceMode mode, std::ostream* out) { *out << serviceModeName(mode); }
// The assignments that start the service program in the mode.
inline std::vector<std::string> serviceModeEnvironment(ServiceMode mode) {
    switch (mode) {
    case ServiceMode::Full: return {};
    case ServiceMode::ContractOnly: return {"TOV_SIM_CONTRACT_ONLY=1"};
    case ServiceMode::OpensOnEvent:
        return {"TOV_SIM_CONTRACT_ONLY=1", "TOV_SIM_REQUEST_OPEN=on-event", "TOV_SIM_READY_TEXT=%p %t",
                "TOV_SIM_EVERYONE=1"};
    case ServiceMode::ReopensAtItsEnd:
        return {"TOV_SIM_CONTRACT_ONLY=1", "TOV_SIM_REQUEST_OPEN=plain", "TOV_SIM_REOPEN_PAUSE_MS=50",
                "TOV_SIM_READY_TEXT=2 1"};
    }
    return {};
}
// Whether the running test has a parameter (a test of a parametrised fixture may be a plain one).
inline bool parametrised() { return ::testing::UnitTest::GetInstance()->current_test_info()->value_param() != nullptr; }

// The person at a virtual sensor: whenever a capture on the sensor asks for a swipe
// ("<sensor folder>/<serial>.waiting"), the next impression of the finger is swiped
// ("<sensor folder>/<serial>.swipe", written whole).
class SwipeFeeder {
public:
    ~SwipeFeeder() { stop(); }
    void feed(const std::string& folder, const std::string& serial, int finger) {
        stop();
        path_ = folder + "/" + serial + ".swipe";
        feeding_ = true;
        thread_ = std::thread([this, folder, serial, finger] {
            const std::string waiting = folder + "/" + serial + ".waiting";
            for (int take = 0; feeding_;) {
                if (std::filesystem::exists(waiting) && !std::filesystem::exists(path_)) {
                    std::ofstream(path_ + ".new") << finger << ' ' << take++ % 4 << '\n';
                    std::filesystem::rename(path_ + ".new", path_);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    void stop() {
        feeding_ = false;
        if (thread_.joinable()) thread_.join();
        if (!path_.empty()) std::filesystem::remove(path_);
    }

private:
    std::string path_;
    std::atomic<bool> feeding_{false};
    std::thread thread_;
};

// A service under its supervisor (`tovsupervisor`, sim/service/README.md), which starts it again
// `restartMs` after each kill, as a machine's service manager does: the supervisor's pid once the first
// service's ready file is there, -1 when it did not come within `limit`. The supervisor and its
// services write to `log`; `environment` (the service's mode) reaches the services. With `clock`, the
// test clock's assignments ({"TOV_SIM_CLOCK=<file>", "TOV_SIM_CLOCK_STILL=1"}), the supervisor runs on
// that clock (`clockPreload` its library): its delay passes as the test moves the clock, while its
// services keep the real time. SIGTERM ends it, and it stops its service in order first.
inline pid_t startSupervisedService(const Sandbox& sandbox, const std::string& supervisor, const std::string& program,
                                    const std::string& log, std::chrono::seconds limit, uint32_t restartMs,
                                    const std::vector<std::string>& environment = {},
                                    const std::string& clockPreload = "", const std::vector<std::string>& clock = {}) {
    std::vector<std::string> line = environment;
    line.push_back("TOV_SIM_SUPERVISOR_RESTART_MS=" + std::to_string(restartMs));
    line.insert(line.end(), clock.begin(), clock.end());
    line.insert(line.end(), {supervisor, program});
    if (clock.empty()) {
        line.insert(line.begin(), "/usr/bin/env");
    } else {
        line = preloaded(clockPreload, line);
    }
    const pid_t started = sandbox.spawn(line, log);
    if (started <= 0) return -1;
    const std::string ready = sandbox.outside("/tmp/tcsSemKey_ServiceReady");
    return waitUntil([&] { return std::filesystem::exists(ready); }, limit) ? started : -1;
}

// The pid of the `nth` service (from 1) the supervisor writing `log` started; 0 while it has not.
inline pid_t supervisedService(const std::string& log, size_t nth) {
    const std::string text = contents(log), started = "tovsupervisor: started ";
    size_t at = std::string::npos;
    for (size_t seen = 0; seen < nth; ++seen) {
        at = text.find(started, at == std::string::npos ? 0 : at + 1);
        if (at == std::string::npos) return 0;
    }
    const size_t pid = text.find("(pid ", at);
    const size_t end = pid == std::string::npos ? pid : text.find(')', pid);
    return end == std::string::npos ? 0 : pid_t(std::atoi(text.c_str() + pid + 5));
}

}  // namespace tovtest
