#pragma once
// The simulated game's screen fade (`CSFade` with its nine fade plates) and the world's time of
// day (`WorldAreaTime`).
//
//   sim::SimScreen screen(host);
//   screen.plate(0).target_opacity;     // 1.0 while the screen is dark
//
// Records (offsets the client reads):
//   CSFade: nine plate pointers (u64) from 0x10. A plate: start opacity (f32) at 0x20, target
//     opacity at 0x24, fade-in and fade-out durations (seconds) at 0x28 and 0x2C.
//   WorldAreaTime: requested hour, minute and second (u32 each) from 0x28.

#include <array>
#include <cstdint>

#include "platform/host/sim/sim_host.hpp"

namespace platform::host::sim {

struct FadePlate {
    float start_opacity = 0;
    float target_opacity = 0;
    float fade_in = 0;
    float fade_out = 0;
};

struct TimeOfDay {
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    std::uint32_t second = 0;
};

class SimScreen {
public:
    static constexpr std::size_t kPlates = 9;

    // Builds and registers both singletons; the requested time starts at noon.
    explicit SimScreen(SimHost& host);
    ~SimScreen();
    SimScreen(const SimScreen&) = delete;
    SimScreen& operator=(const SimScreen&) = delete;

    FadePlate plate(std::size_t index) const;
    // True when every plate is fading to (or at) full opacity.
    bool dark() const;
    TimeOfDay requested_time() const;
    void set_requested_time(TimeOfDay time);

    // Whether each singleton is registered (both are, from the start).
    void set_fade_present(bool present);
    void set_area_time_present(bool present);

private:
    SimHost& host_;
    std::uintptr_t fade_ = 0;
    std::uintptr_t area_time_ = 0;
    std::array<std::uintptr_t, kPlates> plates_{};
};

}  // namespace platform::host::sim
