// The wire's inferences made wrong on purpose against the stand-in service: a service gone while a
// call waits where no end of file tells it, a restart at once, answers that never come, a long request
// the service stops reading in the middle of, a service slow to make a new process's channels.

#include "tests/apps/shared/fixture.h"

#include "apps/shared/calls.h"
#include "apps/shared/detail/service_watch.h"
#include "platform/clock.h"
#include "platform/detail/ipc_keys.h"
#include "platform/detail/processes.h"
#include "platform/memory.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <linux/capability.h>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>

namespace tov::client::testing {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// ThreadSanitizer follows no thread started in a child forked from a threaded process (the test's):
// the tests whose forked framework or service starts the library's threads run in the other builds.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadsInForkedChildrenRun = false;
#else
constexpr bool kThreadsInForkedChildrenRun = true;
#endif
#define SKIP_WITHOUT_THREADS_IN_FORKED_CHILDREN()                                                         \
    if (!kThreadsInForkedChildrenRun) GTEST_SKIP() << "a forked child's threads are not followed in this build"

// A hang guard only: what the tests wait for comes at once where nothing is wedged.
constexpr auto kHang = std::chrono::milliseconds(tovtest::kHangMs);

bool waitUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration limit = kHang) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        palSleep(5);
    }
    return true;
}

