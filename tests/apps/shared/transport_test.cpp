// Transfer call, set-up and tear-down against the stand-in service.

#include "tests/apps/shared/fixture.h"
#include "tests/hang_limit.h"

#include "apps/shared/calls.h"
#include "platform/clock.h"
#include "platform/memory.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>

namespace tov::client::testing {
namespace {

TEST_F(ServiceTest, FirstCreateSaysHelloOnceAndLastDestroySaysGoodbye) {
    TcsHandle first = createClient();
    TcsHandle second = createClient();
    EXPECT_NE(first, second);
    EXPECT_EQ(service_->helloCount(), 1u);
    EXPECT_EQ(gClientSystem.clientCount, 2u);
    EXPECT_EQ(tcsClientDestroy(first), TCS_RESULT_OK);
    EXPECT_EQ(service_->goodbyeCount(), 0u);
    EXPECT_EQ(tcsClientDestroy(second), TCS_RESULT_OK);
    EXPECT_EQ(service_->goodbyeCount(), 1u);
    EXPECT_EQ(gClientSystem.clientCount, 0u);
    EXPECT_EQ(gClientSystem.listener, 0u);
    EXPECT_EQ(gClientSystem.request.event, nullptr);
    // A later create sets the transport up anew.
    TcsHandle third = createClient();
    EXPECT_EQ(service_->helloCount(), 2u);
    EXPECT_EQ(tcsClientDestroy(third), TCS_RESULT_OK);
}

}  // namespace
}  // namespace tov::client::testing

namespace tov::client::testing {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes resultWord(uint32_t result, size_t size = 4) {
    Bytes out(size, 0);
    std::memcpy(out.data(), &result, 4);
    return out;
}

double msSince(uint32_t start) { return double(palGetTickCount() - start); }

// What each device set-up and tear-down of the framework does: a tear-down closes all that the
// set-up opened, the shared request channel and state word included, so cycles leave nothing open.
TEST_F(ServiceTest, SetUpAndTearDownCyclesLeaveNoDescriptorsOpen) {
    // The stand-in closes its side of a process's channels after answering goodbye: counted once it has.
    auto settled = [&] {
        for (int i = 0; i < tovtest::kHangMs / 10 && service_->processCount() != 0; ++i) palSleep(10);
        return openDescriptors();
    };
    EXPECT_EQ(tcsClientDestroy(createClient()), TCS_RESULT_OK);  // whatever opens once per process
    const size_t before = settled();
    for (int cycle = 0; cycle < 100; ++cycle) {
        TcsHandle client = 0;
        ASSERT_EQ(tcsClientCreate(&client), TCS_RESULT_OK) << "cycle " << cycle;
        ASSERT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
    }
    EXPECT_EQ(settled(), before);
    EXPECT_EQ(service_->helloCount(), 101u);
}

// A framework's process may start programs: none of them inherits the transport's FIFOs (a child
// holding the request FIFO or a process's event FIFO open keeps its peer from ever seeing it close).
TEST_F(ServiceTest, TheTransportsDescriptorsAreClosedOnExec) {
    // The descriptors open on files of the test's directory, by target.
    auto descriptors = [&] {
        std::vector<std::pair<int, std::string>> found;
        if (DIR* folder = opendir("/proc/self/fd")) {
            while (dirent* entry = readdir(folder)) {
                char target[256] = {};
                const std::string link = std::string("/proc/self/fd/") + entry->d_name;
                if (entry->d_name[0] == '.' || readlink(link.c_str(), target, sizeof(target) - 1) <= 0) continue;
                if (std::string(target).rfind(directory_, 0) == 0) found.emplace_back(std::atoi(entry->d_name), target);
            }
            closedir(folder);
        }
        return found;
    };
    TcsHandle client = createClient();
    uint32_t value = 0;
    tcsGetParam(client, 15, &value);  // request and reply FIFOs opened
    // The listener opens the event FIFO on its first read.
    const std::string events = directory_ + "CH_EVENT" + std::to_string(getpid());
    auto eventsOpen = [&] {
        for (const auto& [descriptor, target] : descriptors()) {
            if (target == events) return true;
        }
        return false;
    };
    for (int i = 0; i < tovtest::kHangMs / 10 && !eventsOpen(); ++i) palSleep(10);
    EXPECT_TRUE(eventsOpen());
    const auto found = descriptors();
    // Request, reply and event FIFOs, with the stand-in's ends of them.
    EXPECT_GE(found.size(), 3u);
    for (const auto& [descriptor, target] : found) EXPECT_NE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0) << target;
    EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
}

