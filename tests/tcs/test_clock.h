// The platform clock run by a stack test (the clock seam), for waits of tens of seconds that must
// not take them.
#pragma once

#include "platform/test_seams.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// One step of a person's time on the test clock (standing still meanwhile): moved `ms`, then waited
// for until the thread that counts its readings (palTestCountClockReads) has looked at the clock
// twice (the first reading may have begun before the move), and, given `progress` (a capture's reads
// of the sensor), until that went `after` further or the thread looked some hundred times, as what
// stopped is not waited for for ever. So the stack sees each step as it would see real time pass,
// however slowly the machine runs it.
inline void personStep(uint32_t ms, const std::atomic<bool>& leave, const std::function<size_t()>& progress = {},
                       size_t after = 2, uint64_t looksForProgress = 500) {
    palTestAdvanceClock(ms);
    const uint64_t looks = palTestClockReadsCounted();
    const size_t from = progress ? progress() : 0;
    auto looked = [&](uint64_t times) { return palTestClockReadsCounted() >= looks + times; };
    while (!leave && (!looked(2) || (progress && progress() < from + after && !looked(looksForProgress)))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// How far a late person's next step moves the clock, `passed` into `lateMs`: a short first one lets
// the capture's first moments pass, then seconds through the first few (a capture's own bounds count
// seconds), five at a time (a command on its way outlives two of them), and seconds again about a
// caller's minute.
inline uint32_t personStepMs(uint32_t passed, uint32_t lateMs) {
    const uint32_t step = passed == 0 ? 50 : passed < 5000 || passed >= 55000 ? 1000 : 5000;
    return std::min(step, lateMs - passed);
}