// A call on a thread of its own, told apart from one still waiting.
class Caller {
public:
    explicit Caller(std::function<TcsResult()> call)
        : thread_([this, call = std::move(call)] {
              result_ = call();
              done_ = true;
          }) {}
    ~Caller() { join(); }
    bool done() const { return done_; }
    TcsResult result() const { return result_; }
    bool endsInTime(std::chrono::steady_clock::duration limit = kHang) {
        return waitUntil([this] { return done_.load(); }, limit);
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<TcsResult> result_{0xFFFFFFFFu};
    std::thread thread_;
};

// The clock moved a step at a time, each once a thread that counts its readings has looked at it twice
// more (or has ended): its waits count only the moves.
void moveClock(uint32_t ms, const std::function<bool()>& ended, uint32_t step = 1000) {
    for (uint32_t moved = 0; moved < ms && !ended(); moved += step) {
        const uint64_t reads = palTestClockReadsCounted() + 2;
        waitUntil([&] { return ended() || palTestClockReadsCounted() >= reads; });
        palTestAdvanceClock(step);
    }
}

// The call, its readings of the test clock counted (moveClock waits for them).
std::function<TcsResult()> countingClockReads(std::function<TcsResult()> call) {
    return [call = std::move(call)] {
        palTestCountClockReads(true);
        const TcsResult result = call();
        palTestCountClockReads(false);
        return result;
    };
}

// The service closes its end of the reply FIFO under a get-parameter call (which gives 209): the next
// call reads a reply FIFO it opened again, to which no writer may come.
void closeTheReplyFifoOnce(sim::service::ServiceStandIn& service, TcsHandle client) {
    sim::service::CannedReply vanish;
    vanish.vanish = true;
    service.setReply(TOV_FN_GET_PARAM, vanish);
    uint32_t value = 0;
    EXPECT_EQ(tcsGetParam(client, 1, &value), TCS_RESULT_SERVICE);
}

// Get parameter taken and held by the service from now on.
void holdGetParameter(sim::service::ServiceStandIn& service) {
    sim::service::CannedReply hold;
    hold.hold = true;
    service.setReply(TOV_FN_GET_PARAM, hold);
}

struct CreateReply {
    uint32_t result;
    uint32_t pad;
    uint64_t handle;
};

TcsResult rawCreate(CreateReply* reply, uint32_t timeoutMs) {
    return tcsFPClientTransferCall(&gClientSystem, TOV_FN_CLIENT_CREATE, nullptr, 0, reply, sizeof(*reply), timeoutMs,
                                   1);
}

// A create answered (its handle is the one before the next answered create's), then the test's clock
// standing still and every create dropped by the service.
CreateReply answeredThenDropped(sim::service::ServiceStandIn& service) {
    CreateReply before{};
    EXPECT_EQ(rawCreate(&before, 0), TCS_RESULT_OK);
    palTestSetClock(uint64_t(1) << 40);
    sim::service::CannedReply drop;
    drop.drop = true;
    service.setReply(TOV_FN_CLIENT_CREATE, drop);
    service.clearRequests();
    return before;
}

// A create limited to 1 s that gives up once its request of `function` (its own, or a barrier it sent)
// was taken and the clock moved; taken() runs in between.
void aCreateGivesUp(sim::service::ServiceStandIn& service, uint8_t function, const std::function<void()>& taken = {}) {
    CreateReply lost{};
    Caller gaveUp(countingClockReads([&] { return rawCreate(&lost, 1000); }));
    EXPECT_TRUE(service.waitForRequest(function, tovtest::kHangMs));
    if (taken) taken();
    moveClock(60000, [&] { return gaveUp.done(); });
    gaveUp.join();
    EXPECT_EQ(gaveUp.result(), TCS_RESULT_TIMEOUT);
}

// A call that waits on a service that is gone, where no end of file tells it so: its reply FIFO
// opened afresh after the service closed it once (no writer ever came to the new opening). Nobody reads
// the request FIFO any more and no process that may be the service is left: the call ends with the
// library's verdict, 209, and every later call fails at once.
TEST_F(ServiceTest, ACallWaitingOnAServiceThatIsGoneEndsWithTheLibrarysVerdict) {
    TcsHandle client = createClient();
    uint32_t value = 0;
    closeTheReplyFifoOnce(*service_, client);
    holdGetParameter(*service_);
    Caller waiting([&] { return tcsGetParam(client, 1, &value); });
    ASSERT_TRUE(service_->waitForHeld(TOV_FN_GET_PARAM, tovtest::kHangMs));
    service_->die();
    const bool ended = waiting.endsInTime();
    // Let a call still waiting go, through the state word it maps.
    if (!ended) *gClientSystem.state = TOV_SERVICE_STATE_STOPPED;
    waiting.join();
    ASSERT_TRUE(ended) << "the call still waited on the service that was gone";
    EXPECT_EQ(waiting.result(), TCS_RESULT_SERVICE);
    const uint32_t start = palGetTickCount();
    EXPECT_EQ(tcsSensorAbortFingerprint(0x51), TCS_RESULT_SERVICE);
    EXPECT_LT(palGetTickCount() - start, 1000u) << "a later call did not fail at once";
    EXPECT_EQ(tcsFPClientServiceEnd(), TCS_RESULT_SERVICE);
    tcsClientDestroy(client);
    EXPECT_EQ(gClientSystem.clientCount, 0u);
    service_.reset();
}

// A service whose process cannot be held (here the stand-in is this very process) killed under a
// waiting call and started again at once in its place, over the same request FIFO, with a new state
// segment: the waiting call ends with 209, its reply FIFO's writer gone with the killed one. No fact
// tells the later calls that the service they reach is another (the old state segment removed is none:
// a client that tears down as the channels' contract lets it removes it too), so a later call waits as
// the contract's library would, here until its limit (34); the transport is torn down within its
// release's limit, and a new one works on the new service. The service is looked for under a name no
// process has: a process of the machine named as the service whose descriptors this one cannot read
// (another user's, or its own user's seen from a user namespace) may be taken for it, and its end, as no
// other process has the channels attached any more, would tell the later call what happened.
TEST_F(ServiceTest, AServiceRestartedAtOnceWhoseProcessCannotBeHeldEndsOnlyTheCallItsEndCut) {
        TcsHandle client = createClient();
    uint32_t value = 0;
    holdGetParameter(*service_);
    Caller waiting([&] { return tcsGetParam(client, 1, &value); });
    ASSERT_TRUE(service_->waitForHeld(TOV_FN_GET_PARAM, tovtest::kHangMs));
    ASSERT_TRUE(service_->restartAtOnce());
    const bool ended = waiting.endsInTime();
    if (!ended) *gClientSystem.state = TOV_SERVICE_STATE_STOPPED;
    waiting.join();
    ASSERT_TRUE(ended) << "the call still waited on the killed service";
    EXPECT_EQ(waiting.result(), TCS_RESULT_SERVICE);
    service_->clearReply(TOV_FN_GET_PARAM);
    palTestSetClock(uint64_t(1) << 40);
    CreateReply later{};
    Caller limited(countingClockReads([&] { return rawCreate(&later, 1000); }));
    moveClock(60000, [&] { return limited.done(); });
    limited.join();
    EXPECT_EQ(limited.result(), TCS_RESULT_TIMEOUT);
    Caller destroying(countingClockReads([&] {
        tovClientLimitThreadCalls(5000);
        const TcsResult destroyed = tcsClientDestroy(client);
        tovClientLimitThreadCalls(0);
        return destroyed;
    }));
    moveClock(60000, [&] { return destroying.done(); });
    destroying.join();
    palTestUseRealClock();
    EXPECT_EQ(gClientSystem.clientCount, 0u);
    client = createClient();
    EXPECT_EQ(tcsGetParam(client, 1, &value), TCS_RESULT_OK);
    EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
}

// The state word's segment removed while a call waits, as another framework process's tear-down removes
// what it attached where its library goes by the channels' contract, with the service's process not
// held (here the stand-in is this very process): the service lives, the call gets its answer and the
// next call is served. (The removal was taken for the service's end: the call and every later one gave
// 209.)
TEST_F(ServiceTest, TheStateSegmentRemovedByAnotherClientEndsNothing) {
    TcsHandle client = createClient();
    uint32_t value = 0;
    holdGetParameter(*service_);
    Caller waiting([&] { return tcsGetParam(client, 1, &value); });
    ASSERT_TRUE(service_->waitForHeld(TOV_FN_GET_PARAM, tovtest::kHangMs));
    ASSERT_EQ(shmctl(pal::detail::sharedObjectId(gClientSystem.stateSegment), IPC_RMID, nullptr), 0);
    // Several of the library's looks.
    EXPECT_FALSE(waiting.endsInTime(2s)) << "the removal ended the call";
    ASSERT_TRUE(service_->releaseHeld(TOV_FN_GET_PARAM, TCS_RESULT_OK));
    ASSERT_TRUE(waiting.endsInTime());
    waiting.join();
    EXPECT_EQ(waiting.result(), TCS_RESULT_OK);
    service_->clearReply(TOV_FN_GET_PARAM);
    EXPECT_EQ(tcsGetParam(client, 1, &value), TCS_RESULT_OK);
    EXPECT_EQ(tcsFPClientServiceEnd(), TCS_RESULT_OK);
    EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
}

// The guess where the service's process cannot be held (here the stand-in is this very process):
// nobody reading the request FIFO is taken for its end. A stray reader makes it wrong: the service
// dies and a call on a reply FIFO no writer came to (opened again after the service closed it once)
// goes on waiting, until another fact tells, here a request FIFO made anew at its name (by a service
// started in the old one's place); then it ends with 209.
TEST_F(ServiceTest, WithoutTheServicesProcessAStrayReaderHidesItsEndUntilAnotherFactTells) {
    TcsHandle client = createClient();
    uint32_t value = 0;
    closeTheReplyFifoOnce(*service_, client);
    holdGetParameter(*service_);
    Caller waiting([&] { return tcsGetParam(client, 1, &value); });
    ASSERT_TRUE(service_->waitForHeld(TOV_FN_GET_PARAM, tovtest::kHangMs));
    const std::string fifo = directory_ + "CH_REQUEST";
    const int stray = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(stray, 0);
    service_->die();
    // Several of the library's looks: each finds the FIFO read.
    EXPECT_FALSE(waiting.endsInTime(2s)) << "the end was told without a fact";
    ASSERT_EQ(rename(fifo.c_str(), (fifo + ".old").c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const bool ended = waiting.endsInTime();
    if (!ended) *gClientSystem.state = TOV_SERVICE_STATE_STOPPED;
    waiting.join();
    close(stray);
    unlink((fifo + ".old").c_str());
    ASSERT_TRUE(ended);
    EXPECT_EQ(waiting.result(), TCS_RESULT_SERVICE);
    service_->clearReply(TOV_FN_GET_PARAM);
    tcsClientDestroy(client);
    service_.reset();
}

// A child process, killed and reaped with the scope (or by end()).
struct Child {
    pid_t pid = -1;
    ~Child() { end(); }
    void end() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

// A process that is not named as the service is never taken for it, whatever it made or holds: here
// a process made the state segment (as a client attaching it before any service ran does), and the
// service attached it; that process holds the request FIFO open, as the service does, and then ends
// while a call waits. The call is answered. (The segment's maker was taken for the service, and its
// end for the service's: the call gave 209.)
TEST_F(ServiceTest, AProcessNotNamedAsTheServiceIsNeverTakenForIt) {
    service_.reset();
    int made[2], go[2];
    ASSERT_EQ(pipe(made), 0);
    ASSERT_EQ(pipe(go), 0);
    const std::string fifo = directory_ + "CH_REQUEST";
    // The key the platform gives the state word's name, found before the fork: the child makes only
    // system calls (another thread may hold a lock at the fork).
    pal::detail::KeyFile keyFile;
    ASSERT_TRUE(pal::detail::openKeyFile("FPServiceInfoFileMapping", &keyFile));
    pal::detail::closeKeyFile(&keyFile);
    const key_t key = keyFile.key;
    Child maker;
    maker.pid = fork();
    if (maker.pid == 0) {
        char said = shmget(key, 4, IPC_CREAT | 0600) >= 0 ? 1 : 0;
        if (write(made[1], &said, 1) != 1 || read(go[0], &said, 1) != 1) _exit(1);
        said = open(fifo.c_str(), O_RDWR | O_CLOEXEC) >= 0 ? 1 : 0;
        if (write(made[1], &said, 1) != 1) _exit(1);
        for (;;) pause();
    }
    ASSERT_GT(maker.pid, 0);
    char said = 0;
    ASSERT_EQ(read(made[0], &said, 1), 1);
    ASSERT_EQ(said, 1);
    sim::service::Config config;
    config.pipeDirectory = directory_;
    config.attachStateSegment = true;
    service_ = sim::service::ServiceStandIn::start(config);
    ASSERT_NE(service_, nullptr);
    ASSERT_EQ(write(go[1], &said, 1), 1);
    ASSERT_EQ(read(made[0], &said, 1), 1);
    ASSERT_EQ(said, 1);
    for (int descriptor : {made[0], made[1], go[0], go[1]}) close(descriptor);

    TcsHandle client = createClient();
    holdGetParameter(*service_);
    uint32_t value = 0;
    Caller waiting([&] { return tcsGetParam(client, 1, &value); });
    ASSERT_TRUE(service_->waitForHeld(TOV_FN_GET_PARAM, tovtest::kHangMs));
    maker.end();
    // A look of the library's, as the waiting call makes every slice of its wait.
    EXPECT_EQ(detail::serviceEnd(&gClientSystem, detail::ServiceLook::Now), TCS_RESULT_OK)
        << "the end of a process not named as the service was taken for its end";
    EXPECT_FALSE(waiting.done());
    ASSERT_TRUE(service_->releaseHeld(TOV_FN_GET_PARAM, TCS_RESULT_OK));
    ASSERT_TRUE(waiting.endsInTime());
    waiting.join();
    EXPECT_EQ(waiting.result(), TCS_RESULT_OK);
    EXPECT_EQ(tcsFPClientServiceEnd(), TCS_RESULT_OK);
    service_->clearReply(TOV_FN_GET_PARAM);
    tcsClientDestroy(client);
}

// A process named as the service that holds the FIFOs given (each opened for reading and writing, so
// that the opening waits for nobody), as a stray child of the service or an old instance stuck does.
// Its fork makes only system calls (another thread may hold a lock at the fork).
bool startNamedHolder(Child* child, const std::vector<std::string>& fifos) {
    std::vector<const char*> paths;
    for (const std::string& fifo : fifos) paths.push_back(fifo.c_str());
    int ready[2];
    if (pipe(ready) != 0) return false;
    child->pid = fork();
    if (child->pid == 0) {
        char said = prctl(PR_SET_NAME, ownServiceName()) == 0 ? 1 : 0;
        for (const char* path : paths) {
            if (open(path, O_RDWR) < 0) said = 0;
        }
        if (write(ready[1], &said, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char said = 0;
    const bool holds = child->pid > 0 && read(ready[0], &said, 1) == 1 && said == 1;
    close(ready[0]);
    return holds;
}

// Where several processes named as the service hold the request FIFO open and none of them holds this
// process's reply FIFO, which is the service stays a guess: the earliest started is held (the service,
// whose child inherited its name and descriptors), and the other facts still count. Here both are
// strays and the service runs in the test's process, so the guess is wrong. The end of the one held is
// looked into: the other may be the service, and is held in its place, so the calls go on (the end of a
// child or a stray copy ended a set-up whose hello the service was about to answer); once no process
// that may be the service is left, the transport ends (the call waiting and every later one give 209).
// The request FIFO replaced at its name ends it too, though both live. One that holds the reply FIFO
// too (as the service that answered hello does) is the service, surely: the other's end, and a FIFO at
// the name that is not the one it reads, end nothing. A transport set up again works.
TEST_F(ServiceTest, AWrongGuessAmongProcessesNamedAsTheServiceEndsTheTransportWhenItEnds) {
    const std::string fifo = directory_ + "CH_REQUEST";
    const std::string reply = directory_ + "CH_OUTPUT" + std::to_string(getpid());
    struct Case {
        const char* name;
        bool laterHoldsReply;
        bool replaced;   // the request FIFO at its name replaced, rather than the earliest ended
        TcsResult once;  // the calls then
        bool laterEnds;  // then the later one ends too: the calls give 209
    };
    for (const Case& c :
         {Case{"the earliest ends, neither holds the reply FIFO", false, false, TCS_RESULT_OK, true},
          Case{"the FIFO is replaced, neither holds the reply FIFO", false, true, TCS_RESULT_SERVICE, false},
          Case{"the earliest ends, the later holds the reply FIFO", true, false, TCS_RESULT_OK, false},
          Case{"the FIFO is replaced, the later holds the reply FIFO", true, true, TCS_RESULT_OK, false}}) {
        SCOPED_TRACE(c.name);
        // The reply FIFO made before hello, which the stand-in then keeps: a holder can have it open. Made
        // once the stand-in has let the last case's channels go (it removes them after goodbye, by name).
        ASSERT_TRUE(waitUntil([&] { return service_->processCount() == 0; }));
        unlink(reply.c_str());
        ASSERT_EQ(mkfifo(reply.c_str(), 0600), 0);
        Child first, second;
        ASSERT_TRUE(startNamedHolder(&first, {fifo}));
        palSleep(20);  // started on a later clock tick
        ASSERT_TRUE(startNamedHolder(&second, c.laterHoldsReply ? std::vector<std::string>{fifo, reply}
                                                               : std::vector<std::string>{fifo}));
        ASSERT_LT(pal::detail::processStartTime(first.pid), pal::detail::processStartTime(second.pid));

        TcsHandle client = createClient();
        holdGetParameter(*service_);
        uint32_t value = 0;
        Caller waiting([&] { return tcsGetParam(client, 1, &value); });
        ASSERT_TRUE(service_->waitForHeld(TOV_FN_GET_PARAM, tovtest::kHangMs));
        if (c.replaced) {
            ASSERT_EQ(rename(fifo.c_str(), (fifo + ".read").c_str()), 0);
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        } else {
            first.end();
        }
        // A look of the library's, as the waiting call makes every slice of its wait.
        EXPECT_EQ(detail::serviceEnd(&gClientSystem, detail::ServiceLook::Now), c.once);
        // Ended, the call ends by itself; otherwise it gets its answer.
        if (c.once != TCS_RESULT_OK) {
            EXPECT_TRUE(waiting.endsInTime());
        }
        ASSERT_TRUE(service_->releaseHeld(TOV_FN_GET_PARAM, TCS_RESULT_OK));
        ASSERT_TRUE(waiting.endsInTime());
        waiting.join();
        EXPECT_EQ(waiting.result(), c.once);
        service_->clearReply(TOV_FN_GET_PARAM);
        EXPECT_EQ(tcsGetParam(client, 1, &value), c.once);
        if (c.laterEnds) {
            second.end();
            EXPECT_EQ(detail::serviceEnd(&gClientSystem, detail::ServiceLook::Now), TCS_RESULT_SERVICE);
            EXPECT_EQ(tcsGetParam(client, 1, &value), TCS_RESULT_SERVICE);
        }
        tcsClientDestroy(client);
        EXPECT_EQ(gClientSystem.clientCount, 0u);
        if (c.replaced) {
            ASSERT_EQ(rename((fifo + ".read").c_str(), fifo.c_str()), 0);
        }
        first.end();
        second.end();
        client = createClient();
        EXPECT_EQ(tcsGetParam(client, 1, &value), TCS_RESULT_OK);
        tcsClientDestroy(client);
    }
}

// A process named as the service that holds and maps nothing (a program run under the service's name):
// started once its exec has dropped the segments the fork gave it. Its fork makes only system calls.
bool startIdleNamed(Child* child) {
    int exec[2];
    if (pipe2(exec, O_CLOEXEC) != 0) return false;
    child->pid = fork();
    if (child->pid == 0) {
        // Nothing of the test's: its FIFOs stay with the test (the pipe to the parent closes at the exec).
        for (int descriptor = 3; descriptor < 1024; ++descriptor) {
            if (descriptor != exec[1]) close(descriptor);
        }
        execl("/bin/sleep", ownServiceName(), "1000", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(exec[1]);
    char none = 0;
    const bool started = child->pid > 0 && read(exec[0], &none, 1) == 0;
    close(exec[0]);
    return started;
}

// A guess's end while hello waits tells nothing: nobody may have read hello yet, or the service coming
// up has yet to answer it. While hello waits, the guess (the earliest of two strays that hold the request
// FIFO) ends, and so does the other, beside a process named as the service that holds nothing or alone:
// either way hello waits for its answer until its limit (34), as it would without the look, and the next
// set-up works. (Alone, the guess's end ended the set-up at once, 209, though the service lived.)
TEST_F(ServiceTest, AGuessEndingWhileHelloWaitsLeavesHelloToItsLimit) {
    const std::string fifo = directory_ + "CH_REQUEST";
    for (const bool idle : {true, false}) {
        SCOPED_TRACE(idle ? "beside a process named as the service that holds nothing" : "no other process");
        Child first, second, coming;
        ASSERT_TRUE(startNamedHolder(&first, {fifo}));
        ASSERT_TRUE(startNamedHolder(&second, {fifo}));
        if (idle) {
            ASSERT_TRUE(startIdleNamed(&coming));
        }
        sim::service::CannedReply hold;
        hold.hold = true;
        service_->setReply(TOV_FN_HELLO, hold);
        palTestSetClock(uint64_t(1) << 40);
        const uint32_t hellos = service_->helloCount();
        TcsHandle client = 0;
        Caller creating(countingClockReads([&] { return tcsClientCreate(&client); }));
        // This create's hello (the last case's, which its create gave up on, stays held).
        ASSERT_TRUE(waitUntil([&] { return service_->helloCount() > hellos; }));
        ASSERT_TRUE(service_->waitForHeld(TOV_FN_HELLO, tovtest::kHangMs));
        first.end();
        second.end();
        EXPECT_EQ(detail::serviceEnd(&gClientSystem, detail::ServiceLook::Now), TCS_RESULT_OK);
        moveClock(29000, [&] { return creating.done(); });
        EXPECT_FALSE(creating.done()) << "hello gave up before its limit";
        moveClock(2000, [&] { return creating.done(); });
        const bool ended = creating.endsInTime();
        if (!ended) service_->releaseHeld(TOV_FN_HELLO, 0);
        creating.join();
        palTestUseRealClock();
        EXPECT_TRUE(ended);
        EXPECT_EQ(creating.result(), TCS_RESULT_TIMEOUT);
        EXPECT_EQ(gClientSystem.clientCount, 0u);
        service_->clearReply(TOV_FN_HELLO);
        coming.end();
        const TcsHandle next = createClient();
        EXPECT_NE(next, 0u);
        EXPECT_EQ(tcsClientDestroy(next), TCS_RESULT_OK);
    }
}

// A process named `name` that holds nothing: every descriptor it was forked with is closed but the pipe
// it says it is ready on (a copy of the stand-in's reader would read the request FIFO for it). Hidden,
// it is not dumpable: a process without the right to trace cannot follow its descriptors. Its fork
// makes only system calls.
bool startNamedHoldingNothing(Child* child, const char* name, bool hidden) {
    int ready[2];
    if (pipe(ready) != 0) return false;
    child->pid = fork();
    if (child->pid == 0) {
        for (int descriptor = 3; descriptor < 1024; ++descriptor) {
            if (descriptor != ready[1]) close(descriptor);
        }
        char said = prctl(PR_SET_NAME, name) == 0 && (!hidden || prctl(PR_SET_DUMPABLE, 0) == 0) ? 1 : 0;
        if (write(ready[1], &said, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char said = 0;
    const bool started = child->pid > 0 && read(ready[0], &said, 1) == 1 && said == 1;
    close(ready[0]);
    return started;
}

// The calling process gives up the right to trace: it can then follow no descriptor of a process that
// is not dumpable, as an ordinary user's can follow none of its own user's seen from a user namespace of
// its own. Only system calls (another thread of the test may hold a lock at the fork).
bool withoutTheRightToTrace() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const uint32_t trace = 1u << CAP_SYS_PTRACE;
    for (__user_cap_data_struct& set : data) {
        set.effective &= ~trace;
        set.permitted &= ~trace;
        set.inheritable &= ~trace;
    }
    return syscall(SYS_capset, &header, data) == 0;
}

// A framework process beside a process named as the service whose descriptors it cannot follow (another
// user's service, or, from a user namespace of its own, any of its own user's: a test binary's as an
// ordinary user): that one may be the service, and is held as a guess. It ends while the framework's
// hello waits for its answer, or while a call waits after hello was answered: its end ends nothing, as
// the service (here the test process's stand-in) still has the framework's output segment attached, and
// the set-up and the call are answered. (Its end, with no process that may be the service left, was
// taken for the service's: the set-up or the call gave 209 while the service served on.) The service
// is looked for under a name of the test's own, so that the stray is the only process that may be it.
TEST_F(ServiceTest, AHiddenProcessNamedAsTheServiceEndsNothingWhereTheServiceLives) {
    SKIP_WITHOUT_THREADS_IN_FORKED_CHILDREN();
    // Of this test process's own: another copy of the test running at once has strays of its own.
    static char kName[16];
    std::snprintf(kName, sizeof kName, "tovHidden%d", int(getpid()));
    tovClientTestSetServiceName(kName);
    for (const bool duringHello : {true, false}) {
        SCOPED_TRACE(duringHello ? "it ends while hello waits" : "it ends while a call waits");
        Child stray, framework;
        ASSERT_TRUE(startNamedHoldingNothing(&stray, kName, true));
        if (duringHello) {
            service_->stallAt(TOV_FN_HELLO);
        } else {
            holdGetParameter(*service_);
        }
        int told[2];
        ASSERT_EQ(pipe(told), 0);
        framework.pid = fork();
        if (framework.pid == 0) {
            close(told[0]);
            uint32_t results[2] = {~0u, ~0u};
            if (withoutTheRightToTrace()) {
                TcsHandle client = 0;
                uint32_t value = 0;
                results[0] = tcsClientCreate(&client);
                results[1] = results[0] == TCS_RESULT_OK ? tcsGetParam(client, 1, &value) : results[0];
                if (write(told[1], results, sizeof results) != ssize_t(sizeof results)) _exit(1);
                tcsClientDestroy(client);
            } else if (write(told[1], results, sizeof results) != ssize_t(sizeof results)) {
                _exit(1);
            }
            _exit(0);
        }
        close(told[1]);
        ASSERT_GT(framework.pid, 0);
        if (duringHello) {
            ASSERT_TRUE(service_->waitForStall(tovtest::kHangMs));
        } else {
            ASSERT_TRUE(service_->waitForHeld(TOV_FN_GET_PARAM, tovtest::kHangMs));
        }
        stray.end();
        // Several of the framework's looks (one every 200 ms while it waits).
        std::this_thread::sleep_for(1500ms);
        if (duringHello) {
            service_->resumeStalled();
        } else {
            ASSERT_TRUE(service_->releaseHeld(TOV_FN_GET_PARAM, TCS_RESULT_OK));
        }
        uint32_t results[2] = {~0u, ~0u};
        pollfd answer{told[0], POLLIN, 0};
        ASSERT_EQ(poll(&answer, 1, tovtest::kHangMs), 1) << "the framework process hung";
        ASSERT_EQ(read(told[0], results, sizeof results), ssize_t(sizeof results));
        close(told[0]);
        EXPECT_EQ(results[0], TCS_RESULT_OK) << "the set-up";
        EXPECT_EQ(results[1], TCS_RESULT_OK) << "the call";
        EXPECT_EQ(waitpid(framework.pid, nullptr, 0), framework.pid);
        framework.pid = -1;
        service_->clearReply(TOV_FN_GET_PARAM);
    }
}

// The calling process moves into a user namespace of its own, its user and group mapped to themselves
// (the maps "<id> <id> 1" made before the fork): it then lists the descriptors of its user's processes
// outside it but can follow none of them, as an ordinary user's test binary, in one of its own, meets
// every other process of its user. Only system calls.
bool intoAUserNamespaceOfItsOwn(const char* userMap, const char* groupMap) {
    if (unshare(CLONE_NEWUSER) != 0) return false;
    for (const auto& [path, text] : {std::pair<const char*, const char*>{"/proc/self/setgroups", "deny"},
                                     {"/proc/self/uid_map", userMap},
                                     {"/proc/self/gid_map", groupMap}}) {
        const int file = open(path, O_WRONLY | O_CLOEXEC);
        const bool written = file >= 0 && write(file, text, std::strlen(text)) == ssize_t(std::strlen(text));
        if (file >= 0) close(file);
        if (!written) return false;
    }
    return true;
}

// What a child process told on its pipe: a result word, within the hang limit (or the given wait).
bool heard(int pipe, uint32_t* word, int waitMs = tovtest::kHangMs) {
    pollfd told{pipe, POLLIN, 0};
    return poll(&told, 1, waitMs) == 1 && read(pipe, word, sizeof *word) == ssize_t(sizeof *word);
}

// Where no process is held (the service, here the test process's stand-in, is not named as the service),
// nobody reading the request FIFO for 2 s ends the transport only where no process that may be the
// service is left. Beside two processes named as the service (two, so that neither is held as a guess)
// whose descriptors the framework process cannot follow (not dumpable, to a framework without the right
// to trace; its own user's, to a framework in a user namespace of its own, which lists them but follows
// none), the service gone (which nothing else tells) ends nothing while they live: a look 2 s into
// nobody reading gives 0, each look until the rule's 2 s have plainly passed on the clock it reads and
// the first after. Once they have ended, 2 s of nobody reading end the transport: the looks give 209,
// waited for (the strays' reaping and the rule's own pacing come when they come), and so does every
// call. (Nobody reading for 2 s ended the transport whatever may still be the service; and a descriptor
// that could not be followed, taken for one that does not hold the FIFO, left no process that may be
// the service: either gave 209 while the two lived.)
TEST_F(ServiceTest, NobodyReadingTheFifoEndsNothingWhileAProcessThatMayBeTheServiceLives) {
    SKIP_WITHOUT_THREADS_IN_FORKED_CHILDREN();
    // A name of this test process's own: another run of the test beside it has strays of its own.
    static char kName[16];
    std::snprintf(kName, sizeof kName, "tovMayBe%d", int(getpid()));
    constexpr uint32_t kNotHidden = 0xFFFFFFFEu;
    // The rule's 2 s are real time (the steady clock), as a service's pause in its reading is.
    constexpr auto kPastTheRule = 2100ms;
    constexpr uint32_t kLookMs = 50;
    tovClientTestSetServiceName(kName);
    const std::string userMap = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1";
    const std::string groupMap = std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1";
    struct Case {
        const char* name;
        bool userNamespace;  // the framework in one of its own, rather than without the right to trace
    };
    for (const Case& c : {Case{"not dumpable, to a framework without the right to trace", false},
                          Case{"its own user's, to a framework in a user namespace of its own", true}}) {
        SCOPED_TRACE(c.name);
        if (service_ == nullptr) {
            ASSERT_NO_FATAL_FAILURE(startService());
        }
        Child strays[2], framework;
        for (Child& stray : strays) ASSERT_TRUE(startNamedHoldingNothing(&stray, kName, !c.userNamespace));
        int told[2], go[2];
        ASSERT_EQ(pipe(told), 0);
        ASSERT_EQ(pipe(go), 0);
        framework.pid = fork();
        if (framework.pid == 0) {
            // Nothing of the test's: a copy of the stand-in's reader would read the request FIFO.
            for (int descriptor = 3; descriptor < 1024; ++descriptor) {
                if (descriptor != told[1] && descriptor != go[0]) close(descriptor);
            }
            const auto tell = [&](uint32_t word) {
                if (write(told[1], &word, sizeof word) != ssize_t(sizeof word)) _exit(1);
            };
            const auto awaitGo = [&] {
                char byte = 0;
                if (read(go[0], &byte, 1) != 1) _exit(1);
            };
            if (!(c.userNamespace ? intoAUserNamespaceOfItsOwn(userMap.c_str(), groupMap.c_str())
                                  : withoutTheRightToTrace())) {
                tell(kNotHidden);
                _exit(0);
            }
            TcsHandle client = 0;
            tell(tcsClientCreate(&client));
            awaitGo();
            // The first look finds nobody reading (or one of the listener's did before it): the rule's
            // time counts from it at the latest.
            detail::serviceEnd(&gClientSystem, detail::ServiceLook::Now);
            const auto firstLook = std::chrono::steady_clock::now();
            uint32_t whileTheyLive = TCS_RESULT_OK;
            for (bool past = false; !past && whileTheyLive == TCS_RESULT_OK;) {
                past = std::chrono::steady_clock::now() - firstLook >= kPastTheRule;
                whileTheyLive = detail::serviceEnd(&gClientSystem, detail::ServiceLook::Now);
                if (!past) palSleep(kLookMs);
            }
            tell(whileTheyLive);
            awaitGo();
            const auto hang = std::chrono::steady_clock::now() + std::chrono::milliseconds(tovtest::kHangMs);
            uint32_t verdict = TCS_RESULT_OK;
            while ((verdict = detail::serviceEnd(&gClientSystem, detail::ServiceLook::Now)) == TCS_RESULT_OK &&
                   std::chrono::steady_clock::now() < hang) {
                palSleep(kLookMs);
            }
            tell(verdict);
            uint32_t value = 0;
            tell(tcsGetParam(client, 1, &value));
            _exit(0);
        }
        close(told[1]);
        close(go[0]);
        ASSERT_GT(framework.pid, 0);
        uint32_t created = 0, whileTheyLive = 0, once = 0, call = 0;
        ASSERT_TRUE(heard(told[0], &created)) << "the framework process hung";
        if (created == kNotHidden) {
            if (geteuid() == 0) FAIL() << "root could not hide the processes' descriptors";
            GTEST_SKIP() << "a user namespace of its own is refused to an ordinary user on this machine";
        }
        EXPECT_EQ(created, TCS_RESULT_OK) << "the set-up";
        service_->die();
        ASSERT_EQ(write(go[1], "g", 1), 1);
        ASSERT_TRUE(heard(told[0], &whileTheyLive)) << "the framework process hung";
        EXPECT_EQ(whileTheyLive, TCS_RESULT_OK) << "nobody reading ended the transport while processes that may be "
                                                   "the service lived";
        for (Child& stray : strays) stray.end();
        ASSERT_EQ(write(go[1], "g", 1), 1);
        // The framework's own wait for the verdict ends first.
        ASSERT_TRUE(heard(told[0], &once, 2 * tovtest::kHangMs)) << "the framework process hung";
        ASSERT_TRUE(heard(told[0], &call)) << "the framework process hung";
        EXPECT_EQ(once, TCS_RESULT_SERVICE) << "nobody reading with no process that may be the service left";
        EXPECT_EQ(call, TCS_RESULT_SERVICE);
        EXPECT_EQ(waitpid(framework.pid, nullptr, 0), framework.pid);
        framework.pid = -1;
        close(told[0]);
        close(go[1]);
        service_.reset();
    }
}

// The process that made this process's channels for hello and holds its FIFOs is the service, held
// surely, whatever was held before hello: here a stray named as the service made the state segment (the
// service attached it) and was held by it until hello was answered. The service runs in a child of the
// test's, named as the service. Once hello is answered, a request FIFO made anew at its name (a fact
// that counts only where no process is held surely) ends nothing, nor does the stray's end, and the
// calls go on; the service's end ends the transport. (Held only as a guess, the FIFO made anew was taken
// for a new service's: the look and every later call gave 209.)
TEST_F(ServiceTest, TheProcessThatMadeTheChannelsForHelloAndHoldsItsFifosIsHeldSurely) {
    SKIP_WITHOUT_THREADS_IN_FORKED_CHILDREN();
    // A name of this test process's own: another run of the test beside it has processes of its own.
    static char kName[16];
    std::snprintf(kName, sizeof kName, "tovMaker%d", int(getpid()));
    tovClientTestSetServiceName(kName);
    service_.reset();
    const std::string fifo = directory_ + "CH_REQUEST";
    // The key the platform gives the state word's name, found before the fork: the stray makes only
    // system calls.
    pal::detail::KeyFile keyFile;
    ASSERT_TRUE(pal::detail::openKeyFile("FPServiceInfoFileMapping", &keyFile));
    pal::detail::closeKeyFile(&keyFile);
    const key_t key = keyFile.key;
    Child stray, service;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    stray.pid = fork();
    if (stray.pid == 0) {
        char said = prctl(PR_SET_NAME, kName) == 0 && shmget(key, 4, IPC_CREAT | 0600) >= 0 ? 1 : 0;
        if (write(ready[1], &said, 1) != 1) _exit(1);
        for (;;) pause();
    }
    ASSERT_GT(stray.pid, 0);
    char said = 0;
    ASSERT_EQ(read(ready[0], &said, 1), 1);
    ASSERT_EQ(said, 1);
    // The fixture's stand-in is gone: the test's one other thread (its limit's watcher) only waits, and the
    // child may start the stand-in's threads.
    service.pid = fork();
    if (service.pid == 0) {
        sim::service::Config config;
        config.pipeDirectory = directory_;
        config.attachStateSegment = true;
        std::unique_ptr<sim::service::ServiceStandIn> standIn;
        if (prctl(PR_SET_NAME, kName) == 0) standIn = sim::service::ServiceStandIn::start(config);
        said = standIn != nullptr ? 1 : 0;
        if (write(ready[1], &said, 1) != 1) _exit(1);
        for (;;) pause();
    }
    ASSERT_GT(service.pid, 0);
    ASSERT_EQ(read(ready[0], &said, 1), 1);
    ASSERT_EQ(said, 1);
    close(ready[0]);
    close(ready[1]);

    TcsHandle client = createClient();
    uint32_t value = 0;
    EXPECT_EQ(tcsGetParam(client, 1, &value), TCS_RESULT_OK);
    ASSERT_EQ(rename(fifo.c_str(), (fifo + ".read").c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A look of the library's, as a waiting call makes every slice of its wait.
    EXPECT_EQ(detail::serviceEnd(&gClientSystem, detail::ServiceLook::Now), TCS_RESULT_OK)
        << "the FIFO made anew at its name was taken for a new service's";
    EXPECT_EQ(tcsGetParam(client, 1, &value), TCS_RESULT_OK);
    stray.end();
    EXPECT_EQ(detail::serviceEnd(&gClientSystem, detail::ServiceLook::Now), TCS_RESULT_OK);
    EXPECT_EQ(tcsGetParam(client, 1, &value), TCS_RESULT_OK);
    service.end();
    EXPECT_EQ(detail::serviceEnd(&gClientSystem, detail::ServiceLook::Now), TCS_RESULT_SERVICE);
    EXPECT_EQ(tcsGetParam(client, 1, &value), TCS_RESULT_SERVICE);
    tcsClientDestroy(client);
    EXPECT_EQ(gClientSystem.clientCount, 0u);
    unlink((fifo + ".read").c_str());
}

// A set-up that begins while the service is down (its request FIFO left at its name, nobody reading),
// whose hello waits for a reader and goes through the FIFO the service, coming up, made anew: that is
// the FIFO hello went through, and only one made anew after it counts as a new service's. The set-up
// gets its answer and the calls are served. The service runs in the test's process, so no process is
// held and the FIFO is a fact that counts. (The FIFO seen when the set-up began was taken for the one
// hello went through: the service's own counted as replaced, and the set-up gave 209.)
TEST_F(ServiceTest, AHelloThroughAFifoTheServiceMadeAnewSinceTheSetUpBeganIsAnswered) {
        const std::string fifo = directory_ + "CH_REQUEST";
    service_->die();
    // Any post of the request's event no request took goes first: the next is hello's.
    service_->requestSignalsLeft();
    // Hello's limit never passes: the set-up ends by its answer or by a fact.
    palTestSetClock(uint64_t(1) << 40);
    TcsHandle client = 0;
    Caller creating([&] { return tcsClientCreate(&client); });
    // Hello's request event is set once the set-up has seen the FIFO at its name: hello waits for a reader.
    ASSERT_TRUE(waitUntil([&] { return service_->requestSignalsLeft() > 0; }));
    const std::unique_ptr<sim::service::ServiceStandIn> killed = std::move(service_);
    // The new FIFO takes the old one's name in one step, and the coming service keeps it as its own:
    // an open of hello's that came while no FIFO was at the name would fail (207), as any open of a
    // FIFO that is not there does.
    ASSERT_EQ(mkfifo((fifo + ".new").c_str(), 0600), 0);
    ASSERT_EQ(rename((fifo + ".new").c_str(), fifo.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(startService());
    const bool ended = creating.endsInTime();
    if (!ended) *gClientSystem.state = TOV_SERVICE_STATE_STOPPED;
    creating.join();
    palTestUseRealClock();
    ASSERT_TRUE(ended) << "the set-up still waited";
    EXPECT_EQ(creating.result(), TCS_RESULT_OK) << "the FIFO hello went through was taken for another";
    uint32_t value = 0;
    EXPECT_EQ(tcsGetParam(client, 1, &value), TCS_RESULT_OK);
    EXPECT_EQ(detail::serviceEnd(&gClientSystem, detail::ServiceLook::Now), TCS_RESULT_OK);
    EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
    // The new one's objects go first: the killed one's record names them too.
    service_.reset();
}

// The guess owed replies rest on: the service answers a process's requests in the order they came. A
// service that breaks it (here an answer held and written after a later request's barrier was
// answered) has the late answer taken for the same thread's next call of that function, once; that
// call's own answer, then belonging to no call, is dropped, and the call after it gets its own.
TEST_F(ServiceTest, AServiceThatAnswersOutOfOrderHasOneLateAnswerTakenAndNoMore) {
    createClient();
    CreateReply before{};
    ASSERT_EQ(rawCreate(&before, 0), TCS_RESULT_OK);
    palTestSetClock(uint64_t(1) << 40);
    sim::service::CannedReply hold;
    hold.hold = true;
    service_->setReply(TOV_FN_CLIENT_CREATE, hold);
    {
        CreateReply lost{};
        Caller gaveUp(countingClockReads([&] { return rawCreate(&lost, 1000); }));
        ASSERT_TRUE(service_->waitForHeld(TOV_FN_CLIENT_CREATE, tovtest::kHangMs));
        moveClock(60000, [&] { return gaveUp.done(); });
        gaveUp.join();
        EXPECT_EQ(gaveUp.result(), TCS_RESULT_TIMEOUT);
    }
    palTestUseRealClock();
    service_->clearReply(TOV_FN_CLIENT_CREATE);
    // The next create's barrier is answered; the create itself is taken and held back, and then the
    // held answer is written.
    service_->stallAt(TOV_FN_CLIENT_CREATE);
    CreateReply taken{};
    Caller next([&] { return rawCreate(&taken, 0); });
    ASSERT_TRUE(service_->waitForStall(tovtest::kHangMs));
    CreateReply late{0, 0, 0xABCDEF};
    Bytes payload(sizeof(late));
    std::memcpy(payload.data(), &late, sizeof(late));
    ASSERT_TRUE(service_->releaseHeld(TOV_FN_CLIENT_CREATE, payload));
    EXPECT_TRUE(next.endsInTime());
    service_->resumeStalled();
    next.join();
    EXPECT_EQ(next.result(), TCS_RESULT_OK);
    EXPECT_EQ(taken.handle, 0xABCDEFu) << "the late answer, taken as the guess is wrong";
    // The next create's own answer, written after it had ended, waits before the call after it.
    const std::string replies = directory_ + "CH_OUTPUT" + std::to_string(getpid());
    EXPECT_TRUE(waitUntil([&] { return fifoPending(replies) >= 32; }));
    CreateReply own{};
    EXPECT_EQ(rawCreate(&own, 0), TCS_RESULT_OK);
    EXPECT_EQ(own.handle, before.handle + 2) << "the call after took an answer not its own";
}

// Identify, answered, waits for its outcome's event. A service that stops, or dies, before it sends
// it never will: the call gives 500 or 209 at once, on a clock that stands still (it waited a quiet
// minute and gave 34, or with the service stopped gave the reply's 0 as if identified).
TEST_F(ServiceTest, IdentifyEndsWhenItsServiceGoesBeforeTheOutcome) {
    for (bool dies : {false, true}) {
        SCOPED_TRACE(dies ? "killed" : "stopped");
        if (service_ == nullptr) {
            ASSERT_NO_FATAL_FAILURE(startService());
        }
        TcsHandle client = createClient();
        sim::service::CannedReply answered;
        answered.payload = {0, 0, 0, 0};
        service_->setReply(TOV_FN_EX_IDENTIFY_USER, answered);
        service_->clearRequests();
        palTestSetClock(uint64_t(1) << 40);
        Caller identifying([] {
            return tcsExIdentifyUser(0x51, 2, 0x61, 4, [](void*, void*, EventRecord*) -> TcsResult { return 0; },
                                     nullptr);
        });
        ASSERT_TRUE(service_->waitForRequest(TOV_FN_EX_IDENTIFY_USER, tovtest::kHangMs));
        palSleep(200);
        EXPECT_FALSE(identifying.done());
        if (dies) service_->die();
        else service_->setState(TOV_SERVICE_STATE_STOPPED);
        const bool ended = identifying.endsInTime();
        if (!ended) palTestAdvanceClock(120000);
        identifying.join();
        palTestUseRealClock();
        EXPECT_TRUE(ended) << "identify still waited for an outcome its service will never send";
        EXPECT_EQ(identifying.result(), dies ? TcsResult(TCS_RESULT_SERVICE) : TcsResult(TOV_RESULT_SERVICE_STOPPED));
        service_->clearReply(TOV_FN_EX_IDENTIFY_USER);
        tcsClientDestroy(client);
        service_.reset();
    }
}

// A call that gave up (34) owes its answer, which may come late or never: a service that drops the
// request, or cannot write its answer, never sends it. The same thread's next call of the same
// function gets its own answer at once, with a limit or without, and so do calls after a barrier
// that was itself given up on; an answer that does come late is still dropped. Creates, each
// answered with the next handle of the stand-in, tell which answer a call took.
TEST_F(ServiceTest, AnAnswerThatNeverComesSwallowsNoLaterAnswer) {
    createClient();
    struct Case {
        const char* name;
        uint32_t nextLimitMs;    // of the same thread's next create
        bool barrierGivenUpOn;   // the service stalls at the barrier until a call gave up on it too
    };
    for (const Case& c : {Case{"next call with a limit", 60000, false}, Case{"next call without a limit", 0, false},
                          Case{"the barrier given up on too", 60000, true}}) {
        SCOPED_TRACE(c.name);
        const CreateReply before = answeredThenDropped(*service_);
        aCreateGivesUp(*service_, TOV_FN_CLIENT_CREATE);
        service_->clearReply(TOV_FN_CLIENT_CREATE);
        if (c.barrierGivenUpOn) {
            // The next call's barrier is taken and not answered until that call gave up too.
            service_->stallAt(TOV_FN_SUSPENDED_STATE);
            CreateReply stalled{};
            Caller gaveUp(countingClockReads([&] { return rawCreate(&stalled, 1000); }));
            ASSERT_TRUE(service_->waitForStall(tovtest::kHangMs));
            moveClock(60000, [&] { return gaveUp.done(); });
            gaveUp.join();
            EXPECT_EQ(gaveUp.result(), TCS_RESULT_TIMEOUT);
            service_->resumeStalled();
        }
        // Only the clock ends a wait for an answer taken for the lost one: it stands still now.
        CreateReply own{};
        Caller next([&] { return rawCreate(&own, c.nextLimitMs); });
        const bool ended = next.endsInTime();
        if (!ended) palTestAdvanceClock(120000);
        if (!ended && c.nextLimitMs == 0) *gClientSystem.state = TOV_SERVICE_STATE_STOPPED;
        next.join();
        palTestUseRealClock();
        ASSERT_TRUE(ended) << "the call's own answer was taken for the lost one";
        EXPECT_EQ(next.result(), TCS_RESULT_OK);
        EXPECT_EQ(own.handle, before.handle + 1) << "the call took an answer not its own";
        // The lost create, the barrier of each create that found its pair owed (one given up on is
        // owed itself, and the next call sends a barrier of another pair), the next create.
        EXPECT_EQ(service_->requests().size(), c.barrierGivenUpOn ? 4u : 3u);
    }
}

// A barrier that is never answered (the service dropped it, as it may drop a request it could not
// read whole) stops no later call: the call that sent it cannot tell and gives up at its limit, but
// the next one sends a barrier of its own, whose answer settles every older debt. Later creates, with
// limits and without, and a get parameter get their own answers on a clock that stands still, the
// barrier dropped once or never answered at all (the service drops every suspended-state request).
TEST_F(ServiceTest, ABarrierNeverAnsweredStopsNoLaterCall) {
    TcsHandle client = createClient();
    for (bool never : {false, true}) {
        SCOPED_TRACE(never ? "never answered" : "dropped once");
        const CreateReply before = answeredThenDropped(*service_);
        // The create, then the barrier the next create sends, are taken and never answered.
        aCreateGivesUp(*service_, TOV_FN_CLIENT_CREATE, [&] { service_->clearReply(TOV_FN_CLIENT_CREATE); });
        sim::service::CannedReply drop;
        drop.drop = true;
        service_->setReply(TOV_FN_SUSPENDED_STATE, drop);
        aCreateGivesUp(*service_, TOV_FN_SUSPENDED_STATE, [&] {
            if (!never) service_->clearReply(TOV_FN_SUSPENDED_STATE);
        });
        // Only the clock could end a wait for an answer that never comes: it stands still now.
        uint64_t expected = before.handle;
        for (uint32_t limit : {5000u, 5000u, 0u}) {
            CreateReply own{};
            Caller next([&] { return rawCreate(&own, limit); });
            const bool ended = next.endsInTime();
            if (!ended) *gClientSystem.state = TOV_SERVICE_STATE_STOPPED;
            next.join();
            ASSERT_TRUE(ended) << "a create with limit " << limit << " waited for the dropped barrier";
            EXPECT_EQ(next.result(), TCS_RESULT_OK);
            EXPECT_EQ(own.handle, ++expected) << "the create took an answer not its own";
        }
        uint32_t value = 9;
        EXPECT_EQ(tcsGetParam(client, 1, &value), TCS_RESULT_OK);
        EXPECT_EQ(value, 0u);
        palTestUseRealClock();
        service_->clearReply(TOV_FN_SUSPENDED_STATE);
    }
}

struct NumberedReply {
    uint32_t result;
    uint32_t number;  // the stand-in's count of the function's answers
};

// A reply whose writer pauses in its middle past the stall time (a service descheduled in the middle
// of an image on a busy machine) gives 209, and its rest, whenever it comes, is dropped by the length
// its header gave: the next call of the same function and thread gets its own answer (the second of
// the stand-in's numbered ones), its payload whole. The rest comes before the next call, after its
// request, in two parts around it, or the writer paused inside the header; a reply longer than the
// FIFO holds pauses past what the FIFO took.
TEST_F(ServiceTest, TheRestOfAReplyThatStalledIsDroppedWhenItComes) {
    createClient();
    constexpr uint8_t kFunction = 103;
    const std::string requests = directory_ + "CH_REQUEST";
    const std::string replies = directory_ + "CH_OUTPUT" + std::to_string(getpid());
    struct Case {
        const char* name;
        uint32_t length;                 // of the reply's payload
        std::vector<uint32_t> pausesAt;  // into the reply, its header first
        bool restFirst;                  // the rest (or its first part) comes before the next call
    };
    for (const Case& c : {Case{"the rest before the next call", 200, {60}, true},
                          Case{"the rest after the next call's request", 200, {60}, false},
                          Case{"paused inside the header", 200, {9}, false},
                          Case{"a part before the next call, the rest after its request", 200, {60, 120}, true},
                          Case{"past what the FIFO holds", 300000, {100000}, false}}) {
        SCOPED_TRACE(c.name);
        sim::service::CannedReply reply;
        reply.payload.resize(c.length);
        for (size_t at = 8; at < reply.payload.size(); ++at) reply.payload[at] = uint8_t(at * 7 + 3);
        reply.numbered = true;
        reply.pausesAt = c.pausesAt;
        service_->setReply(kFunction, reply);
        void* buffer = nullptr;
        uint32_t capacity = 0;
        // Only the paused reply is to stall out soon; the others keep the library's 3 s, so that a
        // writer the machine holds back in the middle of a long one is not taken for a pause.
        tovClientTestSetStallMs(300);
        EXPECT_EQ(tcsFPClientTransferCallEx(&gClientSystem, kFunction, nullptr, 0, &buffer, &capacity, 0, 1),
                  TCS_RESULT_SERVICE);
        tovClientTestSetStallMs(0);
        ASSERT_TRUE(service_->waitForReplyPause(tovtest::kHangMs));
        reply.pausesAt.clear();
        service_->setReply(kFunction, reply);
        const size_t restAt = c.pausesAt.back();
        if (c.restFirst) {
            service_->resumeReply();
            const size_t waits = c.pausesAt.size() > 1 ? restAt - c.pausesAt.front() : 16 + c.length - restAt;
            EXPECT_TRUE(waitUntil([&] { return fifoPending(replies) == waits; }));
        }
        const size_t ahead = fifoPending(requests);
        Caller next(
            [&] { return tcsFPClientTransferCallEx(&gClientSystem, kFunction, nullptr, 0, &buffer, &capacity, 0, 1); });
        if (c.pausesAt.size() > 1 || !c.restFirst) {
            EXPECT_TRUE(waitUntil([&] { return fifoPending(requests) >= ahead + 64; })) << "the next request went";
            if (c.pausesAt.size() > 1) {
                ASSERT_TRUE(service_->waitForReplyPause(tovtest::kHangMs));
            }
            service_->resumeReply();
        }
        const bool ended = next.endsInTime();
        if (!ended) *gClientSystem.state = TOV_SERVICE_STATE_STOPPED;
        next.join();
        ASSERT_TRUE(ended);
        EXPECT_EQ(next.result(), TCS_RESULT_OK);
        ASSERT_EQ(capacity, c.length);
        NumberedReply own{};
        std::memcpy(&own, buffer, sizeof(own));
        EXPECT_EQ(own.number, 2u) << "the call took another answer for its own";
        EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(buffer) + 8, reply.payload.data() + 8, c.length - 8), 0);
        palRealFree(buffer);
        buffer = nullptr;
        // The stream is in step for the call after it too.
        CreateReply created{};
        EXPECT_EQ(rawCreate(&created, 0), TCS_RESULT_OK);
        service_->clearReply(kFunction);
    }
}

// Set and get parameter as raw calls: set parameter's answer is the result word alone.
TcsResult rawSetParameter() {
    const uint8_t record[16] = {};
    uint32_t result = 0;
    return tcsFPClientTransferCall(&gClientSystem, TOV_FN_SET_PARAM, record, sizeof(record), &result, sizeof(result),
                                   0, 1);
}
TcsResult rawGetParameter(uint32_t timeoutMs) {
    const uint8_t record[16] = {};
    uint8_t reply[8] = {};
    return tcsFPClientTransferCall(&gClientSystem, TOV_FN_GET_PARAM, record, sizeof(record), reply, sizeof(reply),
                                   timeoutMs, 1);
}

// A get parameter limited to 1 s gives up once the service, stalled at it, took it and the clock moved;
// the service stays stalled.
void aGetParameterGivesUpStalled(sim::service::ServiceStandIn& service) {
    service.stallAt(TOV_FN_GET_PARAM);
    palTestSetClock(uint64_t(1) << 40);
    Caller gaveUp(countingClockReads([] { return rawGetParameter(1000); }));
    ASSERT_TRUE(service.waitForStall(tovtest::kHangMs));
    moveClock(60000, [&] { return gaveUp.done(); });
    gaveUp.join();
    palTestUseRealClock();
    EXPECT_EQ(gaveUp.result(), TCS_RESULT_TIMEOUT);
}

// A set parameter on a thread of its own, sent to a service stalled at an earlier request: returned
// once its request waits in the request FIFO.
std::unique_ptr<Caller> setParameterBehindTheStall(const std::string& requests) {
    const size_t ahead = fifoPending(requests);
    auto set = std::make_unique<Caller>(rawSetParameter);
    EXPECT_TRUE(waitUntil([&] { return fifoPending(requests) >= ahead + 64 + 16; }));
    return set;
}

// A reply whose length lied leaves the stream out of step, and the answer behind it can be read so: its
// result word taken for the length (0) of a header of nobody's, it was dropped, and its call waited
// for ever on a service that had answered. Two roads: the rest of a reply that stalled (its length
// claimed 24 bytes more than it carried) taken from a reply to another thread, which came first, and
// from the answer's first bytes (as a soak run met it); a late answer, owed, that carried 12 bytes more
// than its length said. The call ends with 209 once the FIFO stays silent for the stall time, and the
// next call gets its own answer.
TEST_F(ServiceTest, AnAnswerReadOutOfStepEndsItsCall) {
    createClient();
    const std::string requests = directory_ + "CH_REQUEST";
    struct Case {
        const char* name;
        std::function<void()> before;  // leaves the stream so that set parameter's answer is read out of step
        bool stalled;                  // at get parameter: it goes on once set parameter's request is in
    };
    const Case cases[] = {
        {"the rest of a reply that stalled taken from a reply to another thread",
         [&] {
             sim::service::CannedReply claimsMore;
             claimsMore.payload = Bytes(8, 0);
             claimsMore.overrideLength = true;
             claimsMore.lengthField = 8 + 24;
             service_->setReply(TOV_FN_GET_PARAM, claimsMore);
             // Only this reply is to stall out soon.
             tovClientTestSetStallMs(300);
             EXPECT_EQ(rawGetParameter(0), TCS_RESULT_SERVICE);
             tovClientTestSetStallMs(0);
             sim::service::CannedReply otherFirst;
             otherFirst.payload = Bytes(4, 0);
             otherFirst.otherThreadFirst = true;
             service_->setReply(TOV_FN_SET_PARAM, otherFirst);
         },
         false},
        {"a late answer that carried more than its length said",
         [&] {
             sim::service::CannedReply carriesMore;
             carriesMore.payload = Bytes(16, 0);
             carriesMore.overrideLength = true;
             carriesMore.lengthField = 4;
             service_->setReply(TOV_FN_GET_PARAM, carriesMore);
             aGetParameterGivesUpStalled(*service_);
         },
         true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.before());
        std::unique_ptr<Caller> set =
            c.stalled ? setParameterBehindTheStall(requests) : std::make_unique<Caller>(rawSetParameter);
        if (c.stalled) service_->resumeStalled();
        const bool ended = set->endsInTime();
        if (!ended) *gClientSystem.state = TOV_SERVICE_STATE_STOPPED;
        set->join();
        ASSERT_TRUE(ended) << "the call waited for an answer it had read out of step";
        EXPECT_EQ(set->result(), TCS_RESULT_SERVICE);
        service_->clearReply(TOV_FN_GET_PARAM);
        service_->clearReply(TOV_FN_SET_PARAM);
        CreateReply created{};
        EXPECT_EQ(rawCreate(&created, 0), TCS_RESULT_OK);
        EXPECT_NE(created.handle, 0u);
    }
}

// A call reads the reply FIFO from before its request goes. The end of file that closed the reader
// (its writer closed it under a call that gave up, and the call waiting saw it) may come while the
// service still has an older answer to write: a service that waits for the FIFO's reader to write it
// reads no request meanwhile, and a request longer than the FIFO holds, written before its call opened
// the reader again, waited for ever (as a soak run met it). Here the older answer is a set parameter's
// sent while a get parameter was owed, and the request a create's of 200000 bytes.
TEST_F(ServiceTest, ALongRequestAfterTheReplyFifoEndedGoesInWhileAnOlderAnswerWaits) {
    createClient();
    // Get parameter's answer, once set parameter's request is in, closes the reply FIFO; set
    // parameter's is written only once its call has seen that.
    sim::service::CannedReply vanish;
    vanish.vanish = true;
    service_->setReply(TOV_FN_GET_PARAM, vanish);
    ASSERT_NO_FATAL_FAILURE(aGetParameterGivesUpStalled(*service_));
    std::unique_ptr<Caller> set = setParameterBehindTheStall(directory_ + "CH_REQUEST");
    service_->stallAt(TOV_FN_SET_PARAM);
    service_->resumeStalled();
    ASSERT_TRUE(set->endsInTime());
    EXPECT_EQ(set->result(), TCS_RESULT_SERVICE);
    ASSERT_TRUE(service_->waitForStall(tovtest::kHangMs));
    service_->clearReply(TOV_FN_GET_PARAM);
    service_->resumeStalled();
    const Bytes payload(200000, 0x5A);
    CreateReply created{};
    Caller create([&] {
        return tcsFPClientTransferCall(&gClientSystem, TOV_FN_CLIENT_CREATE, payload.data(), uint32_t(payload.size()),
                                       &created, sizeof(created), 0, 1);
    });
    const bool ended = create.endsInTime();
    // A request still waiting is let in: a reader of the test's own lets the older answer go.
    const std::string replies = directory_ + "CH_OUTPUT" + std::to_string(getpid());
    const int reader = ended ? -1 : open(replies.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    create.join();
    if (reader >= 0) close(reader);
    ASSERT_TRUE(ended) << "the request waited for the service, which waited for the reply FIFO's reader";
    EXPECT_EQ(create.result(), TCS_RESULT_OK);
    EXPECT_NE(created.handle, 0u);
}

// Waiting while suspended, a call asks every 5 s whether the service still is (5 s each ask at most).
// One ask whose answer never comes owes it; the next asks get their own answers, and the call goes on
// once the service says it is no longer suspended (every later ask's answer was dropped as the one
// before's, and the call waited for ever while the service answered "not suspended" each time).
TEST_F(ServiceTest, WaitingWhileSuspendedGoesOnThoughOneAskWentUnanswered) {
    TcsHandle client = createClient();
    ASSERT_EQ(tcsSetParam(client, 13, 1), TCS_RESULT_OK);
    service_->setSuspended(true);
    sim::service::CannedReply drop;
    drop.drop = true;
    service_->setReply(TOV_FN_SUSPENDED_STATE, drop);
    service_->clearRequests();
    palTestSetClock(uint64_t(1) << 40);
    Caller waiting(countingClockReads([] { return tcsSensorAbortFingerprint(0x51); }));
    const auto ended = [&] { return waiting.done(); };
    ASSERT_TRUE(service_->waitForRequest(TOV_FN_SENSOR_ABORT_FINGERPRINT, tovtest::kHangMs));
    // The first ask after 5 s goes unanswered and is given up 5 s later.
    moveClock(11000, ended);
    EXPECT_EQ(requestsOf(TOV_FN_SUSPENDED_STATE).size(), 1u);
    service_->clearReply(TOV_FN_SUSPENDED_STATE);
    service_->setSuspended(false);
    moveClock(30000, ended);
    const bool done = waiting.endsInTime();
    if (!done) service_->raiseEvent(uint32_t(getpid()), TOV_EVENT_SERVICE_RESUMED, 0, 0, 0, 0, {});
    waiting.join();
    palTestUseRealClock();
    EXPECT_TRUE(done) << "the call still waited for a resume the service had long said";
    EXPECT_EQ(waiting.result(), TCS_RESULT_OK);
    EXPECT_EQ(requestsOf(TOV_FN_SENSOR_ABORT_FINGERPRINT).size(), 2u);
    EXPECT_EQ(tcsSetParam(client, 13, 0), TCS_RESULT_OK);
}

// Bytes waiting in a FIFO, and whether it is locked, looked at from another process: a descriptor of
// the FIFO closed in this one would drop the lock of a request this process writes.
bool inOtherProcess(const std::string& path, const std::function<bool(int)>& look) {
    const pid_t other = fork();
    if (other == 0) {
        const int descriptor = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        _exit(descriptor >= 0 && look(descriptor) ? 0 : 1);
    }
    int status = -1;
    waitpid(other, &status, 0);
    return other > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool fifoFull(int descriptor) {
    int pending = 0;
    return ioctl(descriptor, FIONREAD, &pending) == 0 && pending == 65536;
}

// A request longer than the FIFO takes at once keeps its call's limit: the service stops reading at
// another process's request, and a call limited to 2 s sending a firmware image gives up (34) when
// its 2 s have passed on the clock, and a cancel from another thread, which writes past the process
// mutex, gives up behind it at its own limit; neither waits for the service. The rest of the image
// goes on after the call gave up: the service reads it whole, the other process's requests and this
// one's next call come through, and the late answer is not the next call's.
TEST_F(ServiceTest, AWriteOfALongRequestKeepsItsCallsLimit) {
    TcsHandle client = createClient();
    const std::string requests = directory_ + "CH_REQUEST";
    service_->stallAt(TOV_FN_EFI_PROGRAM);
    const std::string go = directory_ + "go";
    std::ofstream(go) << "go";
    const pid_t other = fork();
    if (other == 0) {
        const std::string prefix = directory_ + "k_";
        execl(TOV_REQUEST_WRITER, TOV_REQUEST_WRITER, directory_.c_str(), prefix.c_str(), "1", "1",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(other, 0);
    auto otherEnds = [&] {
        int status = -1;
        const bool ended = waitUntil([&] { return waitpid(other, &status, WNOHANG) == other; });
        if (!ended) {
            kill(other, SIGKILL);
            waitpid(other, &status, 0);
        }
        unlink(go.c_str());
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    if (!service_->waitForStall(tovtest::kHangMs)) {
        otherEnds();
        FAIL() << "the other process's request never came";
    }
    constexpr uint32_t kImage = 262144;
    Bytes request(16 + kImage);
    for (size_t at = 0; at < request.size(); ++at) request[at] = uint8_t(at * 7 + 3);
    palTestSetClock(uint64_t(1) << 40);
    uint32_t reply = 0;
    Caller writing(countingClockReads([&] {
        return tcsFPClientTransferCall(&gClientSystem, TOV_FN_EFI_PROGRAM, request.data(), uint32_t(request.size()),
                                       &reply, sizeof(reply), 2000, 1);
    }));
    // The image fills the FIFO, and the call waits in its write.
    EXPECT_TRUE(waitUntil([&] { return inOtherProcess(requests, fifoFull); }));
    const uint64_t sensor = 0x51;
    Caller cancelling([&] {
        return tcsFPClientTransferCall(&gClientSystem, TOV_FN_EX_CANCEL, &sensor, sizeof(sensor), nullptr, 0, 0, 0);
    });
    palSleep(100);
    EXPECT_FALSE(writing.done()) << "the call gave up before its limit";
    EXPECT_FALSE(cancelling.done()) << "the cancel went into the middle of the image";
    moveClock(2000, [&] { return writing.done(); }, 500);
    const bool gaveUp = writing.endsInTime();
    // The cancel's own limit, the longest wait of a call for the FIFO.
    palTestAdvanceClock(60000);
    const bool cancelGaveUp = cancelling.endsInTime();
    service_->resumeStalled();
    writing.join();
    cancelling.join();
    palTestUseRealClock();
    EXPECT_TRUE(gaveUp) << "the call waited in its write past its limit";
    EXPECT_EQ(writing.result(), TCS_RESULT_TIMEOUT);
    EXPECT_TRUE(cancelGaveUp) << "the cancel waited behind the write past its limit";
    EXPECT_EQ(cancelling.result(), TCS_RESULT_TIMEOUT);
    EXPECT_TRUE(otherEnds()) << "the other process's requests were not all answered";
    uint32_t value = 9;
    EXPECT_EQ(tcsGetParam(client, 1, &value), TCS_RESULT_OK);
    EXPECT_EQ(value, 0u);
    const auto images = requestsOf(TOV_FN_EFI_PROGRAM);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[1].process, uint32_t(getpid()));
    EXPECT_TRUE(images[1].payload == request) << "the image did not reach the service whole";
    EXPECT_TRUE(requestsOf(TOV_FN_EX_CANCEL).empty());
}

// A long request whose call gave up in the middle of its write (the service read nothing meanwhile)
// is written on by a thread of its own, and the service reads it whole and answers it: the call owes
// that answer. The same thread's retry of the same function gets its own answer, not the first's, the
// first answered only after the retry was made (the stand-in numbers its answers).
TEST_F(ServiceTest, ARetryAfterALongRequestWrittenOnAfterItsCallGaveUpGetsItsOwnAnswer) {
    createClient();
    const std::string requests = directory_ + "CH_REQUEST";
    sim::service::CannedReply numbered;
    numbered.payload.resize(8);
    numbered.numbered = true;
    service_->setReply(TOV_FN_EFI_PROGRAM, numbered);
    // The service stops reading at a cancel of this process (which reads no answer).
    service_->stallAt(TOV_FN_EX_CANCEL);
    const uint64_t sensor = 0x51;
    ASSERT_EQ(tcsFPClientTransferCall(&gClientSystem, TOV_FN_EX_CANCEL, &sensor, sizeof(sensor), nullptr, 0, 0, 0),
              TCS_RESULT_OK);
    ASSERT_TRUE(service_->waitForStall(tovtest::kHangMs));
    Bytes image(16 + 262144);
    for (size_t at = 0; at < image.size(); ++at) image[at] = uint8_t(at * 7 + 3);
    palTestSetClock(uint64_t(1) << 40);
    NumberedReply first{};
    Caller writing(countingClockReads([&] {
        return tcsFPClientTransferCall(&gClientSystem, TOV_FN_EFI_PROGRAM, image.data(), uint32_t(image.size()), &first,
                                       sizeof(first), 2000, 1);
    }));
    EXPECT_TRUE(waitUntil([&] { return inOtherProcess(requests, fifoFull); }));
    moveClock(2000, [&] { return writing.done(); }, 500);
    const bool gaveUp = writing.endsInTime();
    if (!gaveUp) palTestAdvanceClock(60000);
    writing.join();
    palTestUseRealClock();
    ASSERT_TRUE(gaveUp);
    EXPECT_EQ(writing.result(), TCS_RESULT_TIMEOUT);
    // The retry goes before the service has answered the first.
    NumberedReply retried{};
    Caller retry([&] {
        return tcsFPClientTransferCall(&gClientSystem, TOV_FN_EFI_PROGRAM, image.data(), uint32_t(image.size()),
                                       &retried, sizeof(retried), 0, 1);
    });
    palSleep(100);
    service_->resumeStalled();
    const bool ended = retry.endsInTime();
    if (!ended) *gClientSystem.state = TOV_SERVICE_STATE_STOPPED;
    retry.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(retry.result(), TCS_RESULT_OK);
    EXPECT_EQ(retried.number, 2u) << "the retry took the first request's answer";
    const auto images = requestsOf(TOV_FN_EFI_PROGRAM);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_TRUE(images[0].payload == image) << "the first image did not reach the service whole";
}

// A service slow to make a new process's channels (busy, or paused, as it answers hello): the set-up
// waits for them within hello's own limit, on a clock that stands still here, and works once they are
// made; a service that dies meanwhile fails it at once, not at the end of the limit, where no process
// that may be the service is left (it is looked for under a name no process has: the machine's processes
// named as the service, whose descriptors this one may not read, may each be it); and a release of the
// calling thread's calls meanwhile (as tfs_dev_exit's from another thread) ends its wait for hello's
// reply FIFO at once, leaving no client behind. (Released, the wait went on to hello's limit: the
// release returned at its bound with the set-up still in the library, which a framework that unloads
// the library then unloaded under it.)
TEST_F(ServiceTest, HelloWaitsForItsChannelsWithinItsLimitWhileTheServiceLives) {
    const std::string replies = directory_ + "CH_OUTPUT" + std::to_string(getpid());
    enum class Meanwhile { Nothing, ServiceDies, CallsReleased };
    for (const Meanwhile meanwhile : {Meanwhile::Nothing, Meanwhile::ServiceDies, Meanwhile::CallsReleased}) {
        SCOPED_TRACE(meanwhile == Meanwhile::ServiceDies     ? "the service dies meanwhile"
                     : meanwhile == Meanwhile::CallsReleased ? "the calls are released meanwhile"
                                                             : "the channels come late");
        if (service_ == nullptr) {
            ASSERT_NO_FATAL_FAILURE(startService());
        }
        palTestSetClock(uint64_t(1) << 40);
        service_->stallAt(TOV_FN_HELLO);
        static std::atomic<bool> gReleased;
        gReleased = false;
        TcsHandle client = 0;
        Caller creating([&] {
            tovClientThreadCallsEndWhen([](const void*) { return gReleased.load(); }, nullptr);
            const TcsResult created = tcsClientCreate(&client);
            tovClientThreadCallsEndWhen(nullptr, nullptr);
            return created;
        });
        ASSERT_TRUE(service_->waitForStall(tovtest::kHangMs));
        // Far longer than the second of looks the set-up gave the channels.
        EXPECT_FALSE(creating.endsInTime(3s)) << "the set-up gave up on a service that lives";
        EXPECT_NE(access(replies.c_str(), F_OK), 0) << "hello's reply FIFO was there";
        if (meanwhile == Meanwhile::ServiceDies) service_->die();
        else if (meanwhile == Meanwhile::CallsReleased) gReleased = true;
        else service_->resumeStalled();
        const bool ended = creating.endsInTime();
        if (!ended) palTestAdvanceClock(60000);
        creating.join();
        palTestUseRealClock();
        ASSERT_TRUE(ended) << "the set-up still waited";
        if (meanwhile == Meanwhile::ServiceDies) {
            EXPECT_EQ(creating.result(), TCS_RESULT_SERVICE);
            EXPECT_EQ(gClientSystem.clientCount, 0u);
            service_.reset();
        } else if (meanwhile == Meanwhile::CallsReleased) {
            EXPECT_EQ(creating.result(), TCS_RESULT_TIMEOUT);
            EXPECT_EQ(gClientSystem.clientCount, 0u);
        } else {
            EXPECT_EQ(creating.result(), TCS_RESULT_OK);
            EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
        }
    }
}

// A service that answers hello and makes the process's event channel later: the set-up waits for the
// channel, on a clock that stands still here, and works once it is made; a release of the calling
// thread's calls meanwhile (as tfs_dev_exit's from another thread) ends that wait at once, leaving no
// client behind, though hello's limit has not passed. (The wait went on to hello's limit.)
TEST_F(ServiceTest, AnEventChannelMadeAfterHellosAnswerIsWaitedForUntilItComesOrTheCallsAreReleased) {
    for (const bool released : {false, true}) {
        SCOPED_TRACE(released ? "the calls are released meanwhile" : "the channel comes");
        service_.reset();
        ASSERT_NO_FATAL_FAILURE(startService([](sim::service::Config& config) { config.eventChannelLate = true; }));
        palTestSetClock(uint64_t(1) << 40);
        static std::atomic<bool> gReleased;
        gReleased = false;
        TcsHandle client = 0;
        Caller creating([&] {
            tovClientThreadCallsEndWhen([](const void*) { return gReleased.load(); }, nullptr);
            const TcsResult created = tcsClientCreate(&client);
            tovClientThreadCallsEndWhen(nullptr, nullptr);
            return created;
        });
        ASSERT_TRUE(waitUntil([&] { return service_->helloCount() == 1; }));
        // The set-up looks for the channel several times (it may not have reached its wait yet).
        EXPECT_FALSE(creating.endsInTime(1s)) << "the set-up gave up on the channel";
        if (released) {
            gReleased = true;
        } else {
            ASSERT_TRUE(service_->makeLateEventChannels());
        }
        const bool ended = creating.endsInTime();
        if (!ended) palTestAdvanceClock(60000);
        creating.join();
        palTestUseRealClock();
        ASSERT_TRUE(ended) << "the set-up still waited for the channel";
        if (released) {
            EXPECT_NE(creating.result(), TCS_RESULT_OK);
            EXPECT_EQ(gClientSystem.clientCount, 0u);
        } else {
            EXPECT_EQ(creating.result(), TCS_RESULT_OK);
            EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
        }
    }
}

// A call that waits while the service is suspended (client parameter 13), the service having said so
// before the call (nothing sent) or answered the call's request 357: it waits for the resume, on a clock
// that stands still here, and a release of its thread's calls (as tfs_dev_exit's from another thread)
// ends it at once with 34, sending nothing more. (It waited for the resume however long the service
// stayed suspended: the release returned at its bound with the call still in the library, which a
// framework that unloads the library then unloaded under it.)
TEST_F(ServiceTest, ACallWaitingForASuspendedServicesResumeEndsWithItsRelease) {
    TcsHandle client = createClient();
    ASSERT_EQ(tcsSetParam(client, 13, 1), TCS_RESULT_OK);
    for (const bool saidBefore : {true, false}) {
        SCOPED_TRACE(saidBefore ? "suspended before the call" : "the call's request answered 357");
        service_->setSuspended(true);
        if (saidBefore) {
            ASSERT_TRUE(service_->raiseEvent(uint32_t(getpid()), TOV_EVENT_SERVICE_SUSPENDED, 0, 0, 0, 0, {}));
            ASSERT_TRUE(waitUntil([] { return tovFlagGet(&gClientSystem.suspended) != 0; }));
        }
        service_->clearRequests();
        palTestSetClock(uint64_t(1) << 40);
        static std::atomic<bool> gReleased;
        gReleased = false;
        Caller waiting([] {
            tovClientThreadCallsEndWhen([](const void*) { return gReleased.load(); }, nullptr);
            const TcsResult aborted = tcsSensorAbortFingerprint(0x51);
            tovClientThreadCallsEndWhen(nullptr, nullptr);
            return aborted;
        });
        if (!saidBefore) {
            ASSERT_TRUE(service_->waitForRequest(TOV_FN_SENSOR_ABORT_FINGERPRINT, tovtest::kHangMs));
        }
        EXPECT_FALSE(waiting.endsInTime(1s)) << "the call gave up on the resume";
        gReleased = true;
        const bool ended = waiting.endsInTime();
        service_->setSuspended(false);
        if (!ended) service_->raiseEvent(uint32_t(getpid()), TOV_EVENT_SERVICE_RESUMED, 0, 0, 0, 0, {});
        waiting.join();
        palTestUseRealClock();
        ASSERT_TRUE(ended) << "the call still waited for the resume";
        EXPECT_EQ(waiting.result(), TCS_RESULT_TIMEOUT);
        EXPECT_EQ(requestsOf(TOV_FN_SENSOR_ABORT_FINGERPRINT).size(), saidBefore ? 0u : 1u);
        tovFlagSet(&gClientSystem.suspended, 0);
    }
    EXPECT_EQ(tcsSetParam(client, 13, 0), TCS_RESULT_OK);
}

}  // namespace
}  // namespace tov::client::testing
