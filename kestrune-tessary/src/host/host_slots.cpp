/*
 * Holds the process-wide set of callback slots, with test helpers that list the empty ones and
 * clear them all. Both helpers go through each_slot, so a slot left out of that list would be
 * neither reported nor cleared.
 */
#include "kestrune_tessary/host/host_slots.hpp"

namespace kestrune_tessary::host_slots {

namespace {

// Calls `visit(name, slot)` for every slot, in declaration order.
template <class Visit>
void each_slot(Slots& s, Visit&& visit) {
    visit("item_seen", s.item_seen);
    visit("bag_add_taken", s.bag_add_taken);
    visit("placeholder_goods", s.placeholder_goods);
    visit("raise_item", s.raise_item);
    visit("held_before_add", s.held_before_add);
    visit("item_added", s.item_added);
    visit("flag_write_refused", s.flag_write_refused);
    visit("flag_written", s.flag_written);
    visit("player_killed", s.player_killed);
    visit("blessing_level_cap", s.blessing_level_cap);
    visit("warp_held", s.warp_held);
    visit("warp_starting", s.warp_starting);
    visit("warp_made", s.warp_made);
    visit("scout_ready", s.scout_ready);
    visit("scouted_item", s.scouted_item);
    visit("reset_process_state", s.reset_process_state);
}

}  // namespace

Slots& slots() {
    // Built on the first call, so code that runs during static initialisation can already use it.
    static Slots s;
    return s;
}

namespace test_support {

std::vector<std::string_view> empty_slots() {
    std::vector<std::string_view> empty;
    each_slot(slots(), [&](std::string_view name, auto& slot) {
        if (get(slot) == nullptr) empty.push_back(name);
    });
    return empty;
}

void clear() {
    // Null is the empty state, so after this empty_slots returns the name of every slot in the
    // list.
    each_slot(slots(), [](std::string_view, auto& slot) { slot.store(nullptr, std::memory_order_release); });
}

}  // namespace test_support

}  // namespace kestrune_tessary::host_slots
