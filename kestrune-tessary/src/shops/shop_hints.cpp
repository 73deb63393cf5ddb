/*
 * Turns an opened shop into hints for other players' items and into credit for viewed checks.
 * on_shop_open reads the shop's rows, finds their locations through the map given to configure,
 * and fills two lists: viewed locations, which take_viewed_shops hands out, and hint batches,
 * which send_hints sends. A location is claimed in hinted_set() when its batch is queued, so
 * opening the shop again does not hint it twice; a failed send gives the claim back. Before
 * configure has run, opening a shop hints and credits nothing.
 */
#include "kestrune_tessary/shops/shop_hints.hpp"

#include <atomic>

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "kestrune_tessary/checks/scout_proof.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/param_guard.hpp"
#include "ks_logic/shops/shop_hints.hpp"
#include "ks_base/log.hpp"
#include "ks_base/sync.hpp"
#include "shops/shop_rows.hpp"
#include "tessary_rs/client/requests.hpp"

namespace kestrune_tessary::shop_hints {

namespace {

namespace logic = ks_logic::shop_hints;

constexpr std::string_view kTarget = "kestrune_tessary::shop_hints";
constexpr std::string_view kOpenLabel = "shop-open ESD callback";
// Counts both ends of the range: rows 0 to 4095 are 4096 rows and pass, 0 to 4096 is refused.
constexpr std::int64_t kMaxRows = 4096;

using FlagMap = logic::FlagMap;

// Maps a row's stock flag to its location. Empty of a map until configure runs, which on_shop_open
// reports differently from a map without entries.
ks_base::Poisonable<std::optional<FlagMap>>& flag_map() {
    static ks_base::Poisonable<std::optional<FlagMap>> s;
    return s;
}
ks_base::Poisonable<std::optional<std::unordered_set<std::int64_t>>>& region_checks() {
    static ks_base::Poisonable<std::optional<std::unordered_set<std::int64_t>>> s;
    return s;
}
ks_base::Poisonable<std::vector<std::int64_t>>& viewed() {
    static ks_base::Poisonable<std::vector<std::int64_t>> s;
    return s;
}
// Locations claimed for a hint, whether the batch is still queued or already sent.
ks_base::Poisonable<std::optional<std::unordered_set<std::int64_t>>>& hinted_set() {
    static ks_base::Poisonable<std::optional<std::unordered_set<std::int64_t>>> s;
    return s;
}
ks_base::Poisonable<std::vector<std::vector<std::int64_t>>>& pending_batches() {
    static ks_base::Poisonable<std::vector<std::vector<std::int64_t>>> s;
    return s;
}

// Set under the list's lock by every addition, cleared under it by the take that empties it: the
// per-frame takes leave an empty list unlocked.
std::atomic<bool> g_views_waiting{false};
std::atomic<bool> g_batches_waiting{false};


// configure moves the header's map type straight into the logic library's, so the two must stay
// the same type.
static_assert(std::is_same_v<FlagMap, CheckFlagMap>);

}  // namespace

// Moves up to count entries from location-to-flag into flag-to-location and returns true once the
// source is empty, so a caller can spread a large map over several calls. Five entries with a
// count of 2 leave 3, 1 and 0, returning false, false, true.
bool turn_round(std::unordered_map<std::int64_t, std::uint32_t>& location_flags, CheckFlagMap& into,
                std::size_t count) {
    for (auto it = location_flags.begin(); it != location_flags.end() && count != 0; --count) {
        // Entries with flag 0 are dropped, though they use up count too. When two locations share
        // a flag, the one visited later replaces the other.
        if (it->second != 0) into.insert_or_assign(it->second, it->first);
        it = location_flags.erase(it);
    }
    return location_flags.empty();
}

// A new map makes old claims and queued batches void, so both go. Views and region checks stay;
// reset_session replaces those.
void configure(CheckFlagMap map) {
    const auto count = map.size();
    if (auto g = flag_map().lock()) **g = std::move(map);
    if (auto g = hinted_set().lock()) **g = std::unordered_set<std::int64_t>{};
    if (auto g = pending_batches().lock()) (*g)->clear();
    ks_base::log::info(kTarget,
                      "shop-hints: configured {} check flag(s); opening a merchant will hint its unbought, released slots "
                      "whose reward belongs to ANOTHER player (buy menu only -- Ash of War / tailoring / upgrade / "
                      "change-of-purpose open through commands whose ids are not known yet)",
                      count);
}

void reset_session(std::unordered_set<std::int64_t> checks) {
    if (auto g = region_checks().lock()) **g = std::move(checks);
    if (auto g = viewed().lock()) (*g)->clear();
}

// Runs in two steps over the same rows: first the view credit, which needs only flags, then the
// hints, which also need the scout cache.
void on_shop_open(std::int32_t start, std::int32_t end) {
    if (start < 0 || end < 0 || start > end || std::int64_t{end} - start >= kMaxRows) {
        ks_base::log::warn(kTarget,
                          "shop-hints: refusing shop-open range [{}, {}] -- not a walkable ShopLineupParam span "
                          "(inclusive, ascending, at most {} rows). No hints for this open; the arguments are not what "
                          "we believe command 22 carries.",
                          start, end, kMaxRows);
        return;
    }
    // Held until the function returns, because map refers into the guarded object.
    auto map_guard = flag_map().lock();
    if (!map_guard) return;
    const auto& map = **map_guard;
    if (!map) {
        ks_base::log::info(kTarget,
                          "shop-hints: shop opened over rows {}..={} before slot_data was parsed (not connected yet?) -- "
                          "nothing hinted",
                          start, end);
        return;
    }
    if (map->empty()) return;

    const std::uintptr_t repo = shop_rows::repository();
    if (repo == 0) {
        ks_base::log::warn(kTarget, "shop-hints: param repository not up at shop open -- nothing hinted");
        return;
    }
    if (!param_guard::table_shop_lineup_param(repo, kOpenLabel)) return;

    std::vector<logic::ShelfRow> shelf;
    // The 64-bit counter can step past end even when end is the largest 32-bit value. Rows missing
    // from the table are left out of the shelf.
    for (std::int64_t id = start; id <= end; ++id) {
        const auto row = static_cast<std::uint32_t>(id);
        if (auto r = param_guard::row_shop_lineup_param(repo, row, kOpenLabel)) {
            shelf.push_back({row, r->get<std::uint32_t>(shop_rows::kStockFlag),
                             r->get<std::uint32_t>(shop_rows::kReleaseFlag)});
        }
    }

    // View credit: released check slots the region-completion goal counts, bought ones too.
    if (auto checks = region_checks().lock(); checks && (*checks)->has_value()) {
        if (auto list = viewed().lock()) {
            for (const auto& r : shelf) {
                // A release flag of 0 means the row waits for no flag; any other must be set
                // before the slot counts as viewed.
                if (r.release_flag != 0 && !event_flags::get_flag(r.release_flag)) continue;
                const auto it = map->find(r.stock_flag);
                if (it == map->end() || !(**checks)->contains(it->second)) continue;
                // Keeps a location from being listed twice between two takes; after a take, the
                // next open lists it again.
                if (std::find((*list)->begin(), (*list)->end(), it->second) == (*list)->end()) {
                    (*list)->push_back(it->second);
                    g_views_waiting.store(true, std::memory_order_release);
                }
            }
        }
    }

    // Returns before anything is claimed, so opening the shop again once the cache is ready still
    // hints these rows.
    if (!scout_proof::is_cache_ready()) {
        ks_base::log::info(kTarget,
                          "shop-hints: shop opened over rows {}..={} before the connect scout replied, so hints are "
                          "DEFERRED; region-completion view credit was still recorded",
                          start, end);
        return;
    }

    // Held from the choice of hints to their claiming, so that no other call can change the claims
    // in between.
    auto hinted = hinted_set().lock();
    if (!hinted) return;
    if (!(*hinted)->has_value()) **hinted = std::unordered_set<std::int64_t>{};
    const auto result = logic::collect_row_map(
        static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end), shelf, *map,
        [](std::uint32_t flag) { return event_flags::get_flag(flag); },
        [](std::int64_t location) { return scout_proof::entry_flags(location); }, ***hinted);
    ks_base::log::info(kTarget,
                      "shop-hints: shop open rows {}..={} ({} live) -> {} foreign hint(s) {} | skipped: vanilla {} "
                      "unreleased {} bought {} unknown-flag {} own-world {} unclassified {} already-hinted {}",
                      start, end, shelf.size(), result.hints.size(), logic::bracketed(result.hints), result.vanilla,
                      result.unreleased, result.bought, result.unknown_flag, result.own_world, result.unclassified,
                      result.already_hinted);
    if (result.hints.empty()) return;
    ks_base::log::info(kTarget, "shop-hints: shelf holds {}", fmt::join(format_shelf(result.hints), " | "));
    // Claimed when queued, not when sent: a shop opened again before send_hints runs must not
    // queue the same locations twice.
    for (const std::int64_t location : result.hints) (*hinted)->value().insert(location);
    if (auto batches = pending_batches().lock()) {
        (*batches)->push_back(result.hints);
        g_batches_waiting.store(true, std::memory_order_release);
    }
}

