#include "kestrune_tessary/delivery/start_item_backfill.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

#include "kestrune_tessary/delivery/live_backend.hpp"
#include "kestrune_tessary/delivery/reconcile_tick.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/inventory.hpp"
#include "kestrune_tessary/host/item_grant.hpp"
#include "ks_logic/delivery/start_item_backfill.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/log.hpp"
#include "ks_base/sync.hpp"

namespace kestrune_tessary::start_item_backfill {

namespace {

namespace mem = platform::host::memory;
namespace inv = inventory;
namespace sib = ks_logic::start_item_backfill;

// No host list comes near this; a larger count is a record being rebuilt under us.
constexpr std::uint32_t kMaxListEntries = 0x4000;

ks_base::Poisonable<std::vector<std::uint32_t>>& items() {
    static ks_base::Poisonable<std::vector<std::uint32_t>> list;
    return list;
}
ks_base::Poisonable<std::optional<sib::State>>& backfill_state() {
    static ks_base::Poisonable<std::optional<sib::State>> state;
    return state;
}
std::atomic<bool> g_converged{false};
// The character the backfill works for (its save slot), none until one is bound.
constexpr std::int64_t kNoCharacter = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> g_character{kNoCharacter};
// 0: no run yet, 1: held back, 2: allowed.
std::atomic<std::uint8_t> g_last{0};

struct Inventory {
    sib::InventorySet ids;
    std::uint32_t normal = 0;
    std::uint32_t key_length = 0;
    std::uint32_t key_capacity = 0;
    std::uint32_t multiplay = 0;
};

void add_list(sib::InventorySet& ids, std::uintptr_t entries, std::uint32_t count) {
    if (!mem::plausible_pointer(entries) || count > kMaxListEntries) return;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto id = mem::read<std::uint32_t>(entries + std::uintptr_t{i} * inv::kEntrySize + 4);
        if (reconcile_io::entry_present(id)) ids.insert(id);
    }
}

std::optional<Inventory> read_inventory() {
    const std::uintptr_t data = game::player_game_data();
    if (!mem::plausible_pointer(data)) return std::nullopt;
    Inventory out;
    out.normal = mem::read<std::uint32_t>(data + inv::kNormalCount);
    add_list(out.ids, mem::read_pointer(data + inv::kNormalEntries), out.normal);
    const auto key = reconcile_io::read_key_list(data + inv::kKeyBlock);
    out.key_length = key.length;
    out.key_capacity = key.capacity;
    const auto walk = reconcile_io::key_list_walk(key);
    add_list(out.ids, walk.entries, walk.slots);
    out.multiplay = mem::read<std::uint32_t>(data + inv::kMultiplayKeyCount);
    add_list(out.ids, mem::read_pointer(data + inv::kMultiplayKeyEntries), out.multiplay);
    return out;
}

std::string hex_list(const std::vector<std::uint32_t>& ids) {
    std::vector<std::string> texts;
    texts.reserve(ids.size());
    for (const auto id : ids) texts.push_back(fmt::format("{:#x}", id));
    return fmt::format("[{}]", fmt::join(texts, ", "));
}

sib::Outcome outcome_of(detour::GrantOutcome outcome) {
    switch (outcome) {
        case detour::GrantOutcome::Dispatched: return sib::Outcome::Placed;
        case detour::GrantOutcome::NothingToAdd: return sib::Outcome::Capped;
        default: return sib::Outcome::NotReady;
    }
}

std::string_view outcome_name(sib::Outcome outcome) {
    switch (outcome) {
        case sib::Outcome::Placed: return "Placed";
        case sib::Outcome::Capped: return "Capped";
        default: return "NotReady";
    }
}

}  // namespace

void configure(std::vector<std::uint32_t> start_items) {
    if (auto list = items().lock()) **list = std::move(start_items);
    g_converged = false;
    g_character = kNoCharacter;
    if (auto state = backfill_state().lock()) **state = sib::State{};
}

