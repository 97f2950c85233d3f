// tcsFPService: the stand-in service process over the real stack and the virtual sensor.
//
//   tcsFPService [pipe folder [key-file prefix [sensor folder]]]
//
// Defaults: "/tmp/", "/tmp/tcsSemKey_", "/tmp/tov-sim-usb". With TOV_SIM_START_LATE_MS set, it makes
// nothing for that many ms once its names are claimed; with TOV_SIM_HELLO_LATE_MS set, the first
// hello of each client process is answered that many ms late (its channels made then); with
// TOV_SIM_HOLD_CALL="<function id> <file>", every call of that id is held while the file is there,
// whatever cancels come; with TOV_SIM_CALLS_MEET="<function id> <count>", calls of that id wait until
// so many have come and then run one after another; with TOV_SIM_LET_GO_LATE_MS set, the channels of
// a process that said goodbye are removed that many ms after the reaper took them up; the other
// TOV_SIM_* choices are listed in sim/service/README.md. The sensor folder is the virtual sensor's
// state folder: its file "sensors" lists the sensors on the bus (followed while the
// service runs), "<serial>.swipe" swipes a synthetic finger (sim/usb/README.md), and the stack's
// settings file "TovanticPersistentData" is kept there too. Ends on SIGINT or SIGTERM, removing the
// ready file, the channels and the System V objects it made, but what it is set to keep.
//
// One service at a time uses a pipe folder and a key-file prefix: a second one refuses to start, and
// one started while the previous one stops waits until that one has removed what it made.
#include "sim/service/stack_service.h"
#include "sim/service/service_wire.h"

#include "platform/detail/processes.h"
#include "platform/test_seams.h"
#include "platform/usb_ids.h"
#include "sim/usb/outside.h"
#include "tools/sensor/cli/sensor_tool.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// How long a service waits for the previous one to finish stopping.
constexpr auto kStoppingWait = std::chrono::seconds(60);
constexpr auto kStoppingPoll = std::chrono::milliseconds(20);
// A name another user put where a lock file goes is removed, and the file made anew; one put back
// again and again is given up on.
constexpr int kPlantedRemovals = 3;

// Whether the holder is on its way out, so that its lock goes with it (gone, a zombie, exiting, or
// killed). The pid is the holder's own word: one of another pid namespace is judged by what has that
// pid here (a live process: refused at once; none: waited for, as long as a stopping service is).
bool ending(const std::string& pidText) {
    char* end = nullptr;
    const long pid = std::strtol(pidText.c_str(), &end, 10);
    if (pidText.empty() || *end != '\0' || pid <= 0) return false;
    return pal::detail::processEnding(pid_t(pid));
}

// What a name at a lock file's place is when it is not one this service made: another user's, a
// link, a file with a second name, one others may open.
std::string notOwn(const struct stat& status) {
    std::string what;
    if (S_ISLNK(status.st_mode)) {
        what = "a symbolic link";
    } else if (!S_ISREG(status.st_mode)) {
        what = "not a plain file";
    } else if (status.st_nlink != 1) {
        what = "a file with " + std::to_string(status.st_nlink) + " names";
    } else {
        what = "a file";
    }
    if (status.st_uid != geteuid()) return what + " of user " + std::to_string(status.st_uid);
    if (S_ISREG(status.st_mode) && status.st_nlink == 1 && (status.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(status.st_mode & 07777));
        what += " others may open (mode " + std::string(mode) + ")";
    }
    return what;
}

bool own(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_uid == geteuid() && status.st_nlink == 1 && (status.st_mode & 077) == 0;
}

// The service's claim on a name it uses: a lock file held for the process's life, whose text says
// which process holds it and whether it still runs or is stopping. The file is the service's own: the
// folder may be a shared one like /tmp, where any user can put a file, a symbolic link or a second
// name of another file at its place before the service starts. Nothing is ever written through
// such a name, nor is it truncated; it is removed and the file made anew, or, where this user may
// not remove it, reported.
class Claim {
public:
    explicit Claim(std::string path) : path_(std::move(path)) {}
    ~Claim() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    enum class Outcome { Taken, Running, Failed, Planted };