std::vector<std::int64_t> take_viewed_shops() {
    if (!g_views_waiting.load(std::memory_order_acquire)) return {};
    auto g = viewed().lock();
    if (!g) return {};
    // Cleared under the list's lock, so a view added after this take sets it again and waits for
    // the next one.
    g_views_waiting.store(false, std::memory_order_relaxed);
    return std::exchange(**g, {});
}

// Takes all batches at once and sends them with the list unlocked, so a shop open can queue more
// meanwhile. With {11, 12} and {15} queued and the first send failing, 11 and 12 lose their claim
// and 15 is still sent.
void send_hints(tessary_rs::client::Client& client) {
    if (!g_batches_waiting.load(std::memory_order_acquire)) return;
    std::vector<std::vector<std::int64_t>> batches;
    {
        auto g = pending_batches().lock();
        if (!g) return;
        g_batches_waiting.store(false, std::memory_order_relaxed);
        // The waiting flag can be set over an empty list, since configure and reset_on_world_entry
        // clear the batches without touching it.
        if ((*g)->empty()) return;
        batches = std::exchange(**g, {});
    }
    for (const auto& batch : batches) {
        if (auto sent = tessary_rs::client::create_hints(client, batch)) {
            ks_base::log::info(kTarget, "shop-hints: announced {} foreign shop location(s) to the multiworld: {}",
                              batch.size(), logic::bracketed(batch));
        } else {
            ks_base::log::warn(kTarget,
                              "shop-hints: create_hints failed ({}); un-claiming {} location(s) so the next shop open "
                              "re-sends them",
                              sent.error(), batch.size());
            if (auto g = hinted_set().lock(); g && (*g)->has_value()) {
                // The failed batch is not queued again; without its claims, the next open of that
                // shop can pick the locations anew.
                for (const std::int64_t location : batch) (*g)->value().erase(location);
            }
        }
    }
}