bool run(bool allowed, std::optional<std::int32_t> character) {
    if (character) {
        const std::int64_t previous = g_character.exchange(*character);
        if (previous != kNoCharacter && previous != *character) {
            // Another character's bag: what the backfill placed or counted was the previous one's.
            g_converged = false;
            if (auto state = backfill_state().lock()) **state = sib::State{};
        }
    }
    g_last.store(allowed ? 2 : 1, std::memory_order_relaxed);
    if (!allowed || g_converged.load()) return false;
    if (game::main_player() == 0) return false;
    std::vector<std::uint32_t> start_items;
    {
        auto list = items().lock();
        if (!list) return false;
        start_items = **list;
    }
    if (start_items.empty()) return false;
    auto bag = read_inventory();
    if (!bag) return false;
    // An empty bag is what a bag not loaded yet reads, so it is not taken for a settled one, except
    // where the older grant path waits for the start items: a character whose bag holds nothing at
    // all would otherwise never get them, nor anything received. (Elsewhere the reconciler places
    // them itself; the backfill acting on an empty bag there too gave a start item twice.) The same
    // holds where the reconciler left a played-before character's start items to the backfill.
    const bool settle_empty = bag->ids.empty() && (reconcile_io::older_path_owes_start_items() ||
                                                   reconcile_io::start_items_left_to_backfill());
    auto locked = backfill_state().lock();
    if (!locked) return false;
    auto& slot = **locked;
    if (!slot) slot.emplace();
    sib::State& state = *slot;
    sib::note_delivered(state, bag->ids);
    const std::size_t scanned = bag->ids.size();
    const auto plan = sib::plan(state, start_items, std::move(bag->ids), settle_empty);
    if (const auto* attempt = std::get_if<sib::Attempt>(&plan)) {
        ks_base::log::info(kLogTarget,
                          "start-item backfill: {}/{} startItems absent ({} inventory id(s): {} normal, {}/{} key, {} "
                          "multiplay) -> attempting {}",
                          attempt->due.size(), start_items.size(), scanned, bag->normal, bag->key_length,
                          bag->key_capacity, bag->multiplay, hex_list(attempt->due));
        for (const auto id : attempt->due) {
            // A full bag turns the add away without it counting as an attempt: the start item is
            // asked for again (three times a load), not given up on for the whole session.
            const auto outcome = outcome_of(detour::grant_counted_item(id, 1));
            sib::record_attempt(state, id, outcome);
            ks_base::log::info(kLogTarget, "start-item backfill: grant {:#010x} -> {}", id, outcome_name(outcome));
        }
        return true;
    } else if (const auto* exhausted = std::get_if<sib::Exhausted>(&plan)) {
        ks_base::log::warn(kLogTarget,
                          "start-item backfill: FAILED to deliver {} startItem(s) after {} attempts each -- {} are NOT "
                          "in the bag and will not be retried this session. If these are pots, the delivery cap "
                          "swallowed them; check the yaml against POT_DELIVERY_CAPS",
                          exhausted->ids.size(), sib::kMaxAttempts, hex_list(exhausted->ids));
        g_converged = true;
    } else if (std::holds_alternative<sib::AllPresent>(plan)) {
        if (!state.capped.empty()) {
            ks_base::log::warn(kLogTarget,
                              "start-item backfill: converged with a SHORTFALL -- every startItem is PRESENT, but {} "
                              "id(s) hit a delivery cap and the extra copies were never added: {}. The server counts "
                              "them delivered. This is a SEED issue, not a client one: the start-item list asks for "
                              "more of a capped good than the game will hold (#308).",
                              state.capped.size(), hex_list(state.capped));
        } else {
            ks_base::log::info(kLogTarget,
                              "start-item backfill: CONVERGED -- all {} startItems present in bag ({} inventory id(s) "
                              "scanned: {} normal, {}/{} key, {} multiplay). granted {} this session",
                              start_items.size(), scanned, bag->normal, bag->key_length, bag->key_capacity,
                              bag->multiplay, state.delivered.size());
        }
        g_converged = true;
        return true;
    }
    return false;
}

bool bag_holds_all(const std::vector<std::uint32_t>& ids) {
    if (ids.empty()) return true;
    const auto bag = read_inventory();
    if (!bag) return false;
    return std::ranges::all_of(ids, [&](std::uint32_t id) { return bag->ids.contains(id); });
}

namespace test_support {
std::optional<bool> last_run() {
    const auto last = g_last.load(std::memory_order_relaxed);
    if (last == 0) return std::nullopt;
    return last == 2;
}
bool converged() { return g_converged.load(); }
void reset() {
    g_last.store(0, std::memory_order_relaxed);
    configure({});
}
}  // namespace test_support

}  // namespace kestrune_tessary::start_item_backfill
