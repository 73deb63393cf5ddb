#pragma once
// Where one frame of the task thread spent its time, step by step. A measuring program installs a
// recorder for the thread that runs the frame task, begins it before the frame and reads it after:
// each step of the frame stamps the time it ended, so a slow frame can be told by what it did.
// Without a recorder a stamp is one load and a branch; the game never installs one.
//
// Only the task thread stamps, and only while it runs the frame, so the recorder takes no lock.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace shared::frame_trace {

class Recorder {
public:
    using Clock = std::chrono::steady_clock;
    struct Mark {
        std::string_view step;  // names with static storage (the core tick's phase names)
        Clock::time_point ended;
    };
    struct Count {
        std::string_view what;
        std::size_t units = 0;
    };
    static constexpr std::size_t kMaxMarks = 96;
    static constexpr std::size_t kMaxCounts = 8;

    void begin() {
        marks_used_ = 0;
        counts_used_ = 0;
        began_ = Clock::now();
    }
    void mark(std::string_view step) {
        if (marks_used_ < kMaxMarks) marks_[marks_used_++] = Mark{step, Clock::now()};
    }
    void count(std::string_view what, std::size_t units) {
        if (counts_used_ < kMaxCounts) counts_[counts_used_++] = Count{what, units};
    }

    Clock::time_point began() const { return began_; }
    std::size_t marks() const { return marks_used_; }
    const Mark& mark_at(std::size_t i) const { return marks_[i]; }
    std::size_t counts() const { return counts_used_; }
    const Count& count_at(std::size_t i) const { return counts_[i]; }

private:
    Clock::time_point began_{};
    std::array<Mark, kMaxMarks> marks_{};
    std::size_t marks_used_ = 0;
    std::array<Count, kMaxCounts> counts_{};
    std::size_t counts_used_ = 0;
};

inline std::atomic<Recorder*> installed_recorder{nullptr};

// The recorder the frame's steps stamp from now on (null: none).
inline void install(Recorder* recorder) { installed_recorder.store(recorder, std::memory_order_release); }

// The step `step` of the frame has ended.
inline void mark(std::string_view step) {
    if (Recorder* r = installed_recorder.load(std::memory_order_relaxed)) r->mark(step);
}

// The frame handled `units` of `what` (messages taken by a poll, entries walked).
inline void count(std::string_view what, std::size_t units) {
    if (Recorder* r = installed_recorder.load(std::memory_order_relaxed)) r->count(what, units);
}

}  // namespace shared::frame_trace
