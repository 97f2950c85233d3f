// The stand-in service as a program of its own, for trying the client library across processes:
// tovservice [pipe directory, default /tmp/ [key-file prefix, default /tmp/tcsSemKey_ [seed percent]]];
// with a seed and a percentage it announces a sensor to every client and misbehaves at random (that
// share of its replies and of its requests' events go wrong). Ends on SIGINT or SIGTERM.

#include "sim/service/service_standin.h"

#include "platform/test_seams.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocked before the service's thread starts, so only the wait below takes them.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    if (argc > 2) palTestSetIpcKeyPrefix(argv[2]);
    sim::service::Config config;
    config.pipeDirectory = argc > 1 ? argv[1] : "/tmp/";
    config.keyFilePrefix = argc > 2 ? argv[2] : "/tmp/tcsSemKey_";
    const bool misbehaving = argc > 4;
    if (misbehaving) {
        config.announceSensor = "USB-VID_138A-PID_0011-STANDIN";
        config.announceSwipe = true;
    }
    auto service = sim::service::ServiceStandIn::start(config);
    if (service == nullptr) {
        std::fprintf(stderr, "the service's channel could not be made in %s\n", config.pipeDirectory.c_str());
        return 1;
    }
    if (misbehaving) {
        const auto percent = uint32_t(std::strtoul(argv[4], nullptr, 10));
        service->misbehave(uint32_t(std::strtoul(argv[3], nullptr, 10)), percent, percent);
    }
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
