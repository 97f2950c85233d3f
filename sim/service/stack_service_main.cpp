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
#include "sim/service/stack_service.h"

#include "platform/test_seams.h"
#include "platform/usb_ids.h"
#include "sim/usb/outside.h"
#include "tools/sensor/cli/sensor_tool.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    simusb::listDefaultSensor(sensors);
    simusb::watchStateDirectory(sensors);

    auto service = sim::service::StackService::start(config);
    if (service == nullptr) {
        std::fprintf(stderr, "tcsFPService: the stack or the service's channel could not be made (pipes in %s)\n",
                     config.pipeDirectory.c_str());
        simusb::stopWatching();
        return 1;
    }
    std::printf("tcsFPService: ready (pipes in %s, key files %s*, sensors in %s)\n", config.pipeDirectory.c_str(),
                config.keyFilePrefix.c_str(), sensors.c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    service.reset();
    simusb::stopWatching();
    std::printf("tcsFPService: stopped\n");
    return 0;
}