// Forgets claims, unsent batches and untaken views, but keeps the flag map and region checks, so
// shops work at once and may hint their slots again.
void reset_on_world_entry() {
    if (auto g = hinted_set().lock()) **g = std::unordered_set<std::int64_t>{};
    if (auto g = pending_batches().lock()) (*g)->clear();
    if (auto g = viewed().lock()) (*g)->clear();
}

// Gives one text for each id, in the same order. An id the scout cache does not know still gets
// its place, as in "42=<unscouted>".
std::vector<std::string> format_shelf(const std::vector<std::int64_t>& ids) {
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (const std::int64_t id : ids) {
        if (auto e = scout_proof::lookup(id)) {
            out.push_back(fmt::format("{}={} -> {} ({})", id, e->item_name, e->player_name, e->player_game));
        } else {
            out.push_back(fmt::format("{}=<unscouted>", id));
        }
    }
    return out;
}

// No value means either that no map is configured yet or that the flag is not in it; the caller
// cannot tell which.
std::optional<std::int64_t> location_of_flag(std::uint32_t flag) {
    auto g = flag_map().lock();
    if (!g || !(*g)->has_value()) return std::nullopt;
    const auto it = (*g)->value().find(flag);
    if (it == (*g)->value().end()) return std::nullopt;
    return it->second;
}

namespace test_support {

std::optional<std::unordered_map<std::uint32_t, std::int64_t>> flag_table() { return *flag_map().lock_ignore_poison(); }

// Adds without the duplicate check of on_shop_open, and sets the waiting flag because
// take_viewed_shops would otherwise return nothing.
void record_view(std::int64_t location) {
    auto g = viewed().lock_ignore_poison();
    g->push_back(location);
    g_views_waiting.store(true, std::memory_order_release);
}

std::vector<std::vector<std::int64_t>> pending() { return *pending_batches().lock_ignore_poison(); }

std::unordered_set<std::int64_t> hinted() { return hinted_set().lock_ignore_poison()->value_or(std::unordered_set<std::int64_t>{}); }

// The poison goes first, so that plain lock() calls in later tests get a guard again.
void reset() {
    flag_map().clear_poison();
    region_checks().clear_poison();
    viewed().clear_poison();
    hinted_set().clear_poison();
    pending_batches().clear_poison();
    *flag_map().lock_ignore_poison() = std::nullopt;
    *region_checks().lock_ignore_poison() = std::nullopt;
    viewed().lock_ignore_poison()->clear();
    *hinted_set().lock_ignore_poison() = std::nullopt;
    pending_batches().lock_ignore_poison()->clear();
}

}  // namespace test_support

}  // namespace kestrune_tessary::shop_hints
