#pragma once
// The item tracker (F6): how far the run has come, the hints, and the lock-hint purchase. The
// view is gathered from the session each frame, drawn, and the user's choices applied after.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ks_logic/overlay/lock_hints.hpp"

namespace platform::gfx {
class Frame;
}

namespace kestrune_tessary::core {

class CoreState;

inline constexpr std::string_view kTrackerTitle = "Item Tracker###ty-tracker";
inline constexpr std::string_view kBingoTitle = "Bingo Card###ty-bingo-card";
inline constexpr float kTrackerMinWidth = 560.0f;
inline constexpr float kTrackerHeight = 560.0f;

struct TrackerHintRow {
    std::string item;
    std::string player;
    std::int64_t location = 0;
    bool mine = false;
    bool found = false;
};

struct TrackerView {
    bool connected = false;
    std::uint64_t checked = 0;
    std::uint64_t total = 0;
    std::uint64_t hidden = 0;
    std::uint64_t in_logic_done = 0, in_logic_total = 0, surface_done = 0, surface_total = 0;
    // The session's cached names (none while disconnected); the view lives for one frame.
    const std::unordered_map<std::int64_t, std::string>* location_names = nullptr;
    std::optional<ks_logic::lock_hints::Credits> credits;
    ks_logic::lock_hints::LockHintOffer next_lock = ks_logic::lock_hints::offer::None{};
    std::vector<ks_logic::lock_hints::LockHintPurchase> purchases;  // chosen this frame
    std::int32_t own_slot = 0;
    bool in_logic_only = false;
    bool surface_only = false;
    std::vector<TrackerHintRow> hints;
    const std::vector<std::string>* items_received = nullptr;
};

// The window's first-use size and limits for a display of W x H whose widest measured line is
// `widest`; a display size that is not a number counts as 0 (the minimums hold).
struct TrackerWindowSize {
    float width = 0, height = 0;
    float max_width = 0, max_height = 0;
};
TrackerWindowSize tracker_window_size(float display_w, float display_h, float widest, float item_spacing,
                                      float window_padding, float scrollbar, bool bingo);

// Appends each purchase unless the same {location, player} is queued or bought already.
void queue_purchases(std::vector<ks_logic::lock_hints::LockHintPurchase>& queue,
                     const std::vector<ks_logic::lock_hints::LockHintPurchase>& bought,
                     const std::vector<ks_logic::lock_hints::LockHintPurchase>& purchases);

// "(location {})" when the seed's data cannot name the id.
std::string location_label(const TrackerView& view, std::int64_t id);

TrackerView build_tracker_view(CoreState& state);
void draw_tracker_body(TrackerView& view);
void draw_tracker_window(CoreState& state, platform::gfx::Frame& frame);

void register_tracker_window_step();

}  // namespace kestrune_tessary::core
