#pragma once
// What the host layer tells the features about, and asks of them: the events its hooks and
// bindings see (an item the game adds, a flag written, the player killed, a warp) and the few
// answers they need from above (a raised weapon level, a scouted name). The host knows none of
// the features; the core fills these slots at start-up, before a hook is installed, and a hook
// that finds a slot empty goes on as if no feature took part.
//
// Slots are plain function pointers, read and written atomically: hook bodies run on whatever
// thread the game calls them from.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune_tessary::host_slots {

// A scouted location's item, as the synthetic goods' names and captions show it.
struct ScoutedItem {
    std::string item_name;
    std::string player_name;
    std::string player_game;
    std::uint32_t player_slot = 0;
    std::uint8_t classification = 2;
};

struct Slots {
    // --- the add-item hook, in the order it calls them ---
    // Every item the game adds, before anything is decided about it.
    std::atomic<void (*)(std::uint32_t id)> item_seen{nullptr};
    // An item the game adds to the bag; true when a feature takes it (the game adds nothing).
    std::atomic<bool (*)(std::uint32_t id)> bag_add_taken{nullptr};
    // The goods row of the check placeholder (0: none), whose pickups the grant replaces.
    std::atomic<std::uint32_t (*)()> placeholder_goods{nullptr};
    // The id to add in place of `id` (a weapon raised to its allowed level); `id` itself when
    // nothing changes. Also asked by the item grant before it adds.
    std::atomic<std::uint32_t (*)(std::uint32_t id)> raise_item{nullptr};
    // The count of `id` held before the game's own add, and the add once it is done.
    std::atomic<std::optional<std::uint32_t> (*)(std::uint32_t id)> held_before_add{nullptr};
    std::atomic<void (*)(std::uint32_t id, std::optional<std::uint32_t> held_before)> item_added{nullptr};

    // --- event flags ---
    // True when a write of `flag` must not reach the game.
    std::atomic<bool (*)(std::uint32_t flag)> flag_write_refused{nullptr};
    // A write that reached the game.
    std::atomic<void (*)(std::uint32_t flag, bool value)> flag_written{nullptr};

    // --- the player ---
    // The client killed the player.
    std::atomic<void (*)()> player_killed{nullptr};
    // The level cap of the blessing; empty slot: the held level of the weapon track.
    std::atomic<std::optional<std::uint32_t> (*)(bool somber)> blessing_level_cap{nullptr};

    // --- warps ---
    // True while a client warp must wait (another menu of the client is open).
    std::atomic<bool (*)()> warp_held{nullptr};
    // A warp the game is about to make, then the one it made.
    std::atomic<void (*)()> warp_starting{nullptr};
    std::atomic<void (*)(std::uint32_t argument)> warp_made{nullptr};

    // --- the message tables ---
    // Whether the scouted items are known, and a location's item.
    std::atomic<bool (*)()> scout_ready{nullptr};
    std::atomic<std::optional<ScoutedItem> (*)(std::int64_t location)> scouted_item{nullptr};

    // --- test support ---
    // The features' process-wide state put back to its start (a test that builds a new host).
    std::atomic<void (*)()> reset_process_state{nullptr};
};

// The process's slots.
Slots& slots();

// The value of a slot (an empty one: nullptr).
template <class Fn>
Fn get(const std::atomic<Fn>& slot) {
    return slot.load(std::memory_order_acquire);
}

namespace test_support {
// The names of the slots nobody filled.
std::vector<std::string_view> empty_slots();
// Empties every slot.
void clear();
}  // namespace test_support

}  // namespace kestrune_tessary::host_slots
