// The platform clock run by a stack test (the clock seam), for waits of tens of seconds that must
// not take them.
#pragma once

#include "platform/test_seams.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

// The platform clock run by the test: it follows real time, or runs faster while a flow waits out
// time-outs that would otherwise take seconds. It never goes back, so waits measured across a
// change of pace stay sound; the real clock returns once the stack is gone.
class TestClock {
public:
    TestClock() {
        palTestSetClock(uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()));
        thread_ = std::thread([this] {
            auto last = std::chrono::steady_clock::now();
            uint64_t carry = 0;  // nanoseconds not yet added
            while (!stop_.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                const auto now = std::chrono::steady_clock::now();
                carry += uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(now - last).count()) *
                         perMille_.load();
                last = now;
                palTestAdvanceClock(uint32_t(carry / 1000000));
                carry %= 1000000;
            }
        });
    }
    ~TestClock() {
        stop_ = true;
        thread_.join();
        palTestUseRealClock();
    }
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;
    void setPace(uint32_t pace) { perMille_ = pace * 1000; }
    // Slower than real time: a thousandth of the pace a step (50 runs the clock at a twentieth).
    void setPacePerMille(uint32_t perMille) { perMille_ = perMille; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> perMille_{1000};
    std::thread thread_;
};
