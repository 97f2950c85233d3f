// A stand-in service per test, in a directory of the test process's own (pipes and key files).
#pragma once

#include "apps/shared/client.h"
#include "apps/shared/client_test_seams.h"
#include "apps/shared/detail/client_nodes.h"
#include "platform/clock.h"
#include "platform/test_seams.h"
#include "sim/service/service_standin.h"
#include "tests/hang_limit.h"
#include "tests/platform/descriptors.h"
#include "tests/scratch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tov::client::testing {

inline std::string testDirectory() { return tovtest::scratchRoot() + "/c/"; }

// Bytes of a value as they travel (host order).
template <typename T>
std::vector<uint8_t> bytesOf(const T& value) {
    std::vector<uint8_t> out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

inline void append32(std::vector<uint8_t>& out, uint32_t value) {
    // Sized first, then filled: g++ 12 misreads byte-wise push_back on small vectors.
    const size_t at = out.size();
    out.resize(at + 4);
    for (int i = 0; i < 4; ++i) out[at + size_t(i)] = uint8_t(value >> (8 * i));
}
inline void append64(std::vector<uint8_t>& out, uint64_t value) {
    // Sized first, then filled: g++ 12 misreads byte-wise push_back on small vectors.
    const size_t at = out.size();
    out.resize(at + 8);
    for (int i = 0; i < 8; ++i) out[at + size_t(i)] = uint8_t(value >> (8 * i));
}
inline uint32_t read32(const std::vector<uint8_t>& in, size_t at) {
    uint32_t value;
    std::memcpy(&value, in.data() + at, 4);
    return value;
}
inline uint64_t read64(const std::vector<uint8_t>& in, size_t at) {
    uint64_t value;
    std::memcpy(&value, in.data() + at, 8);
    return value;
}

using tovtest::openDescriptors;

// Bytes waiting in a FIFO, looked at through an opening of the test's own (which, closed, would drop
// this process's lock on the request FIFO: not while this process writes a request).
inline size_t fifoPending(const std::string& path) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return 0;
    int pending = 0;
    if (ioctl(descriptor, FIONREAD, &pending) != 0) pending = 0;
    close(descriptor);
    return size_t(pending);
}

// The name the library looks for the service's process under in these tests: one no other process has
// (of this test process's own, for the processes a test names so). The stand-in runs in the test's
// process, which is not named so; a process of the machine named as the service whose descriptors the
// test cannot follow (another user's, or, from a user namespace of its own, any of its own user's: an
// ordinary user's suite beside the sandboxes' services) may be the service, and while it lives the
// library rightly takes no end for the service's.
inline const char* ownServiceName() {
    static char name[16];
    if (name[0] == 0) std::snprintf(name, sizeof name, "tovSvc%d", int(getpid()));
    return name;
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        tovClientTestSetServiceName(ownServiceName());
        directory_ = testDirectory();
        mkdir(directory_.c_str(), 0777);
        palTestSetIpcKeyPrefix((directory_ + "k_").c_str());
        tovClientTestSetPipeDirectory(directory_.c_str());
        tovClientTestSetWaits(0, 20);
        ASSERT_NO_FATAL_FAILURE(startService());
    }

    // A stand-in service in the test's folder: SetUp starts one, and a test that let it go the next,
    // its settings adjusted as given.
    void startService(const std::function<void(sim::service::Config&)>& adjust = {}) {
        sim::service::Config config;
        config.pipeDirectory = directory_;
        if (adjust) adjust(config);
        service_ = sim::service::ServiceStandIn::start(config);
        ASSERT_NE(service_, nullptr);
    }

    void TearDown() override {
        while (gClientSystem.clientCount > 0) {
            uint64_t client = 0;
            if (!palListIsEmpty(&gClientSystem.clients)) {
                client = PAL_LIST_RECORD(gClientSystem.clients.next, detail::ClientNode, link)->client;
            }
            if (client == 0 || tcsClientDestroy(client) != TCS_RESULT_OK) {
                gClientSystem.clientCount = 1;
                tcsClientDestroy(~0ull);
            }
        }
        service_.reset();
        tovClientTestSetWaits(0, 0);
        tovClientTestSetStallMs(0);
        tovClientTestSetPipeDirectory(nullptr);
        palTestSetIpcKeyPrefix(nullptr);
        rmdir(directory_.c_str());
        tovClientTestSetServiceName(nullptr);
    }

    // Requests of one function the service has seen, in order.
    std::vector<sim::service::Request> requestsOf(uint8_t function) {
        std::vector<sim::service::Request> out;
        for (auto& request : service_->requests()) {
            if (request.function == function) out.push_back(request);
        }
        return out;
    }

    // Runs call on a thread of its own; true when it returned within the hang limit. A call left waiting
    // is let go by stopping the service, which stays stopped: the tear-down then does not wait on it
    // either.
    bool returnsInTime(const std::function<void()>& call) {
        std::atomic<bool> done{false};
        std::thread caller([&] {
            call();
            done = true;
        });
        for (int i = 0; i < tovtest::kHangMs / 10 && !done; ++i) palSleep(10);
        const bool inTime = done;
        if (!inTime) service_->setState(TOV_SERVICE_STATE_STOPPED);
        caller.join();
        return inTime;
    }

    TcsHandle createClient() {
        TcsHandle client = 0;
        EXPECT_EQ(tcsClientCreate(&client), TCS_RESULT_OK);
        EXPECT_NE(client, 0u);
        return client;
    }

    std::string directory_;
    std::unique_ptr<sim::service::ServiceStandIn> service_;
};

}  // namespace tov::client::testing
