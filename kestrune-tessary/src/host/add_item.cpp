/*
 * Stands in front of the game's add-item function and decides for each add whether the item goes
 * through, goes through at a higher level, or is held back because it stands for a check.
 * on_add_item is the entry and contains failures, add_item_body decides, and HostCall forwards to
 * the game. Synthetic goods leave a location id for take_synthetic_checks; held-back vanilla items
 * go on a pending list that the sync, add and recheck functions clear later. The shared state
 * lives behind locks and atomics, and where both are held the collected-flags lock is taken before
 * the pending lock.
 */
#include "kestrune_tessary/host/add_item.hpp"

#include <atomic>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "host/detour_state.hpp"
#include "kestrune_tessary/host/install.hpp"
#include "kestrune_tessary/host/pinned.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/host_slots.hpp"
#include "kestrune_tessary/host/inventory.hpp"
#include "kestrune_tessary/host/param_guard.hpp"
#include "platform/host/memory.hpp"
#include "platform/os/fault.hpp"
#include "shared/crash_registries.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::detour {

namespace {

namespace mem = platform::host::memory;
using state::kTarget;

constexpr std::string_view kGoodsContext = "add-item goods decode";
constexpr std::uint32_t kGoodsCategory = 4;
constexpr std::uintptr_t kStaticInventoryCandidate = 0x408;

// A broken invariant inside the hook body; it ends the body at the hook's boundary.
struct HookFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The top four bits of an item id are its category and the low 28 its row: 0x40001234 is category
// 4, row 0x1234. Rows from kFirstSyntheticRow up are the client's own.
bool is_synthetic_goods(std::uint32_t id) {
    return (id >> 28) == kGoodsCategory && (id & 0x0FFFFFFFu) >= kFirstSyntheticRow;
}

std::uintptr_t param_repository() {
    auto found = platform::host::current().find_singleton("SoloParamRepository");
    return found ? *found : 0;
}

std::optional<param_guard::RowRef> synthetic_row(std::uint32_t id) {
    const std::uintptr_t repository = param_repository();
    // param_repository hands the pointer over unchecked, so it is tested here before it is used.
    if (!mem::plausible_pointer(repository)) return std::nullopt;
    return param_guard::row_equip_param_goods(repository, id & 0x0FFFFFFFu, kGoodsContext);
}

// The first pickup tells whether the places the primer could read agree with what the game hands
// its own add-item function. Only log lines depend on it.
void first_call_diagnostics(std::uint64_t p) {
    // The exchange lets one call through even if several threads add items at the same moment.
    bool expected = false;
    if (!state::first_call_diagnostics_done().compare_exchange_strong(expected, true)) return;

    const std::uintptr_t data = game::main_player() != 0 ? game::player_game_data() : 0;
    const std::uint64_t candidate = data != 0 ? data + kStaticInventoryCandidate : 0;
    // A missing player or game data leaves the candidate at 0, which also lands here as
    // unresolved.
    if (candidate < mem::kLowestPointer) {
        ks_base::log::warn(kTarget, "inventory-ptr: static unresolved at first pickup (game {:#x})", p);
    } else if (candidate == p) {
        ks_base::log::info(kTarget, "inventory-ptr CONFIRM: static == game ({:#x}) — safe to enable USE_STATIC_INVENTORY_PRIME",
                          p);
    } else {
        ks_base::log::warn(kTarget, "inventory-ptr MISMATCH: static {:#x} != game {:#x} — keep static prime OFF (wrong field)",
                          candidate, p);
    }

    auto slot = pinned_address(PinnedSlot::InventorySlot);
    // The slot is read only if all eight bytes lie inside the image; otherwise 0 stands for
    // unresolved.
    const std::uint64_t value = slot && in_image(*slot, sizeof(std::uint64_t)) ? mem::read_pointer(*slot) : 0;
    if (value < mem::kLowestPointer) {
        ks_base::log::warn(kTarget, "inventory-ptr rva-slot unresolved at first pickup");
    } else if (value == p) {
        ks_base::log::info(kTarget, "inventory-ptr CONFIRM (rva-slot): *(base+{:#x}) == game ({:#x}) — use the pointer-slot resolver",
                          pinned_rva(PinnedSlot::InventorySlot), p);
    } else {
        ks_base::log::warn(kTarget, "inventory-ptr rva-slot {:#x} != game {:#x}", value, p);
    }
}

// One forwarded add with its arguments. called and returned outlive an exception, so on_add_item
// can tell whether the game's function was already entered and what it gave back.
struct HostCall {
    std::uintptr_t inventory;
    std::uintptr_t record;
    std::uintptr_t result;
    std::uint64_t extra;
    bool called = false;
    std::uint64_t returned = 0;

