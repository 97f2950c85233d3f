// tovsupervisor: a service's supervisor, as a machine's service manager is one: it runs the service and
// starts it again a delay after it was killed.
//
//   TOV_SIM_SUPERVISOR_RESTART_MS=<ms> tovsupervisor <service program> [its arguments...]
//
// The delay runs on the clock the platform's ticks read, which the test clock moves (preloaded with
// TOV_SIM_CLOCK, sim/framework/test_clock.h); the service keeps the real time, as the tests' services
// do: it gets this environment without the test clock's library and variables. A service that exits
// (stopped in order, or not started) is not started again: the supervisor ends with its status. On
// SIGTERM or SIGINT the supervisor stops its service in order and ends. Named otherwise than the
// service, so that while it waits no process is named as the service.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kClockLibrary = "libsim_clock_preload.so";
// How often it looks at its clock and its signals while it waits.
constexpr long kLookMs = 5;

void say(const std::string& line) {
    std::printf("tovsupervisor: %s\n", line.c_str());
    std::fflush(stdout);
}

// Milliseconds on the ticks' clock (platform/clock.h's PAL_TICK_CLOCK), which the test clock moves.
long long ticksMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// This environment for the service: the test clock's variables dropped, its library taken out of
// LD_PRELOAD (where the loader splits it at spaces and colons), and the supervisor's own setting.
std::vector<std::string> serviceEnvironment() {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string assignment = *entry;
        if (assignment.rfind("TOV_SIM_CLOCK", 0) == 0 || assignment.rfind("TOV_SIM_SUPERVISOR_", 0) == 0) continue;
        if (assignment.rfind("LD_PRELOAD=", 0) == 0) {
            std::string kept;
            const std::string list = assignment.substr(11);
            for (size_t at = 0; at < list.size();) {
                const size_t end = std::min(list.find_first_of(" :", at), list.size());
                const std::string library = list.substr(at, end - at);
                const size_t slash = library.rfind('/');
                if (!library.empty() && library.substr(slash == std::string::npos ? 0 : slash + 1) != kClockLibrary) {
                    kept += (kept.empty() ? "" : " ") + library;
                }
                at = end + 1;
            }
            if (!kept.empty()) out.push_back("LD_PRELOAD=" + kept);
            continue;
        }
        out.push_back(assignment);
    }
    return out;
}

pid_t startService(char** arguments, const sigset_t& original) {
    std::vector<std::string> environment = serviceEnvironment();
    std::vector<char*> envp;
    for (std::string& assignment : environment) envp.push_back(assignment.data());
    envp.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // A supervisor killed outright takes its service with it, rather than leaving it to run on.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        sigprocmask(SIG_SETMASK, &original, nullptr);
        execve(arguments[0], arguments, envp.data());
        std::fprintf(stderr, "tovsupervisor: %s could not be run: %s\n", arguments[0], std::strerror(errno));
        _exit(127);
    }
    if (child > 0) say("started " + std::string(arguments[0]) + " (pid " + std::to_string(child) + ")");
    return child;
}

// The next of the signals it waits for, or 0 after the look's time.
int nextSignal(const sigset_t& waited) {
    const timespec look{0, kLookMs * 1000000};
    const int signal = sigtimedwait(&waited, nullptr, &look);
    return signal > 0 ? signal : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: TOV_SIM_SUPERVISOR_RESTART_MS=<ms> %s <service program> [arguments...]\n",
                     argv[0]);
        return 2;
    }
    const char* delayText = std::getenv("TOV_SIM_SUPERVISOR_RESTART_MS");
    const long long delayMs = delayText != nullptr ? std::strtoll(delayText, nullptr, 10) : 0;
    sigset_t waited, original;
    sigemptyset(&waited);
    sigaddset(&waited, SIGCHLD);
    sigaddset(&waited, SIGTERM);
    sigaddset(&waited, SIGINT);
    // Blocked before the service starts, so that none is lost between two looks.
    sigprocmask(SIG_BLOCK, &waited, &original);

    pid_t service = startService(argv + 1, original);
    if (service < 0) return 1;
    for (;;) {
        const int signal = nextSignal(waited);
        if (signal == SIGTERM || signal == SIGINT) {
            kill(service, SIGTERM);
            int status = 0;
            while (waitpid(service, &status, 0) < 0 && errno == EINTR) {
            }
            say("stopped");
            return 0;
        }
        int status = 0;
        if (waitpid(service, &status, WNOHANG) != service) continue;
        const std::string which = "the service (pid " + std::to_string(service) + ")";
        if (!WIFSIGNALED(status)) {
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
            say(which + " exited with " + std::to_string(code) + ": not started again");
            return code;
        }
        // Read before it is said: a test that moves the clock once it has read the line moves it past
        // this reading, never into it (read after, on a loaded machine, the move counted as time
        // already gone at the kill, and the service was never started again).
        const long long killed = ticksMs();
        say(which + " was killed (signal " + std::to_string(WTERMSIG(status)) + "): it starts again in " +
            std::to_string(delayMs) + " ms");
        long long now = killed;
        bool stopped = false;
        while (!stopped && (now = ticksMs()) - killed < delayMs) {
            const int meanwhile = nextSignal(waited);
            stopped = meanwhile == SIGTERM || meanwhile == SIGINT;
        }
        if (stopped) {
            say("stopped");
            return 0;
        }
        say("the service starts again, " + std::to_string(now - killed) + " ms after the kill");
        service = startService(argv + 1, original);
        if (service < 0) return 1;
    }
}
