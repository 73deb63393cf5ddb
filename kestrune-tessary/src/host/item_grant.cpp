/*
 * Grants items by building an add-item record and calling the host's function through the
 * trampoline, once the goods caps, the first-flask hold and an optional id upgrade have been
 * applied. grant_item needs the hook installed and an inventory pointer usable in the current
 * epoch, and it files each call's result in a shared probe that add_item_probe_report turns into
 * text. grant_counted_item wraps it, compares the carried total before and after to spot a full
 * bag, and keeps a refusal count per epoch.
 */
#include "kestrune_tessary/host/item_grant.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "host/detour_state.hpp"
#include "kestrune_tessary/host/install.hpp"
#include "kestrune_tessary/host/inventory_ptr.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/host_slots.hpp"
#include "kestrune_tessary/host/inventory.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::detour {

namespace {

namespace mem = platform::host::memory;

constexpr std::size_t kRecordSize = 0x30;

// The position matters beyond the lookup: index 0 is subject to the first-flask hold in
// grant_item, and apply_cap shifts by it to pick a bit in a 32-bit mask.
std::optional<std::size_t> capped_index(std::uint32_t id) {
    for (std::size_t i = 0; i < std::size(kCappedGoods); ++i) {
        if (kCappedGoods[i].id == id) return i;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> read_result_word() {
    const std::uintptr_t data = game::player_game_data();
    if (data == 0) return std::nullopt;
    return mem::read<std::uint32_t>(data + kAddResultWord);
}

// The first of the capped goods is held back in the starting region until the game itself has
// handed one out there (its flag), so that a grant cannot skip the region's own reward.
bool first_flask_allowed() {
    if (event_flags::get_flag(kFirstFlaskFlag)) return true;
    const std::uintptr_t player = game::main_player();
    // Without a player the region is unknown, so the grant is refused for now and the flag stays
    // unset.
    if (player == 0) return false;
    std::uint32_t region = mem::read<std::uint32_t>(player + game::kPlayerPlayRegion);
    // Longer region numbers lose their last two digits before the comparison: 1234567 becomes
    // 12345.
    if (region >= 1000000) region /= 100;
    if (region == kStartingRegion) return false;
    // With the flag set, later calls are answered by the first test and the region no longer
    // matters, even back in the starting region.
    event_flags::set_flag(kFirstFlaskFlag, true);
    return true;
}

// Returns the quantity still to grant after the cap (all or nothing).
std::int32_t apply_cap(std::size_t index, std::uint32_t id, std::int32_t quantity) {
    if (quantity <= 0) return quantity;
    // When the held count cannot be read the quantity passes through uncapped.
    if (game::player_game_data() == 0) return quantity;
    const auto held = inventory::held_goods(id & 0x0FFFFFFFu);
    if (!held) return quantity;
    const std::uint32_t cap = kCappedGoods[index].cap;
    // Widened to 64 bits because held_goods can return 2147483647, and adding to that would
    // overflow a 32-bit sum.
    const std::int64_t after = std::int64_t{*held} + quantity;
    // With 8 held and a cap of 10, a grant of 2 passes whole; a grant of 3 would make 11 and
    // becomes 0, not 2.
    if (after <= cap) return quantity;

    if (auto tally = state::pot_cap_tally().lock()) ks_logic::pot_cap_tally::record(**tally, id, quantity, 0);
    const std::uint32_t bit = 1u << index;
    // fetch_or returns the mask as it was, so the warning appears just for the call that first
    // sets this bit; later suppressions go to the tally alone.
    if ((state::capped_warned_mask().fetch_or(bit) & bit) == 0) {
        ks_base::log::warn(state::kTarget,
                          "pot-cap: goods {:#x} grant of {} SUPPRESSED (held {}, cap {}) -- permanent container safety "
                          "cap reached; delivery watermark advanced so later TY items are not blocked. Further "
                          "suppressions on this row are counted and reported at a world edge.",
                          id, quantity, *held, cap);
    }
    return 0;
}

void record_dispatch(std::uint32_t incoming, std::uint32_t dispatched, std::optional<std::uint32_t> before,
                     std::optional<std::uint32_t> after, std::uint64_t returned) {
    auto guard = state::probe().lock();
    if (!guard) return;
    auto& probe = **guard;
    if (!probe) probe.emplace();
    const std::uint64_t epoch = state::inventory_ptr().current_epoch.load();
    // Records belong to one epoch and are dropped when it changes, whereas `moved` and the
    // sequence carry on across epochs.
    if (probe->epoch != epoch) probe->records.clear();
    probe->epoch = epoch;
    ++probe->sequence;
    // One observed change proves that the result word does react to adds, which lets the report
    // tell UNCHANGED from UNVERIFIED-FIELD.
    if (before && after && *before != *after) probe->moved = true;
    // Keyed by the id that was asked for, not the upgraded one, so a report finds it under the
    // caller's id; a repeat replaces the earlier record.
    probe->records[incoming] = state::DispatchRecord{before.has_value(), before.value_or(0), after.has_value(),
                                                     after.value_or(0), returned, probe->sequence, dispatched};
}

}  // namespace

GrantOutcome grant_item(std::uint32_t full_item_id, std::int32_t quantity) {
    if (!add_item_hook_installed()) return GrantOutcome::Unavailable;

    const auto index = capped_index(full_item_id);
    if (index && *index == 0 && !first_flask_allowed()) return GrantOutcome::Unavailable;
    // The cap is checked against the id as requested, before the upgrade below can change it.
    if (index) quantity = apply_cap(*index, full_item_id, quantity);
    if (quantity <= 0) return GrantOutcome::NothingToAdd;

    std::uint32_t id = full_item_id;
    if (const auto raise = host_slots::get(host_slots::slots().raise_item)) {
        id = raise(full_item_id);
        if (id != full_item_id) ks_base::log::info(state::kUpgradesTarget, "auto_upgrade: {:#x} -> {:#x}", full_item_id, id);
    }

    const auto usable = usable_inventory_ptr();
    if (!usable) return GrantOutcome::Unavailable;
    const std::uint64_t inventory = *usable;

    const auto before = read_result_word();
    // An id of 0, for instance from raise_item, counts as dispatched although the host is not
    // called and no probe record is made.
    if (id == 0) return GrantOutcome::Dispatched;

    // Calling through the trampoline reaches the host's own code without running the detour on our
    // own grant.
    AddItemFn unpatched = add_item_trampoline();
    if (unpatched == nullptr) return GrantOutcome::Unavailable;
    // The writes below fill all 0x30 bytes, the last field being four bytes at 0x2C. The host
    // reads the record by offset, so positions and widths must stay as they are.
    alignas(16) std::uint8_t record[kRecordSize] = {};
    alignas(16) std::uint8_t result[0x20] = {};
    const auto at = reinterpret_cast<std::uintptr_t>(record);
    mem::write<std::uint32_t>(at + 0x00, 1);
    mem::write<std::uint32_t>(at + 0x04, id);
    mem::write<std::uint32_t>(at + 0x08, static_cast<std::uint32_t>(quantity));
    mem::write<std::uint32_t>(at + 0x0C, 0);
    mem::write<std::uint64_t>(at + 0x10, ~std::uint64_t{0});
    mem::write<std::uint64_t>(at + 0x18, 0);
    mem::write<std::uint64_t>(at + 0x20, ~std::uint64_t{0});
    mem::write<std::uint32_t>(at + 0x28, 0);
    mem::write<std::uint32_t>(at + 0x2C, ~std::uint32_t{0});
    const std::uint64_t returned = unpatched(inventory, at, reinterpret_cast<std::uintptr_t>(result), 0);

    const auto after = read_result_word();
    record_dispatch(full_item_id, id, before, after, returned);
    return GrantOutcome::Dispatched;
}

namespace {

constexpr std::uint32_t kInventoryFullWord = 4;

}  // namespace

GrantOutcome grant_counted_item(std::uint32_t full_item_id, std::int32_t quantity) {
    // Sampled once, so a refusal is booked to the epoch in which the grant began even if the world
    // changes during the call.
    const std::uint64_t epoch = state::inventory_ptr().current_epoch.load();
    const auto refusals = [] { return state::room_refusals().lock_ignore_poison(); };
    {
        // The lock is held just for this block, so it is not kept across the host call; the count
        // is updated under a second lock further down.
        const auto seen = refusals();
        if (seen->epoch != epoch) *seen = {epoch, 0};
        if (seen->count >= kRoomRefusalsPerLoad) return GrantOutcome::Unavailable;
    }

    // The summed quantity of everything carried: an add that landed raises it whatever id the
    // host stored (an upgraded weapon included), and an add turned away leaves it alone.
    const auto before = inventory::carried_quantity();
    const GrantOutcome outcome = grant_item(full_item_id, quantity);
    // Without a total from before the add there is nothing to compare with, so the outcome of
    // grant_item stands.
    if (outcome != GrantOutcome::Dispatched || !before) return outcome;
    // Both are asked, so that a verdict an earlier add left behind never makes a grant that
    // landed one to repeat. The bag is walked again only for a full-bag verdict: a walk costs
    // several microseconds over a large bag, and a sync grants many items a frame.
    const auto word = read_result_word();
    if (!word || *word != kInventoryFullWord) return outcome;
    const auto after = inventory::carried_quantity();
    if (!after || *after > *before) return outcome;

    std::uint32_t count = 0;
    {
        const auto seen = refusals();
        if (seen->epoch != epoch) *seen = {epoch, 0};
        count = ++seen->count;
    }
    // Equality rather than >= logs the warning once per epoch: with a limit of 3, the third
    // refusal warns and later calls return at the check above.
    if (count == kRoomRefusalsPerLoad) {
        ks_base::log::warn(state::kTarget,
                          "grant of {:#x} x{} turned away {} time(s): the bag is full (InventoryFull, nothing added) "
                          "-- held with every item received after it; tried again after the next load",
                          full_item_id, quantity, count);
    }
    // The host was called but added nothing, so the caller is told Unavailable instead of
    // Dispatched and can keep the item for another try.
    return GrantOutcome::Unavailable;
}

std::string add_result_kind(std::uint32_t word) {
    switch (word) {
        case 0: return "Success";
        case 2: return "UniqueItemDuplicate";
        case 4: return "InventoryFull";
        default: return fmt::format("Unknown({})", word);
    }
}

std::string add_item_probe_report(std::uint32_t full_item_id) {
    auto guard = state::probe().lock();
    if (!guard) return "add_item_ret=UNAVAILABLE (probe lock poisoned)";
    const auto& probe = **guard;
    if (!probe) return "add_item_ret=NEVER DISPATCHED";
    auto it = probe->records.find(full_item_id);
    if (it == probe->records.end()) return "add_item_ret=NEVER DISPATCHED";
    const auto& r = it->second;
    std::string suffix;
    if (r.before_readable && r.after_readable) {
        // A change from 0 to 4 reads MOVED. If 4 stays 4, it reads UNCHANGED once some dispatch
        // has moved the word, and UNVERIFIED-FIELD until then, since the field has not yet been
        // seen to respond.
        const char* status = r.before != r.after ? "MOVED" : (probe->moved ? "UNCHANGED" : "UNVERIFIED-FIELD");
        suffix = fmt::format(" egd_result before={} after={} ({}) [{}]", r.before, r.after, status,
                             add_result_kind(r.after));
    } else if (r.before_readable || r.after_readable) {
        suffix = " egd_result partially unreadable";
    }
    return fmt::format("add_item_ret={:#x} (seq {}){}", r.returned, r.sequence, suffix);
}

}  // namespace kestrune_tessary::detour
