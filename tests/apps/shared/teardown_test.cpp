// The transport's end meeting work in flight: a callback still running when the last client goes, the
// calls a callback makes meanwhile, and a child forked while the transport is up (or before it was).
#include "tests/apps/shared/fixture.h"
#include "tests/forked_set_ups.h"
#include "tests/hang_limit.h"

#include "apps/shared/detail/teardown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tov::client::testing {
namespace {

using tovtest::kHangMs;

bool waitUntilSet(const std::atomic<bool>& flag) {
    for (int waited = 0; !flag && waited < kHangMs; waited += 5) palSleep(5);
    return flag;
}

// A callback that holds a mutex of its own, taken and given back by hand as a C callback does: a thread
// ended inside it leaves the mutex locked for good.
struct Slow {
    std::mutex own;
    std::atomic<bool> entered{false};
    std::atomic<bool> returned{false};
};

TcsResult holdsItsMutex(void*, void* context, EventRecord*) {
    auto* slow = static_cast<Slow*>(context);
    slow->own.lock();
    slow->entered = true;
    std::this_thread::sleep_for(std::chrono::seconds(6));
    slow->own.unlock();
    slow->returned = true;
    return TCS_RESULT_OK;
}

// The last client destroyed while its callback runs, holding its own mutex for 6 s: the destroy
// returns once the callback has, and the mutex is free. (The handler was cancelled inside the callback
// 4 s into the tear-down, and the callback's mutex stayed locked.)
TEST_F(ServiceTest, TearDownWaitsForARunningCallbackThatHoldsItsOwnMutex) {
    const TcsHandle client = createClient();
    Slow slow;
    ASSERT_EQ(tcsClientEventsAddCallback(client, holdsItsMutex, &slow), TCS_RESULT_OK);
    ASSERT_EQ(service_->raiseClientEvent(1, 0, {}), 1u);
    ASSERT_TRUE(waitUntilSet(slow.entered));
    EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
    EXPECT_TRUE(slow.returned) << "the destroy returned while the callback ran, or the callback was ended";
    ASSERT_TRUE(slow.own.try_lock()) << "the callback's mutex stayed locked";
    slow.own.unlock();
}

// A callback that calls the library from inside, once the tear-down it runs under has said goodbye.
struct Inside {
    sim::service::ServiceStandIn* service = nullptr;
    TcsHandle client = 0;
    std::function<TcsResult()> call;
    std::atomic<bool> entered{false};
    std::atomic<TcsResult> result{0xFFFFFFFFu};
};

TcsResult callsDuringTheTearDown(void*, void* context, EventRecord*) {
    auto* inside = static_cast<Inside*>(context);
    inside->entered = true;
    inside->service->waitForRequest(TOV_FN_GOODBYE, kHangMs);
    inside->result = inside->call();
    return TCS_RESULT_OK;
}

// A callback's call while the last destroy tears the transport down gets 214 at once: a call, a
// destroy, a create. The tear-down then ends. (Each waited for the process mutex that the tear-down
// held while it waited for the callback.)
TEST_F(ServiceTest, ACallFromACallbackDuringTheTearDownGetsAClearResult) {
    struct Case {
        const char* name;
        std::function<TcsResult(TcsHandle)> call;
    };
    for (const Case& c : {Case{"call",
                               [](TcsHandle client) {
                                   uint32_t value = 0;
                                   return tcsGetParam(client, 1, &value);
                               }},
                          Case{"destroy", [](TcsHandle client) { return tcsClientDestroy(client); }},
                          Case{"create", [](TcsHandle) {
                                   TcsHandle fresh = 0;
                                   return tcsClientCreate(&fresh);
                               }}}) {
        SCOPED_TRACE(c.name);
        service_->clearRequests();
        const TcsHandle client = createClient();
        Inside inside;
        inside.service = service_.get();
        inside.call = [&] { return c.call(client); };
        ASSERT_EQ(tcsClientEventsAddCallback(client, callsDuringTheTearDown, &inside), TCS_RESULT_OK);
        ASSERT_EQ(service_->raiseClientEvent(1, 0, {}), 1u);
        ASSERT_TRUE(waitUntilSet(inside.entered));
        EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
        EXPECT_EQ(inside.result.load(), TCS_RESULT_CLIENT_DESTRUCTION_IN_PROCESS);
        EXPECT_EQ(gClientSystem.clientCount, 0u);
    }
}

TcsResult destroysItsClient(void*, void* context, EventRecord*) {
    auto* inside = static_cast<Inside*>(context);
    inside->result = tcsClientDestroy(inside->client);
    inside->entered = true;
    return TCS_RESULT_OK;
}

// The last client destroyed from its own callback would take the thread running the callback with the
// transport: refused with 213, the client goes on, and its destroy from a thread of the program's
// ends it. (The handler waited 4 s for itself and then cancelled itself inside the tear-down, holding
// the process mutex.)
TEST_F(ServiceTest, TheLastClientDestroyedFromItsOwnCallbackIsRefusedAndGoesOn) {
    const TcsHandle client = createClient();
    Inside inside;
    inside.client = client;
    ASSERT_EQ(tcsClientEventsAddCallback(client, destroysItsClient, &inside), TCS_RESULT_OK);
    ASSERT_EQ(service_->raiseClientEvent(1, 0, {}), 1u);
    ASSERT_TRUE(waitUntilSet(inside.entered));
    EXPECT_EQ(inside.result.load(), TCS_RESULT_CLIENT_DESTROY_FAILED);
    uint32_t value = 0;
    EXPECT_EQ(tcsGetParam(client, 1, &value), TCS_RESULT_OK);
    EXPECT_EQ(service_->goodbyeCount(), 0u);
    EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
    EXPECT_EQ(service_->goodbyeCount(), 1u);
}

TcsResult ignoresEvents(void*, void*, EventRecord*) { return TCS_RESULT_OK; }

// A child forked while the transport is up holds copies of its records and none of its threads: its
// calls fail at once with 4 (it has no transport of its own), so does a create, its destroy of the
// inherited client returns at once, and the service hears nothing from it; the parent's transport goes
// on, and a call of the parent's under way at the fork is answered. (The child's destroy went to the
// service under its own pid and waited on copies of the parent's threads and events, and its calls
// read the parent's replies or waited for the parent's mutex.)
TEST_F(ServiceTest, AForkedChildsCallsAndReleaseEndAtOnceAndTouchNothingOfItsParents) {
    for (const bool parentCalls : {false, true}) {
        SCOPED_TRACE(parentCalls ? "a call of the parent's under way" : "the parent idle");
        const TcsHandle client = createClient();
        ASSERT_EQ(tcsClientEventsAddCallback(client, ignoresEvents, nullptr), TCS_RESULT_OK);
        std::thread caller;
        std::atomic<TcsResult> callerResult{0xFFFFFFFFu};
        if (parentCalls) {
            sim::service::CannedReply held;
            held.hold = true;
            service_->setReply(TOV_FN_GET_PARAM, held);
            caller = std::thread([&] {
                uint32_t value = 0;
                callerResult = tcsGetParam(client, 1, &value);
            });
            if (!service_->waitForHeld(TOV_FN_GET_PARAM, kHangMs)) {
                service_->setState(TOV_SERVICE_STATE_STOPPED);  // ends the call
                caller.join();
                FAIL() << "the parent's call never reached the service";
            }
        }
        int results[2];
        ASSERT_EQ(pipe(results), 0);
        const pid_t child = fork();
        if (child == 0) {
            TcsResult said[4];
            uint32_t value = 0;
            TcsHandle fresh = 0;
            said[0] = tcsGetParam(client, 1, &value);
            said[1] = tcsClientEventsRemoveCallback(client, ignoresEvents, nullptr);
            said[2] = tcsClientCreate(&fresh);
            said[3] = tcsClientDestroy(client);
            _exit(write(results[1], said, sizeof said) == ssize_t(sizeof said) ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        close(results[1]);
        TcsResult said[4] = {};
        pollfd answer{results[0], POLLIN, 0};
        const bool answered = poll(&answer, 1, kHangMs) == 1 && read(results[0], said, sizeof said) == ssize_t(sizeof said);
        close(results[0]);
        if (!answered) kill(child, SIGKILL);
        int status = -1;
        waitpid(child, &status, 0);
        EXPECT_TRUE(answered) << "the child hung";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(said[0], TCS_RESULT_INVALID_HANDLE) << "call";
        EXPECT_EQ(said[1], TCS_RESULT_INVALID_HANDLE) << "callback removal";
        EXPECT_EQ(said[2], TCS_RESULT_INVALID_HANDLE) << "create";
        EXPECT_EQ(said[3], TCS_RESULT_OK) << "destroy";
        for (const sim::service::Request& request : service_->requests()) {
            EXPECT_NE(request.process, uint32_t(child)) << "function " << int(request.function);
        }
        if (parentCalls) {
            EXPECT_TRUE(service_->releaseHeld(TOV_FN_GET_PARAM, TCS_RESULT_OK));
            caller.join();
            EXPECT_EQ(callerResult.load(), TCS_RESULT_OK);
            service_->clearReply(TOV_FN_GET_PARAM);
        }
        uint32_t value = 0;
        EXPECT_EQ(tcsGetParam(client, 1, &value), TCS_RESULT_OK);
        EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
    }
}

// One set-up of a process's, as it went.
struct SetUpSeen {
    pid_t process;
    TcsResult create;
    TcsResult call;
    TcsResult destroy;
    uint32_t inherited;  // the set-up transport counted as a forked child's copy
};

// A process that forked before its first set-up (a program that went into the background so, or that
// started children of its own, one ended and one still running) sets up a transport of its own, not
// a forked child's copy: its calls are served under its own pid. So are a child it forks once its
// transport is released, and the process itself set up again after that fork. (Forks counted before
// a set-up were taken for forks since it: every call, the create among them, failed with 4.)
TEST_F(ServiceTest, AProcessThatForkedBeforeItSetUpHasATransportOfItsOwn) {
    if (!tovtest::kSetUpsAfterForksRun) GTEST_SKIP() << "set-ups in a child forked from a threaded process";
    pid_t process = 0;
    const std::vector<SetUpSeen> seen = tovtest::setUpsAfterForks<SetUpSeen>(
        [] {
            SetUpSeen one{getpid(), 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 1};
            TcsHandle client = 0;
            one.create = tcsClientCreate(&client);
            uint32_t value = 0;
            one.call = tcsGetParam(client, 1, &value);
            one.inherited = detail::transportInherited() ? 1 : 0;
            one.destroy = tcsClientDestroy(client);
            return one;
        },
        &process);
    ASSERT_EQ(seen.size(), 3u) << "a set-up hung";
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(tovtest::setUpAfterForksName(i));
        EXPECT_EQ(seen[i].create, TCS_RESULT_OK);
        EXPECT_EQ(seen[i].call, TCS_RESULT_OK);
        EXPECT_EQ(seen[i].inherited, 0u);
        EXPECT_EQ(seen[i].destroy, TCS_RESULT_OK);
        size_t creates = 0;
        for (const sim::service::Request& request : requestsOf(TOV_FN_CLIENT_CREATE)) {
            creates += request.process == uint32_t(seen[i].process);
        }
        EXPECT_EQ(creates, i == 1 ? 1u : 2u) << "creates served under the process's pid";
    }
    EXPECT_EQ(seen[0].process, process);
    EXPECT_EQ(seen[2].process, process);
}

}  // namespace
}  // namespace tov::client::testing
