#pragma once
// An injectable clock. Code that waits, expires or stamps takes a `Clock&`; production passes
// `system_clock()`, tests pass a `FakeClock` they advance by hand.

#include <atomic>
#include <chrono>

namespace ks_base {

class Clock {
public:
    using Monotonic = std::chrono::steady_clock::time_point;
    using Wall = std::chrono::system_clock::time_point;
    virtual ~Clock() = default;
    virtual Monotonic now() const = 0;
    virtual Wall wall_now() const = 0;
};

// The process's real clocks.
Clock& system_clock();

// What work a frame cuts into shares by time (a budget of microseconds per tick) reads. Steady
// time in the game. A run that must replay exactly whatever the machine's speed (the schedule
// tests) counts instead: every read is `step` past the one before, so a share holds the same
// work on every run. Read on the frame's thread only.
Clock::Monotonic work_now();
// Counts from now on, every read `step` on; a zero step goes back to steady time.
void count_work_time(std::chrono::nanoseconds step);

class FakeClock final : public Clock {
public:
    explicit FakeClock(Wall wall_start = Wall{std::chrono::seconds{1'700'000'000}})
        : mono_ns_(1'000'000'000), wall_ns_(wall_start.time_since_epoch().count()) {}
    Monotonic now() const override { return Monotonic{std::chrono::nanoseconds{mono_ns_.load()}}; }
    Wall wall_now() const override {
        return Wall{Wall::duration{wall_ns_.load()}};
    }
    void advance(std::chrono::nanoseconds d) {
        mono_ns_ += d.count();
        wall_ns_ += std::chrono::duration_cast<Wall::duration>(d).count();
    }

private:
    std::atomic<long long> mono_ns_;
    std::atomic<long long> wall_ns_;
};

}  // namespace ks_base
