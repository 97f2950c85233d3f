// The stand-in's writes on a client's FIFOs: how long they wait for the client's reading side, and
// what a write nobody can read counts as.

#include "sim/service/service_standin.h"
#include "sim/service/service_wire.h"

#include "apps/shared/client.h"
#include "apps/shared/client_test_seams.h"
#include "platform/clock.h"
#include "platform/test_seams.h"
#include "tests/hang_limit.h"
#include "tests/scratch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

class TempFolder {
public:
    TempFolder() {
        const std::string made = tovtest::scratchFolder("wire");
        path_ = made.empty() ? made : made + "/";
    }
    ~TempFolder() {
        if (path_.empty()) return;
        const std::string command = "rm -rf '" + path_ + "'";
        if (std::system(command.c_str()) != 0) rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A reader that comes later than the 200 looks the writer used to give it still gets the bytes; a
// writer told to stop looking gives up without one. Counted in looks, not time.
TEST(ServiceWire, OpenWriterLooksForTheReaderAsLongAsItIsToldTo) {
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string fifo = folder.path() + "CH_EVENT1";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    int looks = 0;
    EXPECT_EQ(sim::service::openWriter(fifo, [&looks] { return ++looks < 5; }), -1);
    EXPECT_EQ(looks, 5);

    int reader = -1;
    looks = 0;
    const int writer = sim::service::openWriter(fifo, [&] {
        if (++looks == 250) reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return true;
    });
    ASSERT_GE(writer, 0);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(looks, 250);
    const std::vector<uint8_t> bytes{1, 2, 3, 4};
    ASSERT_TRUE(sim::service::writeAll(writer, bytes.data(), bytes.size()));
    std::vector<uint8_t> got(8);
    EXPECT_EQ(read(reader, got.data(), got.size()), ssize_t(bytes.size()));
    got.resize(bytes.size());
    EXPECT_EQ(got, bytes);
    close(writer);
    close(reader);
}

// A process that is gone never opens its reply FIFO: the stand-in gives its reply up, counts it as
// lost (a writer never opened counted as nothing, and a stall report showed no loss), and goes on
// answering the processes that are there.
TEST(ServiceWire, AReplyToAProcessThatIsGoneIsCountedLostAndTheServiceGoesOn) {
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    palTestSetIpcKeyPrefix((folder.path() + "k_").c_str());
    tovClientTestSetPipeDirectory(folder.path().c_str());
    sim::service::Config config;
    config.pipeDirectory = folder.path();
    config.keyFilePrefix = folder.path() + "k_";
    auto service = sim::service::ServiceStandIn::start(config);
    ASSERT_NE(service, nullptr);

    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    // Its hello, as the library writes it: process, thread, function 15, no payload.
    uint8_t hello[64] = {};
    const uint32_t process = uint32_t(gone);
    std::memcpy(hello, &process, 4);
    hello[8] = 15;
    const int request = open((folder.path() + "CH_REQUEST").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(request, 0);
    ASSERT_TRUE(sim::service::writeAll(request, hello, sizeof(hello)));
    close(request);
    // Given up at the first look that finds the process gone; the bound only keeps a failure short.
    for (int looks = 0; looks < tovtest::kHangMs / 10 && service->repliesLost() == 0; ++looks) palSleep(10);
    EXPECT_EQ(service->repliesLost(), 1u);

    TcsHandle client = 0;
    EXPECT_EQ(tcsClientCreate(&client), TCS_RESULT_OK);
    EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
    service.reset();
    tovClientTestSetPipeDirectory(nullptr);
    palTestSetIpcKeyPrefix(nullptr);
}

}  // namespace