    std::uint64_t operator()() {
        AddItemFn unpatched = add_item_trampoline();
        // The hook runs only once the detour exists, and its trampoline is published before the
        // patch; a missing one means the add cannot be forwarded at all.
        if (unpatched == nullptr) throw HookFailure("the add-item trampoline is missing");
        // Set before the call, so a failure from inside the game's function also counts as made
        // and is not followed by a second add.
        called = true;
        returned = unpatched(inventory, record, result, extra);
        return returned;
    }
};

// Whether the game's own item at a check must be held back: some acquisition flag of the check
// is not resolved yet.
bool suppress_vanilla(std::uint32_t id, const std::vector<std::uint32_t>& flags) {
    auto collected = state::collected_flags().lock_ignore_poison();
    // Until a first collected set has arrived, each mapped item is held back.
    bool suppressed = true;
    if (collected->has_value()) {
        const bool release = state::flag_release().load();
        suppressed = std::any_of(flags.begin(), flags.end(), [&](std::uint32_t f) {
            // One unresolved flag is enough to hold the item. With flags 10 and 11 and only 10
            // collected it is held; if release is on and the game has set 11, it passes.
            return !((*collected)->contains(f) || (release && event_flags::get_flag(f)));
        });
    }
    if (suppressed) {
        ks_base::log::info(kTarget,
                          "vanilla-suppress: pickup {:#x} suppressed (check not yet collected, and its acquisition flag "
                          "has not fired)",
                          id);
        // Pushed while the collected lock is still held, so a concurrent add_collected_flags or
        // recheck runs wholly before this decision or after the entry is listed.
        state::pending().lock_ignore_poison()->push_back(PendingPickup{flags, detour_clock_ms(), id});
    } else {
        ks_base::log::info(kTarget, "vanilla-suppress: pickup {:#x} passed (check already collected — re-pickup)", id);
    }
    return suppressed;
}

std::uint64_t add_item_body(HostCall& host, std::uintptr_t record) {
    // The epoch is sampled before the pointer is published: a warp in between leaves the pointer
    // tagged with the old epoch, retired, instead of certifying it for the new one.
    auto& ptr = state::inventory_ptr();
    state::publish_inventory_ptr(host.inventory, ptr.current_epoch.load());
    ptr.seen.store(true);
    first_call_diagnostics(host.inventory);

    // The item id sits 4 bytes into the record.
    const std::uint32_t id = mem::read<std::uint32_t>(record + 4);
    auto& slots = host_slots::slots();
    // Told about each add that gets this far, including those held back below.
    if (const auto seen = host_slots::get(slots.item_seen)) seen(id);

    // A true answer means that the slot has claimed the add, so the game does not get it.
    // Returning 0 without calling host is how this body withholds an item.
    if (const auto taken = host_slots::get(slots.bag_add_taken); taken && taken(id)) return 0;

    const auto placeholder_goods = host_slots::get(slots.placeholder_goods);
    const std::uint32_t placeholder = placeholder_goods ? placeholder_goods() : 0;
    // Compared without the category bits; a placeholder of 0 means that there is none.
    if (placeholder != 0 && placeholder == (id & 0x0FFFFFFFu)) {
        ks_base::log::debug(kTarget, "check-lots: placeholder pickup {:#x} suppressed (TY grant delivers the item)", id);
        return 0;
    }

    if (is_synthetic_goods(id)) {
        if (auto row = synthetic_row(id)) {
            // Offset 84 of a synthetic goods row holds the 64-bit location id of its check.
            const std::uint64_t location = row->get<std::uint64_t>(84);
            ks_base::log::info(kTarget, "TY check: synthetic {:#x} -> location {}", id, location);
            state::synthetic_queue().lock_ignore_poison()->push_back(location);
            return 0;
        }
        ks_base::log::warn(kTarget, "synthetic id {:#x} but goods row unresolved; passing through", id);
        // The location is unknown here, so the item is let through instead of vanishing without a
        // trace.
        return host();
    }

    std::optional<std::vector<std::uint32_t>> flags;
    {
        auto suppressor = state::suppressor().lock();
        // Unlike the other locks here, a poisoned one is not ignored: the throw ends the body, and
        // on_add_item passes the game's item through.
        if (!suppressor) throw HookFailure("the vanilla suppressor's lock is poisoned");
        if (const auto& map = (*suppressor)->map) {
            // The flags are copied out so that the suppressor lock is free again before
            // suppress_vanilla takes its own locks.
            if (auto it = map->find(id); it != map->end()) flags = it->second;
        }
    }
    if (flags && suppress_vanilla(id, *flags)) return 0;

    if (const auto raise = host_slots::get(slots.raise_item)) {
        const std::uint32_t raised = raise(id);
        if (raised != id) {
            ks_base::log::info(state::kUpgradesTarget, "auto_upgrade: {:#x} -> {:#x}", id, raised);
            ks_base::log::info(kTarget,
                              "auto-upgrade: pickup {:#x} raised to {:#x} on add (drop-and-pickup / world pickup catch-up, "
                              "#693)",
                              id, raised);
            // Changed in the game's own record, which is what the forwarded call reads.
            mem::write<std::uint32_t>(record + 4, raised);
        }
    }
    // Bingo credits what the game itself adds: the count before the add, then the add.
    const std::uint32_t added = mem::read<std::uint32_t>(record + 4);
    const auto held_count = host_slots::get(slots.held_before_add);
    // Has to be read before host() runs, since afterwards the new item would be part of it.
    const auto held_before = held_count ? held_count(added) : std::nullopt;
    const std::uint64_t returned = host();
    if (const auto added_slot = host_slots::get(slots.item_added)) added_slot(added, held_before);
    return returned;
}

std::string failure_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace

namespace {
// Relaxed order is enough because the flag only says that the hook ran and publishes no other
// data.
std::atomic<bool> g_hook_ran{false};
}  // namespace

bool add_item_hook_ran() { return g_hook_ran.load(std::memory_order_relaxed); }

namespace test_support {
void set_add_item_hook_ran(bool ran) { g_hook_ran.store(ran, std::memory_order_relaxed); }
}  // namespace test_support

// The detour's entry point. No C++ exception may leave it, because the caller is the game, so
// failures are counted, logged and answered with a plain forward.
std::uint64_t on_add_item(std::uintptr_t inventory, std::uintptr_t record, std::uintptr_t result,
                          std::uint64_t extra) {
    g_hook_ran.store(true, std::memory_order_relaxed);
    // The game may add items from a thread that has not run the client's code before.
    platform::os::ensure_alternate_signal_stack();
    // A crash report tells from these two stamps whether a fault hit inside this hook.
    struct Quiescence {
        Quiescence() { shared::crash_handler::stamp_add_item(true); }
        ~Quiescence() { shared::crash_handler::stamp_add_item(false); }
    } quiescence;
    HostCall host{inventory, record, result, extra};
    try {
        return add_item_body(host, record);
    } catch (...) {
        const std::uint64_t n = state::failure_count().fetch_add(1) + 1;
        try {
            ks_base::log::error(kTarget,
                               "add-item hook failure #{} contained at the hook boundary ({}); the game's item passes "
                               "through",
                               n, failure_text(std::current_exception()));
            // A failure after the host already added the item must not add it a second time.
            if (host.called) return host.returned;
            // Reached when the failure came before the game was called. The record goes on as it
            // stands, which may already include a raised id.
            if (AddItemFn unpatched = add_item_trampoline()) return unpatched(inventory, record, result, extra);
        } catch (...) {
        }
        // No trampoline, or the handler itself threw, so there is nothing to forward the item to
        // or no result to report.
        return 0;
    }
}

// Milliseconds since the first call of this function, which itself gets 0.
std::uint64_t detour_clock_ms() {
    const long long now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(platform::host::current().clock().now().time_since_epoch())
            .count();
    auto& origin = state::clock_origin_ns();
    long long start = origin.load();
    if (start == state::kClockUnset) {
        // The first reader starts the clock; a reader that loses the race takes the winner's origin.
        if (origin.compare_exchange_strong(start, now)) start = now;
    }
    // A thread that lost the race may have read its time before the winner's origin, and 0 avoids
    // a negative span. Otherwise nanoseconds are cut to whole milliseconds: 7,900,000 gives 7.
    return now <= start ? 0 : static_cast<std::uint64_t>((now - start) / 1'000'000);
}

std::vector<std::uint64_t> take_synthetic_checks() {
    std::vector<std::uint64_t> out;
    // The swap empties the queue under its lock, so each queued location is handed out once and
    // the caller must keep it.
    out.swap(*state::synthetic_queue().lock_ignore_poison());
    return out;
}

// Remembers the first item seen for each flag. The same flag listed twice by one item is fine; a
// second, different item sets shared_flag, and nothing here clears it again.
void note_item_flags(FlagOwners& owners, std::uint32_t item, const std::vector<std::uint32_t>& flags) {
    for (std::uint32_t f : flags) {
        auto [it, inserted] = owners.owner.emplace(f, item);
        if (!inserted && it->second != item) owners.shared_flag = true;
    }
}

void configure_vanilla_suppressor(CheckItemFlags item_flags) {
    // A live flag may release a pickup only when no flag stands for two items: otherwise a flag
    // that fired for one could free its neighbour whose own check never did.
    FlagOwners owners;
    // Has to finish before the map is moved into the call below.
    for (const auto& [item, flags] : item_flags) note_item_flags(owners, item, flags);
    configure_vanilla_suppressor(std::move(item_flags), owners.shared_flag);
}

void configure_vanilla_suppressor(CheckItemFlags item_flags, bool shared_flag) {
    if (!item_flags.empty()) {
        ks_base::log::info(kTarget, "vanilla suppressor ARMED for {} check item ids", item_flags.size());
    } else {
        ks_base::log::info(kTarget, "vanilla suppressor INERT: checkItemFlags empty/absent in slot_data");
    }

    // Set before the new map is installed under the suppressor lock further down.
    state::flag_release().store(!shared_flag);
    if (!shared_flag) {
        ks_base::log::info(kTarget,
                          "vanilla-suppress: flag-set DISARM enabled -- no flag is mapped by two ids, so an id releases "
                          "as soon as its own check's acquisition flag fires (#321)");
    } else {
        ks_base::log::info(kTarget,
                          "vanilla-suppress: flag-set disarm OFF -- this seed maps at least one flag to two item ids, so "
                          "releasing on a live flag could free a neighbour whose check never fired. Collected-set only "
                          "(the pre-#321 policy this seed was rolled for).");
    }

    auto suppressor = state::suppressor().lock_ignore_poison();
    // An empty map is stored as no map at all, so add_item_body skips the lookup.
    if (item_flags.empty()) {
        suppressor->map.reset();
    } else {
        suppressor->map = std::move(item_flags);
    }
}

namespace {

// Drops the pending pickups resolved by `collected` or the game's flags, and warns about the old ones.
void resolve_pending_pickups(const std::unordered_set<std::uint32_t>& collected) {
    std::vector<PendingPickup> taken;
    // Taken out in one step, so the pending lock is not held while the flags are queried and logs
    // are written.
    taken.swap(*state::pending().lock_ignore_poison());

    if (!taken.empty()) {
        const std::uint64_t now = detour_clock_ms();
        std::vector<PendingPickup> kept;
        for (auto& entry : taken) {
            // Here all flags must be collected or set, the counterpart of holding an item for any
            // open one. A live flag counts regardless of the release setting, because this only
            // clears the list and gives no item back.
            const bool resolved = std::all_of(entry.flags.begin(), entry.flags.end(), [&](std::uint32_t f) {
                return collected.contains(f) || event_flags::get_flag(f);
            });
            if (resolved) continue;
            const std::uint64_t age = now > entry.suppressed_at_ms ? now - entry.suppressed_at_ms : 0;
            if (age < kPendingPickupExpiryMs) {
                kept.push_back(std::move(entry));
                continue;
            }
            // Past the expiry the entry is dropped after this one warning.
            ks_base::log::warn(kTarget,
                              "vanilla-suppress: pickup {:#x} was suppressed {}s ago and its check never collected or "
                              "fired -- the suppressor likely ate an item the player placed on the ground (Leave) or a "
                              "farmed copy of a lot-less check ware (#759/#321). Rescue: `!give {:#x} 1` in the client "
                              "console.",
                              entry.item_id, age / 1000, entry.item_id);
        }
        if (!kept.empty()) {
            auto pending = state::pending().lock_ignore_poison();
            // Items held back in the meantime were appended to the emptied list, so the older
            // entries go in front to keep the order of age.
            pending->insert(pending->begin(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
        }
    }
}

}  // namespace

// Replaces the whole collected set and resolves the pending list against it first, while the
// argument is still intact. From the first call on, suppress_vanilla can let collected items pass.
void sync_pending_pickups(std::unordered_set<std::uint32_t> collected) {
    resolve_pending_pickups(collected);
    *state::collected_flags().lock_ignore_poison() = std::move(collected);
}

bool add_collected_flags(std::span<const std::uint32_t> added) {
    auto collected = state::collected_flags().lock_ignore_poison();
    // False tells the caller that there is no set to extend yet and sync_pending_pickups has to
    // come first; the added flags are not kept.
    if (!collected->has_value()) return false;
    (*collected)->insert(added.begin(), added.end());
    resolve_pending_pickups(**collected);
    return true;
}

// Repeats the check with an unchanged collected set, which picks up flags the game has set since
// and entries that have expired.
bool recheck_pending_pickups() {
    auto collected = state::collected_flags().lock_ignore_poison();
    if (!collected->has_value()) return false;
    resolve_pending_pickups(**collected);
    return true;
}

// Lists the synthetic goods still carried, without removing them. An unreadable inventory gives an
// empty list, just like one with none, and entries whose row cannot be found are left out.
std::vector<SyntheticGoods> scan_inventory_synthetic_goods() {
    std::vector<SyntheticGoods> out;
    auto entries = inventory::carried_entries();
    if (!entries) return out;
    for (const auto& e : *entries) {
        if (!is_synthetic_goods(e.id)) continue;
        auto row = synthetic_row(e.id);
        if (!row) continue;
        SyntheticGoods g;
        g.location_id = row->get<std::uint64_t>(84);
        g.word16 = row->get<std::uint32_t>(16);
        // Raised to at least 1, so a row that stores 0 is reported as 1.
        g.word20 = std::max<std::uint32_t>(row->get<std::uint32_t>(20), 1);
        g.bit5_of_byte74 = (row->get<std::uint8_t>(74) & 0x20) != 0;
        out.push_back(g);
    }
    return out;
}

}  // namespace kestrune_tessary::detour