    // Taken, or Running with the holder's text, or Planted (planted() says what and why it stays). A
    // holder that is stopping, or ending without stopping (killed), is waited for.
    Outcome take(std::string* holder, const std::string& names) {
        const auto until = std::chrono::steady_clock::now() + kStoppingWait;
        bool told = false;
        int removals = 0;
        for (;;) {
            std::string what;
            const int fd = openOwn(&what);
            if (fd < 0 && !what.empty()) {
                const bool again = ++removals > kPlantedRemovals;
                const int refused = again ? 0 : unlink(path_.c_str()) == 0 ? 0 : errno;
                if (again || refused != 0) {
                    planted_ = path_ + " is not this service's own (" + what + ") and was not removed (" +
                               (again ? std::string("put back each time") : std::strerror(refused)) +
                               "); remove it, or give the service a pipe folder and key-file prefix of its own";
                    return Outcome::Planted;
                }
                std::printf("tcsFPService: %s was not this service's own (%s): removed, and made anew\n",
                            path_.c_str(), what.c_str());
                std::fflush(stdout);
                continue;
            }
            if (fd < 0) return Outcome::Failed;
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                *holder = readAll(fd);
                // A holder between taking the lock and writing its text (each line ends with a
                // newline): read again. Taken as running, a service started as the previous one
                // marked itself stopping was refused.
                if (holder->empty() || holder->back() != '\n') {
                    ::close(fd);
                    if (std::chrono::steady_clock::now() > until) return Outcome::Running;
                    std::this_thread::sleep_for(kStoppingPoll);
                    continue;
                }
                const bool stopping = holder->find(" stopping") != std::string::npos;
                if (!stopping && !ending(holder->substr(0, holder->find(' ')))) {
                    ::close(fd);
                    return Outcome::Running;
                }
                if (stopping && !told) {
                    std::printf("tcsFPService: the service %s with %s is stopping; waiting for it to end\n",
                                pidOf(*holder).c_str(), names.c_str());
                    std::fflush(stdout);
                    told = true;
                }
                // Its lock goes when it ends (a killed one's once its files are closed).
                bool locked = false;
                while (!locked && std::chrono::steady_clock::now() <= until) {
                    std::this_thread::sleep_for(kStoppingPoll);
                    locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
                }
                if (!locked) {
                    ::close(fd);
                    return Outcome::Running;
                }
            }
            // The holder that just ended may have removed the file: a lock on it keeps nobody else
            // out, so the name is taken anew.
            if (stillNamed(fd)) {
                descriptor_ = fd;
                mark("running");
                return Outcome::Taken;
            }
            ::close(fd);
        }
    }

    // The holder's state in the file: "<pid> running" or "<pid> stopping".
    void mark(const char* state) {
        if (descriptor_ < 0) return;
        const std::string text = std::to_string(getpid()) + " " + state + "\n";
        // Written over the old text and then cut to its length: emptied first, a reader between the
        // two found no holder's text.
        if (pwrite(descriptor_, text.data(), text.size(), 0) != ssize_t(text.size())) return;
        if (ftruncate(descriptor_, off_t(text.size())) != 0) return;
    }

    // Removed while still held, so that the next service's claim finds it gone rather than taking
    // a lock on a file nobody else will open; only while the name is still this file's.
    void remove() {
        if (descriptor_ >= 0 && stillNamed(descriptor_)) unlink(path_.c_str());
    }

    const std::string& planted() const { return planted_; }

    static std::string pidOf(const std::string& holder) {
        const std::string pid = holder.substr(0, holder.find(' '));
        return pid.empty() ? std::string("(pid unknown)") : "(pid " + pid + ")";
    }