// Client processes share the one request FIFO. Requests longer than its atomic write (4096 bytes)
// from two processes at once must reach the service whole, each after the other, never written into
// each other (the service then read neither, and both callers waited for ever).
TEST_F(ServiceTest, LongRequestsOfTwoProcessesReachTheServiceWhole) {
    constexpr int kCount = 20;
    constexpr uint32_t kImage = 262144;
    std::vector<pid_t> writers;
    for (int marker : {1, 2}) {
        pid_t child = fork();
        if (child == 0) {
            const std::string prefix = directory_ + "k_";
            execl(TOV_REQUEST_WRITER, TOV_REQUEST_WRITER, directory_.c_str(), prefix.c_str(),
                  std::to_string(marker).c_str(), std::to_string(kCount).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(child, 0);
        writers.push_back(child);
    }
    // Both set up (their hellos answered), they start writing together.
    for (int i = 0; i < tovtest::kHangMs / 10 && service_->helloCount() < 2; ++i) palSleep(10);
    EXPECT_EQ(service_->helloCount(), 2u);
    const std::string go = directory_ + "go";
    std::ofstream(go) << "go";
    const uint32_t start = palGetTickCount();
    for (pid_t child : writers) {
        int status = -1;
        pid_t ended = 0;
        while ((ended = waitpid(child, &status, WNOHANG)) == 0 && palGetTickCount() - start < tovtest::kHangMs) {
            palSleep(10);
        }
        if (ended == 0) {
            std::string taken;  // function@process of every request the service took
            for (const auto& r : service_->requests()) {
                taken += std::to_string(r.function) + "@" + std::to_string(r.process) + " ";
            }
            ADD_FAILURE() << "writer " << child << " still waits after 20 s; the service took " << taken;
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            service_->setState(TOV_SERVICE_STATE_STOPPED);  // the tear-down finds it stopped, not out of step
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    unlink(go.c_str());
    auto sent = requestsOf(TOV_FN_EFI_PROGRAM);
    ASSERT_EQ(sent.size(), size_t(2 * kCount));
    for (const auto& request : sent) {
        ASSERT_EQ(request.payload.size(), 16u + kImage);
        const uint64_t marker = read64(request.payload, 0);
        const uint32_t index = read32(request.payload, 8);
        ASSERT_TRUE(marker == 1 || marker == 2) << marker;
        EXPECT_EQ(read32(request.payload, 12), kImage);
        bool whole = true;
        for (size_t at = 0; at < kImage; ++at) whole &= request.payload[16 + at] == uint8_t(marker + index + at);
        EXPECT_TRUE(whole) << "request " << index << " of writer " << marker;
    }
}

// The listener looks every half second whether the service still reads the request FIFO while no
// event came; a look that opened and closed a descriptor of the FIFO dropped the lock of a request
// this process was writing, and another process's request could go into its middle.
TEST_F(ServiceTest, TheListenersLookAtTheServiceLeavesTheLockOfARequestBeingWritten) {
    TcsHandle client = createClient();
    const std::string requests = directory_ + "CH_REQUEST";
    // The service stops reading at another process's request (this process's calls wait for each
    // other); this process's long request after it stays in its write, locked.
    service_->stallAt(TOV_FN_EFI_PROGRAM);
    const std::string go = directory_ + "go";
    std::ofstream(go) << "go";
    const pid_t first = fork();
    if (first == 0) {
        const std::string prefix = directory_ + "k_";
        execl(TOV_REQUEST_WRITER, TOV_REQUEST_WRITER, directory_.c_str(), prefix.c_str(), "1", "1",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(first, 0);
    const bool stalled = service_->waitForStall(tovtest::kHangMs);
    std::vector<uint8_t> image(262144, 0x5A);
    std::atomic<TcsResult> programmed{0xFFFFFFFFu};
    std::thread writer([&] { programmed = tcsSensorProgramEFIImage(client, image.data(), uint32_t(image.size()), 0); });
    auto release = [&] {
        service_->resumeStalled();
        writer.join();
        // A request written into the middle of another puts the service out of step: the other
        // process then waits for ever for the answer to its goodbye.
        int status = -1;
        const uint32_t start = palGetTickCount();
        pid_t ended = 0;
        while ((ended = waitpid(first, &status, WNOHANG)) == 0 && palGetTickCount() - start < tovtest::kHangMs) {
            palSleep(10);
        }
        if (ended == 0) {
            kill(first, SIGKILL);
            waitpid(first, &status, 0);
            service_->setState(TOV_SERVICE_STATE_STOPPED);  // the tear-down finds it stopped, not out of step
        }
        unlink(go.c_str());
        return ended != 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    if (!stalled) {
        release();
        FAIL() << "the other process's request never came";
    }
    // Looked at from another process: a descriptor of the FIFO closed in this one drops the lock too.
    auto inOtherProcess = [&](auto&& look) {
        const pid_t other = fork();
        if (other == 0) {
            const int descriptor = open(requests.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            _exit(descriptor >= 0 && look(descriptor) ? 0 : 1);
        }
        int status = -1;
        waitpid(other, &status, 0);
        return other > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    auto full = [](int descriptor) {
        int pending = 0;
        return ioctl(descriptor, FIONREAD, &pending) == 0 && pending == 65536;
    };
    auto locked = [](int descriptor) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        return fcntl(descriptor, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    };
    for (int i = 0; i < tovtest::kHangMs / 10 && !inOtherProcess(full); ++i) palSleep(10);
    EXPECT_TRUE(inOtherProcess(full)) << "the long request fills the FIFO";
    EXPECT_TRUE(inOtherProcess(locked));
    // Several of the listener's looks: nothing has been written to this process's event FIFO.
    palSleep(2000);
    EXPECT_TRUE(inOtherProcess(locked)) << "the lock was free to another process";
    EXPECT_TRUE(release()) << "the other process's requests were not all answered";
    EXPECT_EQ(programmed.load(), TCS_RESULT_OK);
    EXPECT_EQ(requestsOf(TOV_FN_EFI_PROGRAM).size(), 2u);
}

// A client process killed in the middle of writing a long request leaves it cut in the request FIFO:
// the request another process writes next is served, never read as the rest of the cut one, and the
// service goes on. The cut is made certain: the stand-in stops reading (at this process's call) while
// the first process's request of 256 KiB fills the FIFO, and that process is killed there, with what it
// wrote still in the FIFO, or once the stand-in has read all of it and waits for the rest. (The next
// process's hello and requests were read as the rest of the cut request: its create waited out its
// limit, or a call without one waited for ever.)
TEST_F(ServiceTest, ARequestCutByItsWritersDeathDoesNotTakeTheNextProcesssRequest) {
    const std::string requests = directory_ + "CH_REQUEST";
    const std::string prefix = directory_ + "k_";
    const std::string go = directory_ + "go";
    auto writer = [&](const char* marker, const char* count) {
        const pid_t child = fork();
        if (child == 0) {
            execl(TOV_REQUEST_WRITER, TOV_REQUEST_WRITER, directory_.c_str(), prefix.c_str(), marker, count,
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        return child;
    };
    // The exit status, or -1 (the process killed) when it did not end within the limit.
    auto finished = [](pid_t child, uint32_t limitMs) {
        int status = -1;
        const uint32_t start = palGetTickCount();
        pid_t ended = 0;
        while ((ended = waitpid(child, &status, WNOHANG)) == 0 && palGetTickCount() - start < limitMs) palSleep(10);
        if (ended == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    for (const bool readToTheCut : {false, true}) {
        SCOPED_TRACE(readToTheCut ? "read to the cut before the kill" : "killed with its bytes in the FIFO");
        service_->clearRequests();
        const uint64_t cutBefore = service_->requestsCut();
        TcsHandle client = createClient();
        // The first process sets up, and waits for the word to write.
        unlink(go.c_str());
        const pid_t killed = writer("1", "1");
        ASSERT_GT(killed, 0);
        for (int i = 0; i < tovtest::kHangMs / 10 && requestsOf(TOV_FN_CLIENT_CREATE).size() < 2; ++i) palSleep(10);
        ASSERT_EQ(requestsOf(TOV_FN_CLIENT_CREATE).size(), 2u);
        // The stand-in stops reading at this process's call.
        service_->stallAt(TOV_FN_GET_PARAM);
        std::atomic<TcsResult> asked{0xFFFFFFFFu};
        std::thread asking([&] {
            uint32_t value = 0;
            asked = tcsGetParam(client, 1, &value);
        });
        const bool stalled = service_->waitForStall(tovtest::kHangMs);
        std::ofstream(go) << "go";
        for (int i = 0; stalled && i < tovtest::kHangMs / 10 && fifoPending(requests) < 65536; ++i) palSleep(10);
        const bool full = fifoPending(requests) >= 65536;
        if (readToTheCut) {
            kill(killed, SIGSTOP);
            service_->resumeStalled();
            for (int i = 0; i < tovtest::kHangMs / 10 && fifoPending(requests) != 0; ++i) palSleep(10);
        }
        kill(killed, SIGKILL);
        waitpid(killed, nullptr, 0);
        // The next process: its hello and two long requests come behind the cut one.
        const pid_t next = writer("2", "2");
        if (!readToTheCut) {
            palSleep(200);
            service_->resumeStalled();
        }
        const int nextEnded = next > 0 ? finished(next, tovtest::kHangMs) : -1;
        asking.join();
        if (nextEnded != 0) service_->setState(TOV_SERVICE_STATE_STOPPED);  // the tear-down waits on nothing
        ASSERT_TRUE(stalled);
        ASSERT_TRUE(full) << "the first process's request never filled the FIFO";
        EXPECT_EQ(nextEnded, 0) << "the next process's requests were not all answered";
        EXPECT_EQ(asked.load(), TCS_RESULT_OK);
        EXPECT_EQ(service_->requestsCut(), cutBefore + 1);
        // Only the next process's requests reached the service, whole.
        const auto programmed = requestsOf(TOV_FN_EFI_PROGRAM);
        EXPECT_EQ(programmed.size(), 2u);
        for (const auto& request : programmed) {
            ASSERT_EQ(request.payload.size(), 16u + 262144u);
            EXPECT_EQ(read64(request.payload, 0), 2u);
            const uint32_t index = read32(request.payload, 8);
            bool whole = true;
            for (size_t at = 0; at < 262144; ++at) whole &= request.payload[16 + at] == uint8_t(2 + index + at);
            EXPECT_TRUE(whole) << "request " << index;
        }
        // And the service goes on: this process's calls and another process's are answered.
        if (nextEnded != 0) return;
        uint32_t value = 0;
        EXPECT_EQ(tcsGetParam(client, 1, &value), TCS_RESULT_OK);
        const pid_t third = writer("3", "1");
        EXPECT_EQ(third > 0 ? finished(third, tovtest::kHangMs) : -1, 0);
        EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
    }
    unlink(go.c_str());
}

// Bytes that cannot start a request (what is left of one cut short) are passed over by the service,
// which answers the next whole request.
TEST_F(ServiceTest, TheServiceFindsTheNextRequestPastBytesThatStartNone) {
    TcsHandle client = createClient();
    PalPipe* raw = nullptr;
    const std::string path = directory_ + "CH_REQUEST";
    ASSERT_EQ(palPipeOpen(path.c_str(), 1, &raw), TCS_RESULT_OK);
    std::vector<uint8_t> garbage(300, 0x6B);
    garbage[8] = 51;  // a function id, with reserved bytes that are not zero behind it
    ASSERT_EQ(palPipeWrite(raw, garbage.data(), uint32_t(garbage.size())), TCS_RESULT_OK);
    palPipeClose(raw);
    TcsResult result = 0xFFFFFFFFu;
    uint32_t value = 9;
    EXPECT_TRUE(returnsInTime([&] { result = tcsGetParam(client, 1, &value); }));
    EXPECT_EQ(result, TCS_RESULT_OK);
}

// A create the service refuses makes no client, and counts as none: the transport goes with it
// when it was the first, and stays for the clients there are otherwise (it stayed for good).
TEST_F(ServiceTest, ARefusedCreateCountsAsNoClient) {
    sim::service::CannedReply refused;
    refused.payload = resultWord(TCS_RESULT_INVALID, 16);
    service_->setReply(TOV_FN_CLIENT_CREATE, refused);
    TcsHandle client = 5;
    EXPECT_EQ(tcsClientCreate(&client), TCS_RESULT_INVALID);
    EXPECT_EQ(client, 0u);
    EXPECT_EQ(gClientSystem.clientCount, 0u);
    EXPECT_EQ(gClientSystem.listener, 0u);
    EXPECT_EQ(service_->goodbyeCount(), 1u);
    service_->clearReply(TOV_FN_CLIENT_CREATE);
    TcsHandle first = createClient();
    service_->setReply(TOV_FN_CLIENT_CREATE, refused);
    EXPECT_EQ(tcsClientCreate(&client), TCS_RESULT_INVALID);
    EXPECT_EQ(gClientSystem.clientCount, 1u);
    // A success that carries no client (cut short) makes none either.
    sim::service::CannedReply noClient;
    noClient.payload = resultWord(0);
    service_->setReply(TOV_FN_CLIENT_CREATE, noClient);
    EXPECT_EQ(tcsClientCreate(&client), TCS_RESULT_SERVICE);
    EXPECT_EQ(client, 0u);
    EXPECT_EQ(gClientSystem.clientCount, 1u);
    service_->clearReply(TOV_FN_CLIENT_CREATE);
    EXPECT_EQ(tcsClientDestroy(first), TCS_RESULT_OK);
    EXPECT_EQ(gClientSystem.clientCount, 0u);
}

TEST_F(ServiceTest, WithoutAServiceTheFirstCreateFailsAndLeavesNoTransport) {
    service_.reset();
    tovClientTestSetWaits(0, 1);
    TcsHandle client = 0x5;
    EXPECT_EQ(tcsClientCreate(&client), TOV_RESULT_CHANNEL_SEGMENT_MISSING);
    EXPECT_EQ(gClientSystem.clientCount, 0u);
    EXPECT_EQ(gClientSystem.listener, 0u);
    EXPECT_EQ(gClientSystem.request.segment, nullptr);
    // A service that appears later is found by the next create.
    sim::service::Config config;
    config.pipeDirectory = directory_;
    service_ = sim::service::ServiceStandIn::start(config);
    ASSERT_NE(service_, nullptr);
    client = createClient();
    EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
}

// A hello the service never answers ends the create with 34 after 30 s on the platform's ticks, not
// sooner, and leaves no transport; a later create whose hello is answered works. So too where the
// service closes the reply FIFO instead of answering: the reader opens once hello went, and a close
// then may be that of a writer the service held from before, which it opens again to answer.
TEST_F(ServiceTest, AHelloNeverAnsweredEndsTheCreateAtItsLimit) {
    sim::service::CannedReply hold;
    hold.hold = true;
    sim::service::CannedReply vanish;
    vanish.vanish = true;
    for (const auto& [what, reply] : {std::pair{"held", hold}, std::pair{"the reply FIFO closed instead", vanish}}) {
        SCOPED_TRACE(what);
        service_->setReply(TOV_FN_HELLO, reply);
        const uint32_t hellos = service_->helloCount();
        palTestSetClock(uint64_t(1) << 40);
        std::atomic<bool> done{false};
        std::atomic<TcsResult> result{0xFFFFFFFFu};
        std::thread creator([&] {
            TcsHandle client = 0;
            palTestCountClockReads(true);
            result = tcsClientCreate(&client);
            palTestCountClockReads(false);
            done = true;
        });
        auto helloCame = [&] {
            for (int waited = 0; waited < tovtest::kHangMs && service_->helloCount() == hellos; waited += 10) {
                palSleep(10);
            }
            return service_->helloCount() > hellos;
        };
        ASSERT_TRUE(reply.hold ? service_->waitForHeld(TOV_FN_HELLO, tovtest::kHangMs) : helloCame());
        // A second of the clock at a time, each once the creator has looked at it twice more; one that
        // never looks (a wait without a limit) is not waited for beyond half a minute.
        const auto since = std::chrono::steady_clock::now();
        auto lookedOrGaveUp = [&](uint64_t reads) {
            return done || palTestClockReadsCounted() >= reads ||
                   std::chrono::steady_clock::now() - since > std::chrono::seconds(30);
        };
        auto moveClock = [&](uint32_t ms) {
            for (uint32_t moved = 0; moved < ms && !done; moved += 1000) {
                const uint64_t reads = palTestClockReadsCounted() + 2;
                while (!lookedOrGaveUp(reads)) palSleep(1);
                palTestAdvanceClock(1000);
            }
        };
        moveClock(29000);
        EXPECT_FALSE(done) << "the create gave up before its limit";
        moveClock(2000);
        // Past the limit: it ends at its next looks at the clock, or it would wait for ever.
        const uint64_t reads = palTestClockReadsCounted() + 10;
        while (!lookedOrGaveUp(reads)) palSleep(1);
        const bool ended = done;
        if (!ended && reply.hold) service_->releaseHeld(TOV_FN_HELLO, 0);
        if (!ended && !reply.hold) service_->clearReply(TOV_FN_HELLO);
        creator.join();
        palTestUseRealClock();
        ASSERT_TRUE(ended) << "the create still waited for the hello's answer past its limit";
        EXPECT_EQ(result.load(), TCS_RESULT_TIMEOUT);
        EXPECT_EQ(gClientSystem.clientCount, 0u);
        EXPECT_EQ(gClientSystem.listener, 0u);
        service_->clearReply(TOV_FN_HELLO);
        const TcsHandle client = createClient();
        EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
    }
}

// A set-up that fails after hello was answered leaves the process's FIFOs where they are, and a
// service may make them anew at the next hello: the process, which opened the old output FIFO by its
// name for that hello's answer, finds the answer on the new one, whether the old one ends or stays
// silent. (It waited on the old one: 209 at its end, or 34 after 30 s.)
TEST_F(ServiceTest, AHelloWhoseOutputFifoTheServiceMakesAnewUnderItIsAnswered) {
    using Anew = sim::service::Config::OutputAnew;
    for (const Anew anew : {Anew::OldEnds, Anew::OldSilent}) {
        SCOPED_TRACE(anew == Anew::OldEnds ? "the old FIFO ends" : "the old FIFO stays silent");
        service_.reset();
        ASSERT_NO_FATAL_FAILURE(
            startService([&](sim::service::Config& config) { config.helloMakesOutputAnew = anew; }));
        sim::service::CannedReply overlong;
        overlong.payload = resultWord(0, 12);
        service_->setReply(TOV_FN_HELLO, overlong);
        TcsHandle client = 0;
        EXPECT_NE(tcsClientCreate(&client), TCS_RESULT_OK);
        ASSERT_EQ(access((directory_ + "CH_OUTPUT" + std::to_string(getpid())).c_str(), F_OK), 0);
        service_->clearReply(TOV_FN_HELLO);
        ASSERT_EQ(tcsClientCreate(&client), TCS_RESULT_OK);
        EXPECT_EQ(service_->helloCount(), 2u);
        // The transport reads the new FIFO from now on.
        EXPECT_EQ(tcsSetParam(client, 13, 1), TCS_RESULT_OK);
        EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
    }
}

TEST_F(ServiceTest, NullArgumentsOfTheTransferCall) {
    uint32_t reply = 0;
    EXPECT_EQ(tcsFPClientTransferCall(nullptr, 51, nullptr, 0, &reply, 4, 0, 1), TCS_RESULT_INVALID);
    EXPECT_EQ(tcsFPClientTransferCallInternal(nullptr, 51, nullptr, 0, &reply, 4, 0, 1), TCS_RESULT_NULL_POINTER);
    void* allocated = nullptr;
    uint32_t capacity = 0;
    EXPECT_EQ(tcsFPClientTransferCallInternalEx(nullptr, 51, nullptr, 0, &allocated, &capacity, 0, 1),
              TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(allocated, nullptr);
    EXPECT_EQ(tcsClientCreate(nullptr), TCS_RESULT_NULL_HANDLE_POINTER);
    EXPECT_EQ(tcsClientDestroy(0), TCS_RESULT_OK);
}

TEST_F(ServiceTest, LimitsOfFunctionIdAndLengths) {
    createClient();
    service_->clearRequests();
    Bytes big(TOV_CHANNEL_PAYLOAD_MAX + 1, 0x42);
    uint32_t reply = 0;
    struct Case {
        uint8_t function;
        uint32_t requestLength;
        uint32_t capacity;
        TcsResult expected;
    };
    for (const Case& c : std::initializer_list<Case>{{108, 0, 4, TCS_RESULT_BAD_PARAM},
                                                      {51, TOV_CHANNEL_PAYLOAD_MAX + 1, 4, TCS_RESULT_BAD_PARAM},
                                                      {51, 16, TOV_CHANNEL_PAYLOAD_MAX + 1, TCS_RESULT_BAD_PARAM}}) {
        EXPECT_EQ(tcsFPClientTransferCall(&gClientSystem, c.function, big.data(), c.requestLength, &reply, c.capacity,
                                          0, 1),
                  c.expected)
            << int(c.function);
    }
    EXPECT_TRUE(service_->requests().empty());

    // The largest request passes whole, though the FIFO carries it in pieces; id 107 is in range.
    EXPECT_EQ(tcsFPClientTransferCall(&gClientSystem, 107, big.data(), TOV_CHANNEL_PAYLOAD_MAX, &reply, 4, 0, 1),
              TCS_RESULT_OK);
    auto sent = requestsOf(107);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, Bytes(big.begin(), big.end() - 1));
}

TEST_F(ServiceTest, LargeRepliesArriveWholeInTheAllocatingForm) {
    createClient();
    sim::service::CannedReply reply;
    reply.payload = resultWord(0, 300000);
    for (size_t i = 4; i < reply.payload.size(); ++i) reply.payload[i] = uint8_t(i * 13);
    service_->setReply(103, reply);
    // The call, and its body as set-up and tear-down call it under the process mutex they hold.
    for (const bool body : {false, true}) {
        SCOPED_TRACE(body ? "the body" : "the call");
        void* buffer = nullptr;
        uint32_t capacity = 0;
        ASSERT_EQ(body ? tcsFPClientTransferCallInternalEx(&gClientSystem, 103, nullptr, 0, &buffer, &capacity, 0, 1)
                       : tcsFPClientTransferCallEx(&gClientSystem, 103, nullptr, 0, &buffer, &capacity, 0, 1),
                  TCS_RESULT_OK);
        ASSERT_EQ(capacity, 300000u);
        EXPECT_EQ(std::memcmp(buffer, reply.payload.data(), capacity), 0);
        palRealFree(buffer);
    }
}

TEST_F(ServiceTest, BadRepliesAreRefusedAndTheStreamStaysInStep) {
    TcsHandle client = createClient();
    struct Case {
        const char* name;
        sim::service::CannedReply reply;
        uint32_t capacity;
        TcsResult expected;
    };
    sim::service::CannedReply shortReply;
    shortReply.payload = {1, 0};
    sim::service::CannedReply longReply;
    longReply.payload = resultWord(0, 64);
    sim::service::CannedReply otherThread;
    otherThread.payload = resultWord(0, 8);
    otherThread.payload[4] = 0x2A;
    otherThread.otherThreadFirst = true;
    // Other bytes for the other thread: taking its reply would show.
    otherThread.otherThreadPayload = resultWord(0, 8);
    otherThread.otherThreadPayload[4] = 0x55;
    for (const Case& c : {Case{"reply without a result word", shortReply, 8, TCS_RESULT_SERVICE},
                          Case{"reply longer than the buffer", longReply, 8, TCS_RESULT_BAD_PARAM},
                          Case{"answer to another thread skipped", otherThread, 8, TCS_RESULT_OK}}) {
        SCOPED_TRACE(c.name);
        service_->setReply(51, c.reply);
        uint8_t buffer[8];
        std::memset(buffer, 0xEE, sizeof(buffer));
        uint64_t request[2] = {client, 1};
        TcsResult result =
            tcsFPClientTransferCall(&gClientSystem, 51, request, sizeof(request), buffer, c.capacity, 0, 1);
        EXPECT_EQ(result, c.expected);
        if (result == TCS_RESULT_OK) EXPECT_EQ(buffer[4], 0x2A);
        else EXPECT_EQ(buffer[0], 0xEE);  // the caller's buffer as it was
        // The next call reads its own reply, not what was left of this one.
        service_->clearReply(51);
        uint32_t value = 9;
        EXPECT_EQ(tcsGetParam(client, 99, &value), TCS_RESULT_OK);
        EXPECT_EQ(value, 0u);
    }
}

TEST_F(ServiceTest, ImpossibleReplyLengthIsRefusedWithoutReadingOn) {
    TcsHandle client = createClient();
    sim::service::CannedReply huge;
    huge.payload = resultWord(0);
    huge.overrideLength = true;
    huge.lengthField = TOV_CHANNEL_PAYLOAD_MAX + 1;
    service_->setReply(51, huge);
    uint32_t value = 0;
    EXPECT_EQ(tcsGetParam(client, 1, &value), TCS_RESULT_BAD_PARAM);
    service_->clearReply(51);
    EXPECT_EQ(tcsGetParam(client, 1, &value), TCS_RESULT_OK);
}

// The service writes each reply whole: one whose length claims more than it carries and then
// pauses is given up with a clear failure rather than waited for without end, and the next call
// reads its own reply.
TEST_F(ServiceTest, AReplyClaimingMoreThanItCarriesIsGivenUp) {
    TcsHandle client = createClient();
    tovClientTestSetStallMs(300);
    sim::service::CannedReply overlong;
    overlong.payload = resultWord(0, 8);
    overlong.overrideLength = true;
    overlong.lengthField = 100;
    service_->setReply(51, overlong);
    TcsResult result = 0;
    uint32_t value = 9;
    ASSERT_TRUE(returnsInTime([&] { result = tcsGetParam(client, 1, &value); }));
    EXPECT_EQ(result, TCS_RESULT_SERVICE);
    service_->clearReply(51);
    EXPECT_EQ(tcsGetParam(client, 1, &value), TCS_RESULT_OK);
    EXPECT_EQ(value, 0u);
}

// The reply FIFO closed before the reply, or in the middle of its header: the call fails at once,
// and the next one reads its own reply. (Header bytes read of the ended one were counted into the
// next one's, read then as a reply of an impossible length: 17.)
TEST_F(ServiceTest, ServiceThatGoesAwayMidCallGivesAClearFailure) {
    TcsHandle client = createClient();
    for (const uint32_t written : {0u, 8u}) {
        SCOPED_TRACE(::testing::Message() << written << " bytes of the reply written");
        sim::service::CannedReply vanish;
        vanish.vanish = true;
        vanish.payload = resultWord(0, 8);
        if (written != 0) vanish.pausesAt = {written};
        service_->setReply(51, vanish);
        uint32_t value = 7;
        uint32_t start = palGetTickCount();
        EXPECT_EQ(tcsGetParam(client, 1, &value), TCS_RESULT_SERVICE);
        EXPECT_LT(msSince(start), 1000.0);
        EXPECT_EQ(value, 0u);
        // It comes back: the next call opens the reply FIFO afresh.
        service_->clearReply(51);
        EXPECT_EQ(tcsGetParam(client, 1, &value), TCS_RESULT_OK);
    }
}

TEST_F(ServiceTest, StoppedServiceEndsAWaitingCall) {
    TcsHandle client = createClient();
    sim::service::CannedReply hold;
    hold.hold = true;
    service_->setReply(51, hold);
    std::atomic<TcsResult> result{0xFFFFFFFFu};
    std::thread caller([&] {
        uint32_t value = 0;
        result = tcsGetParam(client, 1, &value);
    });
    ASSERT_TRUE(service_->waitForHeld(51, tovtest::kHangMs));
    service_->setState(TOV_SERVICE_STATE_STOPPED);
    caller.join();
    EXPECT_EQ(result.load(), TOV_RESULT_SERVICE_STOPPED);
    service_->setState(0);
}

TEST_F(ServiceTest, StoppedServiceAnswersEveryCallWith500AndGetsNothing) {
    createClient();
    service_->clearRequests();
    service_->setState(TOV_SERVICE_STATE_STOPPED);
    uint32_t reply = 0;
    for (uint8_t function : {uint8_t(1), uint8_t(51), uint8_t(97)}) {
        EXPECT_EQ(tcsFPClientTransferCall(&gClientSystem, function, nullptr, 0, &reply, 4, 0, 1),
                  TOV_RESULT_SERVICE_STOPPED);
    }
    EXPECT_TRUE(service_->requests().empty());
    service_->setState(0);
}

// The set-up reads no state word (a successor takes its predecessor's word back once it serves): a
// create made while the word says stopped sends hello and is answered; its own call (function 1) then
// gives 500 while the word still says so, sending nothing, and a create made once it no longer does
// sets up and is served. (Hello was refused on the word: the create gave 500 with nothing sent.)
TEST_F(ServiceTest, ASetUpWhileTheWordSaysStoppedSendsHelloAndOnlyTheCreatesCallGives500) {
    service_->setState(TOV_SERVICE_STATE_STOPPED);
    sim::service::CannedReply held;
    held.hold = true;
    service_->setReply(TOV_FN_HELLO, held);
    std::atomic<TcsResult> created{0xFFFFFFFFu};
    std::atomic<bool> returned{false};
    TcsHandle client = 0;
    std::thread creating([&] {
        created = tcsClientCreate(&client);
        returned = true;
    });
    bool reached = false;
    for (int waited = 0; !reached && !returned && waited < tovtest::kHangMs; waited += 10) {
        reached = service_->waitForHeld(TOV_FN_HELLO, 10);
    }
    service_->releaseHeld(TOV_FN_HELLO, 0);
    creating.join();
    ASSERT_TRUE(reached) << "hello never reached the service: " << created.load();
    EXPECT_EQ(created.load(), TOV_RESULT_SERVICE_STOPPED);
    EXPECT_TRUE(requestsOf(TOV_FN_CLIENT_CREATE).empty());
    service_->clearReply(TOV_FN_HELLO);
    service_->setState(0);
    client = createClient();
    EXPECT_EQ(requestsOf(TOV_FN_HELLO).size(), 2u);
    EXPECT_EQ(requestsOf(TOV_FN_CLIENT_CREATE).size(), 1u);
    EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
}

TEST_F(ServiceTest, MutexHeldElsewhereTimesOutAndSendsNothing) {
    TcsHandle client = createClient();
    tovClientTestSetWaits(40, 20);
    service_->clearRequests();
    std::atomic<bool> holding{false}, release{false};
    std::thread holder([&] {
        palMutexAcquire(gClientSystem.mutex, PAL_INFINITE);
        holding = true;
        while (!release) palSleep(1);
        palMutexRelease(gClientSystem.mutex);
    });
    while (!holding) palSleep(1);
    uint32_t value = 0;
    EXPECT_EQ(tcsGetParam(client, 1, &value), TCS_RESULT_TIMEOUT);
    EXPECT_TRUE(service_->requests().empty());
    release = true;
    holder.join();
    // The mutex is recursive: a thread that holds it still calls.
    palMutexAcquire(gClientSystem.mutex, PAL_INFINITE);
    EXPECT_EQ(tcsGetParam(client, 1, &value), TCS_RESULT_OK);
    palMutexRelease(gClientSystem.mutex);
}

TEST_F(ServiceTest, CancelReachesTheServiceWhileAnotherCallWaits) {
    createClient();
    sim::service::CannedReply hold;
    hold.hold = true;
    service_->setReply(84, hold);
    std::atomic<TcsResult> identify{0xFFFFFFFFu};
    std::thread caller([&] {
        identify = tcsExIdentifyUser(0x51, 0, 0x61, 0, [](void*, void*, EventRecord*) -> TcsResult { return 0; },
                                     nullptr);
    });
    ASSERT_TRUE(service_->waitForHeld(84, tovtest::kHangMs));
    // The raw cancel returns as soon as it is written, though the other call holds the mutex.
    uint64_t sensor = 0x51;
    EXPECT_EQ(tcsFPClientTransferCall(&gClientSystem, 87, &sensor, sizeof(sensor), nullptr, 0, 0, 0), TCS_RESULT_OK);
    ASSERT_TRUE(service_->waitForRequest(87, tovtest::kHangMs));
    caller.join();
    EXPECT_EQ(identify.load(), TCS_RESULT_CANCEL);

    // The cancel call returns only once the running call has ended.
    service_->clearRequests();
    identify = 0xFFFFFFFFu;
    std::thread second([&] {
        identify = tcsExIdentifyUser(0x51, 0, 0x61, 0, [](void*, void*, EventRecord*) -> TcsResult { return 0; },
                                     nullptr);
    });
    ASSERT_TRUE(service_->waitForHeld(84, tovtest::kHangMs));
    EXPECT_EQ(tcsCancelExOperation(0x51), TCS_RESULT_OK);
    second.join();
    EXPECT_EQ(identify.load(), TCS_RESULT_CANCEL);
    auto cancels = requestsOf(87);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(read64(cancels[0].payload, 0), 0x51u);
}

// Each request posts the request channel's event and the service takes the post with the request:
// left to pile up, the semaphore stopped at its ceiling after 32,767 requests, and every later call
// of every client process failed with 28.
TEST_F(ServiceTest, RequestsLeaveNoPostsOfTheRequestEventBehind) {
    TcsHandle client = createClient();
    for (int i = 0; i < 50; ++i) {
        uint32_t value = 0;
        ASSERT_EQ(tcsGetParam(client, 1, &value), TCS_RESULT_OK);
    }
    EXPECT_EQ(service_->requestSignalsLeft(), 0u);
}

TEST_F(ServiceTest, SuspendedServiceGatesCallsOutsideTheSuspendedSet) {
    TcsHandle client = createClient();
    service_->clearRequests();
    service_->setSuspended(true);
    // A 357 reply marks the service suspended only for callers that wait; others see 357.
    EXPECT_EQ(tcsSensorAbortFingerprint(0x51), TOV_RESULT_SERVICE_SUSPENDED);
    tovFlagSet(&gClientSystem.suspended, 1);
    service_->clearRequests();
    uint32_t start = palGetTickCount();
    EXPECT_EQ(tcsSensorAbortFingerprint(0x51), TOV_RESULT_SERVICE_SUSPENDED);
    EXPECT_GE(msSince(start), 90.0);
    EXPECT_TRUE(requestsOf(13).empty());
    uint32_t value = 5;
    EXPECT_EQ(tcsGetParam(client, 1, &value), TCS_RESULT_OK);
    EXPECT_EQ(requestsOf(51).size(), 1u);
    service_->setSuspended(false);
    tovFlagSet(&gClientSystem.suspended, 0);
}

TEST_F(ServiceTest, WaitingCallIsSentAgainWhenTheServiceResumes) {
    TcsHandle client = createClient();
    EXPECT_EQ(tcsSetParam(client, 13, 1), TCS_RESULT_OK);
    service_->setSuspended(true);
    service_->clearRequests();
    std::atomic<TcsResult> result{0xFFFFFFFFu};
    std::thread caller([&] { result = tcsSensorAbortFingerprint(0x51); });
    // The first try meets 357; the call then waits for the service to report itself ready.
    ASSERT_TRUE(service_->waitForRequest(13, tovtest::kHangMs));
    palSleep(50);
    EXPECT_EQ(result.load(), 0xFFFFFFFFu);
    EXPECT_EQ(tovFlagGet(&gClientSystem.suspended), 1u);
    service_->setSuspended(false);
    ASSERT_TRUE(service_->raiseEvent(uint32_t(getpid()), TOV_EVENT_SERVICE_RESUMED, 0, 0, 0, 0, {}));
    caller.join();
    EXPECT_EQ(result.load(), TCS_RESULT_OK);
    EXPECT_EQ(requestsOf(13).size(), 2u);
    EXPECT_EQ(tovFlagGet(&gClientSystem.suspended), 0u);
    EXPECT_EQ(tcsSetParam(client, 13, 0), TCS_RESULT_OK);
}

// A resume event that never reaches the process (swallowed on the way) does not hold a waiting call for
// ever: every 5 s on the platform's ticks the call asks the service whether it still is suspended,
// waits on while it says so, and is sent again once it says not.
TEST_F(ServiceTest, WaitingCallWhoseResumeIsLostAsksTheServiceAndGoesOn) {
    TcsHandle client = createClient();
    EXPECT_EQ(tcsSetParam(client, 13, 1), TCS_RESULT_OK);
    service_->setSuspended(true);
    service_->clearRequests();
    palTestSetClock(uint64_t(1) << 40);
    std::atomic<bool> done{false};
    std::atomic<TcsResult> result{0xFFFFFFFFu};
    std::thread caller([&] {
        palTestCountClockReads(true);
        result = tcsSensorAbortFingerprint(0x51);
        palTestCountClockReads(false);
        done = true;
    });
    ASSERT_TRUE(service_->waitForRequest(13, tovtest::kHangMs));
    // A second of the clock at a time, each once the caller has looked at it twice more.
    auto moveClock = [&](uint32_t ms) {
        for (uint32_t moved = 0; moved < ms && !done; moved += 1000) {
            const uint64_t reads = palTestClockReadsCounted();
            while (!done && palTestClockReadsCounted() < reads + 2) palSleep(1);
            palTestAdvanceClock(1000);
        }
    };
    moveClock(4000);
    EXPECT_TRUE(requestsOf(TOV_FN_SUSPENDED_STATE).empty());
    moveClock(8000);
    EXPECT_FALSE(done);
    EXPECT_GE(requestsOf(TOV_FN_SUSPENDED_STATE).size(), 1u);
    service_->setSuspended(false);
    moveClock(12000);
    caller.join();
    palTestUseRealClock();
    EXPECT_EQ(result.load(), TCS_RESULT_OK);
    EXPECT_EQ(requestsOf(13).size(), 2u);
    EXPECT_EQ(tovFlagGet(&gClientSystem.suspended), 0u);
    EXPECT_EQ(tcsSetParam(client, 13, 0), TCS_RESULT_OK);
}

// A call waiting for a suspended service to resume ends when the service stops or dies meanwhile.
TEST_F(ServiceTest, WaitingCallForAResumeEndsWhenTheServiceGoes) {
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "service gone" : "service stopped");
        TcsHandle client = createClient();
        EXPECT_EQ(tcsSetParam(client, 13, 1), TCS_RESULT_OK);
        service_->setSuspended(true);
        service_->clearRequests();
        std::atomic<bool> done{false};
        std::atomic<TcsResult> result{0xFFFFFFFFu};
        std::thread caller([&] {
            result = tcsSensorAbortFingerprint(0x51);
            done = true;
        });
        ASSERT_TRUE(service_->waitForRequest(13, tovtest::kHangMs));
        palSleep(50);
        EXPECT_FALSE(done);
        if (killed) service_.reset();
        else service_->setState(TOV_SERVICE_STATE_STOPPED);
        for (int i = 0; i < tovtest::kHangMs / 10 && !done; ++i) palSleep(10);
        EXPECT_TRUE(done) << "still waiting for a resume long after the service went";
        if (!done && service_ != nullptr) {
            ASSERT_TRUE(service_->raiseEvent(uint32_t(getpid()), TOV_EVENT_SERVICE_RESUMED, 0, 0, 0, 0, {}));
        }
        caller.join();
        EXPECT_NE(result.load(), TCS_RESULT_OK);
        EXPECT_NE(result.load(), TOV_RESULT_SERVICE_SUSPENDED);
        tovFlagSet(&gClientSystem.suspended, 0);
        tcsSetParam(client, 13, 0);
        if (!killed) {
            service_->setState(0);
            service_->setSuspended(false);
            tcsClientDestroy(client);
        }
    }
}

// A call that a suspended service still answers (here get parameter) and that is answered 357 all the
// same is sent again after a pause rather than left waiting for a resume event. A goodbye answered so
// waited for ever: the service's answer to it ends the listener that would have heard the resume.
TEST_F(ServiceTest, CallOfTheSuspendedSetAnswered357IsSentAgainWithoutWaitingForAResume) {
    TcsHandle client = createClient();
    EXPECT_EQ(tcsSetParam(client, 13, 1), TCS_RESULT_OK);
    service_->clearRequests();
    sim::service::CannedReply held;
    held.hold = true;
    service_->setReply(51, held);
    std::atomic<bool> done{false};
    TcsResult result = 0xFFFFFFFFu;
    std::thread caller([&] {
        uint32_t value = 0;
        result = tcsGetParam(client, 1, &value);
        done = true;
    });
    ASSERT_TRUE(service_->waitForRequest(51, tovtest::kHangMs));
    service_->clearReply(51);
    ASSERT_TRUE(service_->releaseHeld(51, TOV_RESULT_SERVICE_SUSPENDED));
    for (int i = 0; i < tovtest::kHangMs / 10 && !done; ++i) palSleep(10);
    EXPECT_TRUE(done) << "the call waited for a resume event";
    if (!done) {
        ASSERT_TRUE(service_->raiseEvent(uint32_t(getpid()), TOV_EVENT_SERVICE_RESUMED, 0, 0, 0, 0, {}));
    }
    caller.join();
    EXPECT_EQ(result, TCS_RESULT_OK);
    EXPECT_EQ(requestsOf(51).size(), 2u);
    tovFlagSet(&gClientSystem.suspended, 0);
    EXPECT_EQ(tcsSetParam(client, 13, 0), TCS_RESULT_OK);
}

// An answer to the suspended-state question at set-up that cannot be used is an error of that call:
// it does not mark the process suspended, where with waiting on every later call would wait for a
// resume that a service that is not suspended never sends.
TEST_F(ServiceTest, UnusableSuspendedStateAnswerLeavesTheProcessUnmarked) {
    sim::service::CannedReply cut;
    cut.payload = {0, 0};
    sim::service::CannedReply overlong;
    overlong.payload = resultWord(0, 12);
    sim::service::CannedReply failed;
    failed.payload = resultWord(TCS_RESULT_INVALID, 8);
    failed.payload[4] = 1;
    sim::service::CannedReply notAFlag;
    notAFlag.payload = resultWord(0, 8);
    notAFlag.payload[4] = 7;
    sim::service::CannedReply vanished;
    vanished.vanish = true;
    struct Case {
        const char* name;
        sim::service::CannedReply reply;
    };
    for (const Case& c : {Case{"cut short", cut}, Case{"longer than its record", overlong},
                          Case{"a failure with the flag set", failed}, Case{"a word that is not a flag", notAFlag},
                          Case{"no answer, the reply channel closed", vanished}}) {
        SCOPED_TRACE(c.name);
        service_->setReply(TOV_FN_SUSPENDED_STATE, c.reply);
        TcsHandle client = createClient();
        EXPECT_EQ(tovFlagGet(&gClientSystem.suspended), 0u);
        ASSERT_EQ(tcsSetParam(client, 13, 1), TCS_RESULT_OK);
        std::atomic<bool> done{false};
        std::atomic<TcsResult> result{0xFFFFFFFFu};
        std::thread caller([&] {
            result = tcsSensorAbortFingerprint(0x51);
            done = true;
        });
        for (int i = 0; i < tovtest::kHangMs / 10 && !done; ++i) palSleep(10);
        // A call left waiting is let go, so that a failure does not hang the suite.
        if (!done) service_->raiseEvent(uint32_t(getpid()), TOV_EVENT_SERVICE_RESUMED, 0, 0, 0, 0, {});
        caller.join();
        EXPECT_TRUE(done.load());
        EXPECT_EQ(result.load(), TCS_RESULT_OK);
        service_->clearReply(TOV_FN_SUSPENDED_STATE);
        EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
    }
}

// A resume that overtakes the answer to the suspended-state question is newer than the answer: the
// process is not left marked suspended (with waiting on, for a resume already past).
TEST_F(ServiceTest, AResumeThatOvertookTheSuspendedAnswerWins) {
    sim::service::CannedReply hold;
    hold.hold = true;
    service_->setReply(TOV_FN_SUSPENDED_STATE, hold);
    TcsHandle client = 0;
    std::thread creator([&] { client = createClient(); });
    ASSERT_TRUE(service_->waitForHeld(TOV_FN_SUSPENDED_STATE, tovtest::kHangMs));
    const uint32_t before = detail::suspendEventsTaken();
    ASSERT_TRUE(service_->raiseEvent(uint32_t(getpid()), TOV_EVENT_SERVICE_RESUMED, 0, 0, 0, 0, {}));
    for (int i = 0; i < tovtest::kHangMs / 10 && detail::suspendEventsTaken() == before; ++i) palSleep(10);
    Bytes suspended = resultWord(0, 8);
    suspended[4] = 1;
    ASSERT_TRUE(service_->releaseHeld(TOV_FN_SUSPENDED_STATE, suspended));
    creator.join();
    EXPECT_EQ(tovFlagGet(&gClientSystem.suspended), 0u);
    service_->clearReply(TOV_FN_SUSPENDED_STATE);
    EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
}

// Another process holding the request FIFO's lock holds every call back: a call waits its minute on
// the platform's clock for it, and goes through once the holder lets go within that minute; past the
// minute it gives up with 34 and sends nothing. The test's clock moves the minute on, in steps.
TEST_F(ServiceTest, ACallWaitsItsMinuteForTheRequestLockAnotherProcessHolds) {
    TcsHandle client = createClient();
    const std::string request = directory_ + "CH_REQUEST";
    struct Case {
        const char* name;
        uint32_t clockMs;  // moved on while the lock is held; 0: until the call ends
        TcsResult expected;
    };
    for (const Case& c : {Case{"let go after 59 s", 59000, TCS_RESULT_OK}, Case{"held on", 0, TCS_RESULT_TIMEOUT}}) {
        SCOPED_TRACE(c.name);
        int told[2];
        ASSERT_EQ(pipe(told), 0);
        const pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            const int fifo = open(request.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            const char held = fifo >= 0 && fcntl(fifo, F_SETLK, &lock) == 0 ? 1 : 0;
            if (write(told[1], &held, 1) != 1 || held == 0) _exit(1);
            for (;;) pause();
        }
        close(told[1]);
        char held = 0;
        ASSERT_EQ(read(told[0], &held, 1), 1);
        close(told[0]);
        ASSERT_EQ(held, 1);

        service_->clearRequests();
        palTestSetClock(uint64_t(1) << 40);
        std::atomic<bool> done{false};
        TcsResult result = 0xFFFFFFFFu;
        std::thread caller([&] {
            uint32_t value = 0;
            result = tcsGetParam(client, 1, &value);
            done = true;
        });
        uint32_t moved = 0;
        const uint32_t limit = c.clockMs != 0 ? c.clockMs : 120000;
        while (moved < limit && !done) {
            palTestAdvanceClock(500);
            moved += 500;
            palSleep(2);
        }
        if (c.clockMs != 0) {
            // Time on the clock short of the minute: still waiting, however long the machine takes.
            palSleep(200);
            EXPECT_FALSE(done);
        }
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        caller.join();
        palTestUseRealClock();
        EXPECT_EQ(result, c.expected);
        if (c.clockMs == 0) {
            EXPECT_GE(moved, 60000u);
        }
        EXPECT_EQ(requestsOf(51).size(), c.expected == TCS_RESULT_OK ? 1u : 0u);
    }
}

struct Completion {
    std::atomic<bool> done{false};
    std::atomic<TcsResult> status{0};
    std::atomic<void*> image{nullptr};
};

TcsResult noteCompletion(void* image, TcsResult status, void* context) {
    auto* completion = static_cast<Completion*>(context);
    completion->image = image;
    completion->status = status;
    completion->done = true;
    return TCS_RESULT_OK;
}

// A service that ends under a capture that waits for its swipe, and sends no completion: one that
// dies (no stopped state, no last events) or one that says it stopped (its state word). The capture
// completes with 209 or 500, once the listener sees the event FIFO's end or looks at the service
// while the FIFO is quiet, and every later call fails at once with the same (a dead service's calls
// failed with a write that found no reader, after a second's wait for one). The service that stops
// goes first: it takes its word back, is served again, and stops once more under the next capture,
// which is told as the first was; it stays to serve the next case.
TEST_F(ServiceTest, AServiceThatDiesOrSaysItStoppedEndsAWaitingCaptureAndEveryLaterCall) {
    struct Case {
        const char* name;
        bool dies;
        TcsResult expected;
    };
    for (const Case& c : {Case{"says it stopped", false, TOV_RESULT_SERVICE_STOPPED},
                          Case{"dies", true, TCS_RESULT_SERVICE}}) {
        SCOPED_TRACE(c.name);
        TcsHandle client = createClient();
        TcsHandle sensor = 0;
        ASSERT_EQ(tcsSensorOpenA(client, "usb-0001", &sensor), TCS_RESULT_OK);
        sim::service::CannedReply started;
        started.payload = resultWord(TCS_RESULT_OK);
        service_->setReply(TOV_FN_SENSOR_GET_FINGERPRINT, started);
        Completion completion;
        ASSERT_EQ(tcsSensorGetFingerprintAsyncA(sensor, noteCompletion, &completion, nullptr), TCS_RESULT_OK);
        // An event with no callback opens the event FIFO's writing end, as a service's first event does.
        ASSERT_TRUE(service_->raiseEvent(uint32_t(getpid()), 1, 0, 0, 0, 0, {}));
        palSleep(50);
        EXPECT_FALSE(completion.done);
        if (c.dies) {
            service_->die();
        } else {
            service_->setState(TOV_SERVICE_STATE_STOPPED);
        }
        for (int waited = 0; waited < tovtest::kHangMs && !completion.done; waited += 10) palSleep(10);
        ASSERT_TRUE(completion.done);
        EXPECT_EQ(completion.status.load(), c.expected);
        EXPECT_EQ(completion.image.load(), nullptr);
        uint32_t value = 7;
        EXPECT_EQ(tcsGetParam(client, 1, &value), c.expected);
        EXPECT_EQ(tcsSensorAbortFingerprint(sensor), c.expected);
        if (c.dies) continue;
        // The word taken back: calls go to the service again, and a capture waiting when the word says
        // stopped once more completes with 500 too (the first stop's told none after it).
        service_->setState(0);
        EXPECT_EQ(tcsGetParam(client, 1, &value), TCS_RESULT_OK);
        Completion again;
        ASSERT_EQ(tcsSensorGetFingerprintAsyncA(sensor, noteCompletion, &again, nullptr), TCS_RESULT_OK);
        palSleep(50);
        EXPECT_FALSE(again.done);
        service_->setState(TOV_SERVICE_STATE_STOPPED);
        for (int waited = 0; waited < tovtest::kHangMs && !again.done; waited += 10) palSleep(10);
        ASSERT_TRUE(again.done) << "a capture waiting at the second stop was not told";
        EXPECT_EQ(again.status.load(), TOV_RESULT_SERVICE_STOPPED);
        service_->setState(0);
        service_->clearReply(TOV_FN_SENSOR_GET_FINGERPRINT);
        EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
    }
}

// A call with a limit gives up (34) once the test's clock has passed it, however long the service
// takes; the answer it gave up on then comes, ahead of the answer to the same thread's next call of
// the same function, or already waiting when that call starts. The next call gets its own answer:
// client creates, each answered with a handle of its own, tell which answer a call took.
TEST_F(ServiceTest, AnAnswerThatComesAfterItsCallGaveUpIsNotTheNextCallsOfTheSameFunction) {
    createClient();
    const std::string requests = directory_ + "CH_REQUEST";
    const std::string replies = directory_ + "CH_OUTPUT" + std::to_string(getpid());
    struct Case {
        const char* name;
        bool threadLimit;  // the limit of the thread, for a call that passes no time-out of its own
        bool lateFirst;    // the late answer waits before the next call is sent
    };
    for (const Case& c : {Case{"late answer after the next request", false, false},
                          Case{"late answer waiting before the next call", false, true},
                          Case{"the thread's limit", true, false}}) {
        SCOPED_TRACE(c.name);
        struct Reply {
            uint32_t result;
            uint32_t pad;
            uint64_t handle;
        };
        Reply before{};
        ASSERT_EQ(tcsFPClientTransferCall(&gClientSystem, TOV_FN_CLIENT_CREATE, nullptr, 0, &before, sizeof(before),
                                          0, 1),
                  TCS_RESULT_OK);
        palTestSetClock(uint64_t(1) << 40);
        service_->clearRequests();
        service_->stallAt(TOV_FN_CLIENT_CREATE);
        std::atomic<bool> gaveUp{false}, answered{false};
        std::thread serviceSide([&] {
            if (!service_->waitForStall(tovtest::kHangMs)) return;
            // Only the clock ends the wait: short of its limit, the call still waits.
            palTestAdvanceClock(999);
            palSleep(300);
            EXPECT_FALSE(gaveUp);
            palTestAdvanceClock(1);
            for (int i = 0; i < tovtest::kHangMs / 10 && !gaveUp; ++i) palSleep(10);
            // Unless the late answer is to wait before it, the next request waits in the request FIFO
            // behind the late one: then the service goes on.
            for (int i = 0; i < tovtest::kHangMs / 10 && !c.lateFirst && fifoPending(requests) < 64; ++i) palSleep(10);
            service_->resumeStalled();
            // A call that took an answer for the late one would wait for ever: its limit ends it.
            for (int i = 0; i < tovtest::kHangMs / 10 && !answered; ++i) palSleep(10);
            if (!answered) palTestAdvanceClock(60000);
        });
        if (c.threadLimit) tovClientLimitThreadCalls(1000);
        Reply late{};
        EXPECT_EQ(tcsFPClientTransferCall(&gClientSystem, TOV_FN_CLIENT_CREATE, nullptr, 0, &late, sizeof(late),
                                          c.threadLimit ? 0 : 1000, 1),
                  TCS_RESULT_TIMEOUT);
        gaveUp = true;
        tovClientLimitThreadCalls(0);
        if (c.lateFirst) {
            for (int i = 0; i < tovtest::kHangMs / 10 && fifoPending(replies) < 32; ++i) palSleep(10);
            EXPECT_EQ(fifoPending(replies), 32u) << "the late answer waits";
        }
        Reply own{};
        EXPECT_EQ(tcsFPClientTransferCall(&gClientSystem, TOV_FN_CLIENT_CREATE, nullptr, 0, &own, sizeof(own), 60000,
                                          1),
                  TCS_RESULT_OK);
        answered = true;
        serviceSide.join();
        palTestUseRealClock();
        const auto creates = requestsOf(TOV_FN_CLIENT_CREATE);
        ASSERT_EQ(creates.size(), 2u);
        EXPECT_EQ(creates[0].thread, creates[1].thread);
        EXPECT_EQ(own.result, TCS_RESULT_OK);
        // The stand-in numbers its handles in order: the late answer carries the next, this call's the one after.
        EXPECT_EQ(own.handle, before.handle + 2) << "the call took the answer its thread gave up on";
        EXPECT_EQ(late.handle, 0u) << "a call that gave up leaves the caller's buffer as it was";
    }
}

TEST_F(ServiceTest, CreateWhileSuspendedSucceedsAndKeepsTheFlag) {
    service_->setSuspended(true);
    TcsHandle client = createClient();
    EXPECT_EQ(tovFlagGet(&gClientSystem.suspended), 1u);
    service_->setSuspended(false);
    EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
}

}  // namespace
}  // namespace tov::client::testing
