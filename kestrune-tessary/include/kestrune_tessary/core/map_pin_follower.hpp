#pragma once
// The map-pin follower's state, kept by the session and advanced by the overlay's map steps.

#include <cstdint>
#include <optional>

namespace kestrune_tessary::core {

struct FollowedPin {
    std::uint64_t follower_generation = 0;
    std::uint64_t marker_generation = 0;
    std::uint64_t handle = 0;
    std::uint32_t original_flag = 0;
    std::uint32_t lot_table = 0;
    std::uint32_t lot_row = 0;
    std::uint32_t source_age = 0;
    std::uint64_t at = 0;  // client ms
    bool operator==(const FollowedPin&) const = default;
};

enum class FollowerStatus : std::uint8_t { off = 0, active = 1, paused = 2, unavailable = 3 };

struct MapPinFollower {
    bool enabled = false;
    bool armed = false;
    std::uint64_t generation = 0;
    bool polled = false;
    bool fresh = false;
    std::uint64_t last_marker_generation = 0;
    std::optional<FollowedPin> latest;
    FollowerStatus status = FollowerStatus::off;
    std::uint64_t next_poll = 0;
    std::optional<bool> last_connected;

    // A new generation with no observation; the status follows the enabled flag.
    void reset();
};

}  // namespace kestrune_tessary::core
