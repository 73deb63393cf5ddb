#pragma once
// The rest of a game frame on the game's thread, between two of the client's frames.
//
// A game's main thread is never idle between the task calls: it simulates and renders the rest of
// its frame, and in doing so pushes the client's code and data out of the caches. A harness that
// slept instead would measure something no player sees: on a virtual machine a sleeping thread lets
// its virtual CPU halt, and the next frame pays for the wake-up (the CPU handed back cold, often
// another physical one), which cost the task frames of this client two to three times their
// running time. So between frames the harness does what a game does to the caches: it writes
// through a buffer larger than them until the frame's time is up.

#include <chrono>
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

class GameFrame {
public:
    // `sleep`: the harness sleeps between frames instead (the way of the figures before).
    explicit GameFrame(bool sleep = false, std::size_t bytes = std::size_t{16} << 20)
        : sleep_(sleep), buffer_(sleep ? 0 : bytes / sizeof(std::uint64_t)) {}

    // Parses the harnesses' `--between game|sleep`.
    static bool sleeps(std::string_view between) { return between == "sleep"; }

    // Runs the game's share of the frame until `next`.
    void until(std::chrono::steady_clock::time_point next) {
        if (sleep_) {
            std::this_thread::sleep_until(next);
            return;
        }
        // One cache line of each 64 bytes, a slice at a time, so the frame ends near its time.
        constexpr std::size_t kLine = 64 / sizeof(std::uint64_t);
        constexpr std::size_t kSlice = (std::size_t{64} << 10) / sizeof(std::uint64_t);
        while (std::chrono::steady_clock::now() < next) {
            const std::size_t end = std::min(at_ + kSlice, buffer_.size());
            for (std::size_t i = at_; i < end; i += kLine) buffer_[i] += 1;
            at_ = end == buffer_.size() ? 0 : end;
        }
    }

private:
    bool sleep_;
    std::vector<std::uint64_t> buffer_;
    std::size_t at_ = 0;
};

}  // namespace bench
