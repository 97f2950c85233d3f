// Linked into every test binary. Where a run starts a process per suite rather than per test (the
// sanitizer builds: there a process's start and leak check cost more than most tests), it sets
// TOV_TEST_LIMIT to one test's limit in seconds, and a test that outlives it ends the process with
// its name and every thread's stack, as the run would have ended a process of its own.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/platform/thread_stacks.h"

namespace {

// Outlives the listener, which the test framework deletes at exit while the watching thread still
// waits on it.
struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    std::string name;
    std::chrono::steady_clock::time_point deadline;
};

[[noreturn]] void watch(Watch& w, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(w.mutex);
    for (;;) {
        if (!w.running) {
            w.changed.wait(lock);
            continue;
        }
        const auto deadline = w.deadline;
        if (w.changed.wait_until(lock, deadline) == std::cv_status::timeout && w.running && w.deadline == deadline) {
            std::fprintf(stderr, "\n*** %s still ran after its limit of %ld s; its process's threads:\n",
                         w.name.c_str(), long(limit.count()));
            tovtest::printThreadStacksOf(getpid());
            std::abort();
        }
    }
}

class TestLimit : public testing::EmptyTestEventListener {
public:
    explicit TestLimit(long seconds) : watch_(*new Watch), limit_(seconds) {
        // Started before the first test, so that a test counting its process's threads counts it
        // in both its counts.
        std::thread([w = &watch_, limit = limit_] { watch(*w, limit); }).detach();
    }

    void OnTestStart(const testing::TestInfo& test) override {
        std::lock_guard<std::mutex> lock(watch_.mutex);
        watch_.name = std::string(test.test_suite_name()) + "." + test.name();
        watch_.deadline = std::chrono::steady_clock::now() + limit_;
        watch_.running = true;
        watch_.changed.notify_all();
    }

    void OnTestEnd(const testing::TestInfo&) override {
        std::lock_guard<std::mutex> lock(watch_.mutex);
        watch_.running = false;
        watch_.changed.notify_all();
    }

private:
    Watch& watch_;
    const std::chrono::seconds limit_;
};

struct Install {
    Install() {
        const char* text = std::getenv("TOV_TEST_LIMIT");
        const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
        if (seconds > 0) testing::UnitTest::GetInstance()->listeners().Append(new TestLimit(seconds));
    }
} gInstall;

}  // namespace
