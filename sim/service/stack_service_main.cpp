// tcsFPService: the stand-in service process over the real stack and the virtual sensor.
//
//   tcsFPService [pipe folder [key-file prefix [sensor folder]]]
//
// Defaults: "/tmp/", "/tmp/tcsSemKey_", "/tmp/tov-sim-usb". With TOV_SIM_HELLO_LATE_MS set, the first
// hello of each client process is answered that many ms late (its channels made then). The sensor folder is the virtual
// sensor's state folder: its file "sensors" lists the sensors on the bus (followed while the
// service runs), "<serial>.swipe" swipes a synthetic finger (sim/usb/README.md), and the stack's
// settings file "TovanticPersistentData" is kept there too. Ends on SIGINT or SIGTERM, removing the
// ready file, the channels and the System V objects it made.
//
// One service at a time uses a pipe folder and a key-file prefix: a second one refuses to start, and
// one started while the previous one stops waits until that one has removed what it made.
#include "sim/service/stack_service.h"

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
#include <fstream>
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

// The service's claim on a name it uses: a lock file held for the process's life, whose text says
// which process holds it and whether it still runs or is stopping.
class Claim {
public:
    explicit Claim(std::string path) : path_(std::move(path)) {}
    ~Claim() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    enum class Outcome { Taken, Running, Failed };

    // Taken, or Running with the holder's text. A holder that is stopping is waited for.
    Outcome take(std::string* holder, const std::string& names) {
        const auto until = std::chrono::steady_clock::now() + kStoppingWait;
        bool told = false;
        for (;;) {
            const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) return Outcome::Failed;
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                // The file may have been removed by the holder that just ended: a lock on it keeps
                // nobody else out, so the name is taken anew.
                struct stat held {}, named {};
                if (fstat(fd, &held) == 0 && stat(path_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
                    held.st_dev == named.st_dev) {
                    descriptor_ = fd;
                    mark("running");
                    return Outcome::Taken;
                }
                ::close(fd);
                continue;
            }
            *holder = readAll(fd);
            ::close(fd);
            if (holder->find(" stopping") == std::string::npos) return Outcome::Running;
            if (!told) {
                std::printf("tcsFPService: the service %s with %s is stopping; waiting for it to end\n",
                            pidOf(*holder).c_str(), names.c_str());
                std::fflush(stdout);
                told = true;
            }
            if (std::chrono::steady_clock::now() > until) return Outcome::Running;
            std::this_thread::sleep_for(kStoppingPoll);
        }
    }

    // The holder's state in the file: "<pid> running" or "<pid> stopping".
    void mark(const char* state) {
        if (descriptor_ < 0) return;
        const std::string text = std::to_string(getpid()) + " " + state + "\n";
        if (ftruncate(descriptor_, 0) != 0) return;
        if (pwrite(descriptor_, text.data(), text.size(), 0) != ssize_t(text.size())) return;
    }

    // Removed while still held, so that the next service's claim finds it gone rather than taking
    // a lock on a file nobody else will open.
    void remove() {
        if (descriptor_ >= 0) unlink(path_.c_str());
    }

    static std::string pidOf(const std::string& holder) {
        const std::string pid = holder.substr(0, holder.find(' '));
        return pid.empty() ? std::string("(pid unknown)") : "(pid " + pid + ")";
    }

private:
    static std::string readAll(int fd) {
        char buffer[64] = {};
        const ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
        return n > 0 ? std::string(buffer, size_t(n)) : std::string();
    }

    std::string path_;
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
    // Before anything of a running service's is touched: a second service made its channel, ready
    // file and state word anew under the first, which then served nobody, and removed them when it
    // stopped.
    const std::string names = "pipes in " + config.pipeDirectory + " and key files " + config.keyFilePrefix + "*";
    std::vector<std::unique_ptr<Claim>> claims;
    for (const std::string& path : {config.keyFilePrefix + "ServiceLock", config.pipeDirectory + "tcsFPService.lock"}) {
        auto claim = std::make_unique<Claim>(path);
        std::string holder;
        const Claim::Outcome outcome = claim->take(&holder, names);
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