private:
    // The lock file opened as this service's own, made when there is none; -1 otherwise, with what
    // is there in `what` when it is a name that is not the service's (else errno says why).
    int openOwn(std::string* what) {
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        struct stat status {};
        if (fd >= 0) {
            if (fstat(fd, &status) == 0 && own(status)) return fd;
            *what = notOwn(status);
            ::close(fd);
            return -1;
        }
        // A symbolic link (O_NOFOLLOW), or another user's file that a sticky folder keeps this user
        // from opening with O_CREAT.
        const int failed = errno;
        if (lstat(path_.c_str(), &status) == 0 && !own(status)) *what = notOwn(status);
        errno = failed;
        return -1;
    }

    // Whether the path still names the file open on fd.
    bool stillNamed(int fd) const {
        struct stat held {}, named {};
        return fstat(fd, &held) == 0 && lstat(path_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
               held.st_dev == named.st_dev;
    }

    static std::string readAll(int fd) {
        char buffer[64] = {};
        const ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
        return n > 0 ? std::string(buffer, size_t(n)) : std::string();
    }

    std::string path_;
    std::string planted_;
    int descriptor_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    // Found as pidof finds it, whatever the file is called.
    prctl(PR_SET_NAME, "tcsFPService", 0, 0, 0);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocked before any thread starts, so only the wait below takes them.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    sim::service::StackServiceConfig config;
    config.pipeDirectory = argc > 1 ? argv[1] : "/tmp/";
    if (!config.pipeDirectory.empty() && config.pipeDirectory.back() != '/') config.pipeDirectory += '/';
    config.keyFilePrefix = argc > 2 ? argv[2] : "/tmp/tcsSemKey_";
    config.swipeAsked = simusb::swipeAsked;
    config.swipeEnded = simusb::swipeNoLongerAsked;
    const std::string sensors = argc > 3 ? argv[3] : "/tmp/tov-sim-usb";
    palTestSetIpcKeyPrefix(config.keyFilePrefix.c_str());
    ::mkdir(sensors.c_str(), 0700);
    // With the default folder the settings are the tool's own file, where it keeps the host keys of
    // the sensors it paired: the service opens their secure link with the same keys.
    if (argc > 3) palTestSetSettingsPath((sensors + "/TovanticPersistentData").c_str());
    const StartupOption options[] = {{4, reinterpret_cast<void*>(&SignDataByHAPrivKey)},
                                     {5, reinterpret_cast<void*>(&GetSensorPubKey)},
                                     {0, nullptr}};
    config.startupOptions = options;
    // TOV_SIM_HELLO_LATE_MS: a service slow to answer each process's first hello.
    if (const char* late = std::getenv("TOV_SIM_HELLO_LATE_MS")) {
        config.firstHelloLateMs = uint32_t(std::strtoul(late, nullptr, 10));
    }
    // TOV_SIM_LET_GO_LATE_MS: a reaper slow to remove the channels of a process that said goodbye.
    if (const char* late = std::getenv("TOV_SIM_LET_GO_LATE_MS")) {
        config.letGoLateMs = uint32_t(std::strtoul(late, nullptr, 10));
    }
    // TOV_SIM_CONTRACT_ONLY=1: a service that does only what the channels' contract fixes.
    if (const char* contract = std::getenv("TOV_SIM_CONTRACT_ONLY")) config.contractOnly = std::strcmp(contract, "1") == 0;
    // TOV_SIM_DIE_AT_READY_DRAFT=1: killed between writing its ready file's draft and linking it.
    if (const char* die = std::getenv("TOV_SIM_DIE_AT_READY_DRAFT")) config.dieAtReadyDraft = std::strcmp(die, "1") == 0;
    // TOV_SIM_REQUEST_OPEN="on-event" or "plain" (TOV_SIM_REOPEN_PAUSE_MS before it opens it again):
    // how a service that does not keep its request FIFO open reads it.
    if (const char* open = std::getenv("TOV_SIM_REQUEST_OPEN")) {
        if (std::strcmp(open, "on-event") == 0) config.requestOpen = sim::service::StackServiceConfig::RequestOpen::OnEvent;
        if (std::strcmp(open, "plain") == 0) config.requestOpen = sim::service::StackServiceConfig::RequestOpen::Plain;
    }
    if (const char* pause = std::getenv("TOV_SIM_REOPEN_PAUSE_MS")) config.reopenPauseMs = uint32_t(std::strtoul(pause, nullptr, 10));
    // TOV_SIM_READY_TEXT: what a service that keeps only the contract writes into its ready file.
    if (const char* text = std::getenv("TOV_SIM_READY_TEXT")) config.readyText = text;
    // TOV_SIM_EVERYONE=1: its objects made with the modes the contract gives them, for every user.
    if (const char* everyone = std::getenv("TOV_SIM_EVERYONE")) config.everyone = std::strcmp(everyone, "1") == 0;
    // TOV_SIM_CHILD_HOLDS_FIFO=1: a child named as the service holds the request FIFO across a restart.
    if (const char* child = std::getenv("TOV_SIM_CHILD_HOLDS_FIFO")) config.childHoldsFifo = std::strcmp(child, "1") == 0;
    // TOV_SIM_CHILD_ENDS_WHEN=<file>: that child ends once the file is there.
    if (const char* ends = std::getenv("TOV_SIM_CHILD_ENDS_WHEN")) config.childEndsWhen = ends;
    // TOV_SIM_ATTACHER_UNTIL=<file>: until the file is there, a child attaches each process's output
    // segment before hello's answer, and ends once the file is there.
    if (const char* until = std::getenv("TOV_SIM_ATTACHER_UNTIL")) config.attacherUntil = until;
    // TOV_SIM_OUTPUT_MAKER=ended|other-name|holds-nothing: a child makes each process's output segment.
    if (const char* maker = std::getenv("TOV_SIM_OUTPUT_MAKER")) {
        using OutputMaker = sim::service::StackServiceConfig::OutputMaker;
        if (std::strcmp(maker, "ended") == 0) config.outputMaker = OutputMaker::Ended;
        if (std::strcmp(maker, "other-name") == 0) config.outputMaker = OutputMaker::OtherName;
        if (std::strcmp(maker, "holds-nothing") == 0) config.outputMaker = OutputMaker::HoldsNothing;
    }
    // TOV_SIM_UNMAPPED=1: each process's channels made (or attached) without their segments mapped.
    if (const char* unmapped = std::getenv("TOV_SIM_UNMAPPED")) {
        sim::service::setChannelsMapped(std::strcmp(unmapped, "1") != 0);
    }
    // TOV_SIM_RENEWS_WRITER_AT_HELLO=1: a known process's output writer closed once it reads again, at its hello.
    if (const char* renews = std::getenv("TOV_SIM_RENEWS_WRITER_AT_HELLO")) {
        config.renewsWriterAtHello = std::strcmp(renews, "1") == 0;
    }
    // TOV_SIM_KEEP_READY_FILE=1: the ready file of its last start (or its supervisor's) kept, not written anew.
    if (const char* keep = std::getenv("TOV_SIM_KEEP_READY_FILE")) config.keepsReadyFile = std::strcmp(keep, "1") == 0;
    // TOV_SIM_CLOSE_REQUESTS="<file> [<ms>]": its request FIFO closed once the file is there, for so long
    // or while it is there.
    if (const char* close = std::getenv("TOV_SIM_CLOSE_REQUESTS")) {
        const std::string words = close;
        const size_t space = words.find(' ');
        config.closeRequestsWhen = words.substr(0, space);
        if (space != std::string::npos) config.closedMs = uint32_t(std::strtoul(words.c_str() + space, nullptr, 10));
    }
    // TOV_SIM_STOPPED_WHILE=<file>: its state word says stopped while the file is there.
    if (const char* stopped = std::getenv("TOV_SIM_STOPPED_WHILE")) config.stoppedWhile = stopped;
    // TOV_SIM_KEEP_OBJECTS=1: its request channel and state word kept at a clean stop, its word saying
    // stopped until it serves.
    if (const char* keep = std::getenv("TOV_SIM_KEEP_OBJECTS")) config.keepsObjects = std::strcmp(keep, "1") == 0;
    // TOV_SIM_SERVES_WHEN=<file>: once its stack is up, it serves only once the file is there.
    if (const char* serves = std::getenv("TOV_SIM_SERVES_WHEN")) config.servesWhen = serves;
    // TOV_SIM_NOT_DUMPABLE=1: its descriptors hidden from a process without the right to trace it.
    if (const char* hidden = std::getenv("TOV_SIM_NOT_DUMPABLE"); hidden != nullptr && std::strcmp(hidden, "1") == 0) {
        prctl(PR_SET_DUMPABLE, 0);
    }
    // TOV_SIM_HOLD_CALL="<function id> <file>": a call that no cancel ends, held while the file is there.
    if (const char* held = std::getenv("TOV_SIM_HOLD_CALL")) {
        char* file = nullptr;
        config.heldFunction = uint8_t(std::strtoul(held, &file, 10));
        while (file != nullptr && *file == ' ') ++file;
        config.holdFile = file != nullptr ? file : "";
    }
    // TOV_SIM_CALLS_MEET="<function id> <count>": calls of that id run together, once so many have come.
    if (const char* meet = std::getenv("TOV_SIM_CALLS_MEET")) {
        char* count = nullptr;
        config.meetFunction = uint8_t(std::strtoul(meet, &count, 10));
        const unsigned long calls = count != nullptr ? std::strtoul(count, nullptr, 10) : 0;
        if (calls > 0) config.meetCount = uint32_t(calls);
    }
    // Before anything of a running service's is touched: a second service made its channel, ready
    // file and state word anew under the first, which then served nobody, and removed them when it
    // stopped.
    const std::string names = "pipes in " + config.pipeDirectory + " and key files " + config.keyFilePrefix + "*";
    std::vector<std::unique_ptr<Claim>> claims;
    for (const std::string& path : {config.keyFilePrefix + "ServiceLock", config.pipeDirectory + "tcsFPService.lock"}) {
        auto claim = std::make_unique<Claim>(path);
        std::string holder;
        const Claim::Outcome outcome = claim->take(&holder, names);
        if (outcome == Claim::Outcome::Planted) {
            std::fprintf(stderr, "tcsFPService: not started: %s\n", claim->planted().c_str());
            for (auto& taken : claims) taken->remove();
            return 1;
        }
        if (outcome == Claim::Outcome::Failed) {
            std::fprintf(stderr, "tcsFPService: not started: %s could not be made (%s)\n", path.c_str(),
                         std::strerror(errno));
            for (auto& taken : claims) taken->remove();
            return 1;
        }
        if (outcome == Claim::Outcome::Running) {
            const bool stopping = holder.find(" stopping") != std::string::npos;
            std::fprintf(stderr, "tcsFPService: not started: another service %s %s with %s%s\n",
                         Claim::pidOf(holder).c_str(), stopping ? "still stops" : "runs", names.c_str(),
                         stopping ? "" : "; stop it first");
            // A name claimed already is this process's own: it goes, so nothing of it is left.
            for (auto& taken : claims) taken->remove();
            return 1;
        }
        claims.push_back(std::move(claim));
    }
    // TOV_SIM_START_LATE_MS: a service slow to come up (its stack taking seconds on a loaded machine),
    // whose names are claimed while what a killed one left is still there.
    if (const char* late = std::getenv("TOV_SIM_START_LATE_MS")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoul(late, nullptr, 10)));
    }
    simusb::listDefaultSensor(sensors);
    simusb::watchStateDirectory(sensors);

    auto service = sim::service::StackService::start(config);
    if (service == nullptr) {
        std::fprintf(stderr, "tcsFPService: the stack or the service's channel could not be made (pipes in %s)\n",
                     config.pipeDirectory.c_str());
        simusb::stopWatching();
        for (auto& claim : claims) claim->remove();
        return 1;
    }
    std::printf("tcsFPService: ready (pipes in %s, key files %s*, sensors in %s)\n", config.pipeDirectory.c_str(),
                config.keyFilePrefix.c_str(), sensors.c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    for (auto& claim : claims) claim->mark("stopping");
    service.reset();
    simusb::stopWatching();
    for (auto& claim : claims) claim->remove();
    std::printf("tcsFPService: stopped\n");
    return 0;
}
