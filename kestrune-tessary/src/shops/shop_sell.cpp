/*
 * Rewrites the shop rows of checks whose reward the shop can sell natively, so that buying the
 * slot delivers the reward itself. tick runs this as a walk spread over frames: scan the rows and
 * plan, apply the plan, then read it back on a later frame. finish publishes two results, the
 * owned rows that shop_repoint must leave alone and the echo-skip table, and only then does the
 * done latch go up. echo_skip_check uses that table to tell whether a sale already delivered a
 * location's reward. Each shared table has its own lock, and no two are held together.
 */
#include "kestrune_tessary/shops/shop_sell.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "kestrune_tessary/checks/scout_proof.hpp"
#include "kestrune_tessary/gameplay/upgrades.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/param_guard.hpp"
#include "kestrune_tessary/shops/shop_icon.hpp"
#include "kestrune_tessary/shops/shop_preview.hpp"
#include "ks_base/json_text.hpp"
#include "ks_base/log.hpp"
#include "ks_base/sync.hpp"
#include "shops/shop_rows.hpp"

namespace kestrune_tessary::shop_sell {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::shop_sell";

using LocationFlags = std::unordered_map<std::int64_t, std::uint32_t>;
using EchoTable = std::unordered_map<std::int64_t, EchoSkipEntry>;

ks_base::Poisonable<std::optional<LocationFlags>>& location_flags() {
    static ks_base::Poisonable<std::optional<LocationFlags>> s;
    return s;
}
// Stock flags the client can set by itself. For these a set flag does not prove a sale, so their
// rows are never rewritten.
ks_base::Poisonable<std::optional<std::unordered_set<std::uint32_t>>>& exempt_flags() {
    static ks_base::Poisonable<std::optional<std::unordered_set<std::uint32_t>>> s;
    return s;
}
// Filled by finish and read by echo_skip_check. It holds, by location, the flag that marks the
// sale and the ware the row should have at that time.
ks_base::Poisonable<std::optional<EchoTable>>& echo_table() {
    static ks_base::Poisonable<std::optional<EchoTable>> s;
    return s;
}
// Rows that sell their reward natively, whether rewritten or found correct. finish replaces the
// set as a whole, so during a repeated pass the former set still answers.
ks_base::Poisonable<std::optional<std::unordered_set<std::uint32_t>>>& owned_rows() {
    static ks_base::Poisonable<std::optional<std::unordered_set<std::uint32_t>>> s;
    return s;
}
std::atomic<bool> g_done{false};

using Configuration = std::tuple<LocationFlags, std::unordered_set<std::uint32_t>>;

// Used as a temporary, the guard lives to the end of its statement, which is how the functions
// below take several locks one after another without nesting them.
template <class P>
auto locked(P& p, const char* what) {
    return shop_rows::lock_or_panic(p, "shop_sell", what);
}

struct PlanEntry {
    std::uint32_t row = 0;
    std::int32_t equip_id = 0;
    std::uint8_t equip_type = 0;
};

// Builds the full item id of what a row sells now, the reverse of equip_type_of for types 0 to 3.
// Goods 1000 with type 3 gives 0x3E8 | 0x40000000 = 0x400003E8. Type 4 and above, and ids of 0 or
// less, give nothing.
std::optional<std::uint32_t> vanilla_ware(std::int32_t equip_id, std::uint8_t equip_type) {
    static constexpr std::uint32_t kCategory[4] = {0x00000000, 0x10000000, 0x20000000, 0x40000000};
    if (equip_type >= 4 || equip_id <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(equip_id) | kCategory[equip_type];
}

// Drops a pass in progress: it starts again from the top.
void drop_walk();

}  // namespace

// Ignores the item and claims nothing, whatever is added to the bag.
bool on_bag_add(std::uint32_t /*full_item_id*/) { return false; }

// Stores both sets and drops a walk in progress, since that walk works from copies of the former
// ones. The done latch is not touched here.
void configure(LocationFlags flags, std::unordered_set<std::uint32_t> exempt) {
    ks_base::log::info(kTarget, "shop-sell: configured {} location flag(s), {} client-settable exempt flag(s)",
                      flags.size(), exempt.size());
    *locked(exempt_flags(), "exempt flags") = std::move(exempt);
    *locked(location_flags(), "location flags") = std::move(flags);
    drop_walk();
}

// The way to repeat a finished pass with the same configuration: tick returns at once while the
// latch is up. The echo-skip table and the owned rows stay until the new pass replaces them.
void clear_done_latch() {
    g_done.store(false);
    drop_walk();
}
bool done() { return g_done.load(); }

// With the tables gone, echo_skip_check and owns_row answer false, and tick waits until configure
// brings location flags again.
void reset_for_seed() {
    *locked(location_flags(), "location flags") = std::nullopt;
    *locked(exempt_flags(), "exempt flags") = std::nullopt;
    *locked(echo_table(), "echo table") = std::nullopt;
    *locked(owned_rows(), "owned rows") = std::nullopt;
    g_done.store(false);
    drop_walk();
}

// The top four bits of a full item id name its category. 0x400003E8 >> 28 is 4, which is equipType
// 3; 0x800003E8 gives 8, which is type 4. Other values, such as 3 or 12, have no type and cannot
// be sold by a row.
std::optional<std::uint8_t> equip_type_of(std::uint32_t id) {
    switch (id >> 28) {
    case 0:
        return 0;
    case 1:
        return 1;
    case 2:
        return 2;
    case 4:
        return 3;
    case 8:
        return 4;
    default:
        return std::nullopt;
    }
}

ShopTraceFilter trace_filter() {
    const char* raw = std::getenv("KS_SHOP_TRACE");
    // Text that is not valid UTF-8 is treated like an unset variable and does not reach the
    // parser.
    if (raw == nullptr || !ks_base::json_text::valid_utf8(raw)) return ks_logic::shop_sell::parse_trace_filter(std::nullopt);
    return ks_logic::shop_sell::parse_trace_filter(std::string_view(raw));
}

// Lists the configured flags that no live row carried. Sorting makes the result independent of the
// hash order.
std::vector<std::uint32_t> collect_flag_ids(const std::unordered_map<std::uint32_t, std::int64_t>& flag_map,
                                            const std::unordered_set<std::uint32_t>& matched) {
    std::vector<std::uint32_t> out;
    for (const auto& [flag, location] : flag_map) {
        if (!matched.contains(flag)) out.push_back(flag);
    }
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

// Rows one frame's slice of the pass scans, writes or reads back. A 10,000-row table takes a
// few frames, each well inside the frame budget.
constexpr std::uint32_t kRowsPerFrame = 2048;

// The phases run in this order. tick sets next back to 0 at each change, because apply and
// read-back both walk the plan from its start.
enum class Phase : std::uint8_t { Scan, Apply, ReadBack };

// The pass in progress: what it copied when it began, where it stands and what it found so far.
// It starts again from the top when it is configured anew or the world is entered.
struct Walk {
    // False until the flags and exempt set have been copied in; a walk parked before that is set
    // up again next frame.
    bool active = false;
    Phase phase = Phase::Scan;
    // Sampled once at the start, so finish decides about the derived pairs by what held when the
    // pass began.
    bool preview_configured = false;
    ShopTraceFilter filter;
    std::unordered_set<std::uint32_t> exempt;
    std::unordered_map<std::uint32_t, std::int64_t> flag_map;
    std::optional<std::uint32_t> last_row;  // the scan resumes after this row id
    std::size_t next = 0;                   // the apply and read-back resume at this plan entry
    // Lets tick take the scanned rows off the budget before it applies writes in the same frame.
    std::uint32_t scanned_this_frame = 0;

    // live counts rows with a stock flag, seen those whose flag is configured. The other four say
    // why a seen row was not taken over.
    std::uint32_t live = 0, seen = 0, exempted = 0, no_scout = 0, no_sell_id = 0, unsellable = 0;
    // A set of flags and not a row count: two rows with the same stock flag add two to seen but
    // one entry here.
    std::unordered_set<std::uint32_t> matched;
    // Holds just the rows that need a write, while traced_targets also keeps traced rows that were
    // already correct.
    std::vector<PlanEntry> plan;
    std::vector<PlanEntry> traced_targets;
    // Location and present ware of check rows this pass leaves alone; used as preview data if none
    // was configured.
    std::vector<std::pair<std::int64_t, std::uint32_t>> derived;
    EchoTable echo;
    std::unordered_set<std::uint32_t> owned;
    std::uint32_t cleared = 0, ok = 0;
    std::vector<std::string> mismatches;
};

ks_base::Poisonable<Walk>& walk_state() {
    static ks_base::Poisonable<Walk> s;
    return s;
}

void drop_walk() { *locked(walk_state(), "pass walk") = Walk{}; }

// The first index entry after row id `after` (the index is sorted by row id).
std::uint32_t resume_at(const param_guard::RowIdIndex& index, std::optional<std::uint32_t> after) {
    if (!after) return 0;
    std::uint32_t lo = 0, hi = index.count;
    // Binary search for the first id above after. With ids 100, 200, 300 and after 200, mid 1
    // moves lo to 2, mid 2 moves hi to 2, and entry 2 is the answer. If no id is larger, the
    // result is count and the scan ends at once.
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (index.entry(mid).row_id <= *after) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Scans at most `budget` rows; true when the table's end was reached.
bool scan_slice(Walk& w, const param_guard::RowIdIndex& index, std::uint32_t budget) {
    // Asked once per slice; with Info off, the trace line and its flag lookup are skipped for each
    // row.
    const bool info_on = ks_base::log::level_enabled(ks_base::log::Level::Info);
    w.scanned_this_frame = 0;
    for (std::uint32_t k = resume_at(index, w.last_row); k < index.count; ++k) {
        // Tested before the row is taken, so last_row still names the row before it and the next
        // frame begins right here. With a budget of 2048, a 10,000-row table takes four full
        // slices and one of 1808.
        if (w.scanned_this_frame == budget) return false;
        ++w.scanned_this_frame;
        const auto entry = index.entry(k);
        // Moved on before the row is read, so a row that cannot be resolved is counted and passed,
        // not tried again each frame.
        w.last_row = entry.row_id;
        const auto ref = index.file.row_at(entry.row_index);
        if (!ref) continue;
        const std::uint32_t row = entry.row_id;
        const auto stock = ref->get<std::uint32_t>(shop_rows::kStockFlag);
        const auto equip_id = ref->get<std::int32_t>(shop_rows::kEquipId);
        const auto equip_type = ref->get<std::uint8_t>(shop_rows::kEquipType);
        // Comes before the stock flag test, so a listed row is traced even if it has no flag or is
        // not a check.
        if (info_on && w.filter.rows.contains(row)) {
            ks_base::log::info(kTarget,
                              "shop-sell TRACE row {}: LIVE equipId {} equipType {} value {} sellQuantity {} nameMsgId {} "
                              "iconId {} eventFlag_forStock {} = {} | in slot_data = {}",
                              row, equip_id, equip_type, ref->get<std::int32_t>(shop_rows::kValue),
                              ref->get<std::int16_t>(shop_rows::kSellQuantity),
                              ref->get<std::int32_t>(shop_rows::kNameMsgId), ref->get<std::int32_t>(shop_rows::kIconId),
                              stock, event_flags::get_flag(stock) ? "SET (row would be OUT OF STOCK)" : "clear",
                              w.flag_map.contains(stock) ? "true" : "false");
        }
        if (stock == 0) continue;
        ++w.live;
        const auto found = w.flag_map.find(stock);
        if (found == w.flag_map.end()) continue;
        const std::int64_t loc = found->second;
        ++w.seen;
        w.matched.insert(stock);
        const auto ware = vanilla_ware(equip_id, equip_type);
        const bool traced = w.filter.traced(row);

        // Decided before the scout lookup: an exempt row keeps its ware whatever its reward is,
        // and gets no echo-skip entry.
        if (!ks_logic::shop_sell::not_exempt(stock, w.exempt)) {
            ++w.exempted;
            ks_base::log::info(kTarget,
                              "shop-sell: row {} (stock flag {}, loc {}) EXEMPT from native rewrite + echo-dedup -- flag "
                              "is client-settable (start grant / key item receive), so flag-set does not prove a sale; "
                              "echo will grant normally",
                              row, stock, loc);
            // The row goes on selling this ware, so the ware is recorded as preview data for the
            // location.
            if (ware) w.derived.emplace_back(loc, *ware);
            continue;
        }
        const auto scout = scout_proof::lookup(loc);
        if (!scout) {
            ++w.no_scout;
            if (traced) ks_base::log::info(kTarget, "shop-sell TRACE row {} (loc {}): SKIP -- no scout entry", row, loc);
            continue;
        }
        if (!scout->ks_sell_id) {
            ++w.no_sell_id;
            if (traced) {
                ks_base::log::info(kTarget,
                                  "shop-sell TRACE row {} (loc {}): SKIP -- no ks_sell_id (foreign reward, or own-world in "
                                  "an unsellable category); falls through to shop_preview",
                                  row, loc);
            }
            if (ware) w.derived.emplace_back(loc, *ware);
            continue;
        }
        const auto sell_id = static_cast<std::uint32_t>(*scout->ks_sell_id);
        const auto mapped = equip_type_of(sell_id);
        if (!mapped) {
            ++w.unsellable;
            if (traced) {
                ks_base::log::info(kTarget,
                                  "shop-sell TRACE row {} (loc {}): SKIP -- ks_sell_id {} has no equipType mapping "
                                  "(gem/custom category)",
                                  row, loc, sell_id);
            }
            if (ware) w.derived.emplace_back(loc, *ware);
            continue;
        }
        // The type was taken from sell_id and the id bits come from the upgraded id, so the pair
        // is right as long as the upgrade stays within the category.
        const std::uint32_t fid = upgrades::auto_upgrade(sell_id);
        // The mask removes the category, which the row keeps in equipType: 0x400003E8 becomes
        // equipId 1000.
        const PlanEntry target{row, static_cast<std::int32_t>(fid & 0x0FFFFFFFu), *mapped};
        // Marked before the comparison, because a row that is already correct needs the same
        // protection from shop_repoint as a rewritten one.
        w.owned.insert(row);
        // The category is compared too: a row with the reward's id in another category sells
        // another item.
        const bool correct = equip_id == target.equip_id && equip_type == target.equip_type;
        if (traced) {
            w.traced_targets.push_back(target);
            ks_base::log::info(kTarget,
                              "shop-sell TRACE row {} (loc {}): PLAN sell_fid {} -> equipId {} equipType {} (row holds "
                              "equipId {} equipType {}) -- write {}",
                              row, loc, fid, target.equip_id, target.equip_type, equip_id, equip_type,
                              correct ? "already correct, skipped" : "NEEDED");
        }
        if (!correct) w.plan.push_back(target);
        // A flag that is set already may come from a sale made while the row still had its former
        // ware. No entry is kept then, and echo_skip_check answers false for the location.
        if (!event_flags::get_flag(stock)) {
            w.echo.insert_or_assign(loc, EchoSkipEntry{stock, row, target.equip_id, target.equip_type});
        }
    }
    return true;
}

// Writes at most `budget` planned rows; true when the plan is done.
bool apply_slice(Walk& w, std::uintptr_t repo, std::uint32_t budget) {
    for (; w.next < w.plan.size(); ++w.next) {
        // With no budget left the function returns before it touches the entry, and next still
        // names it for the following frame. A scan that used the whole budget thus leaves the
        // first write to the next frame, while an empty plan counts as done at once.
        if (budget-- == 0) return false;
        const auto& p = w.plan[w.next];
        const auto r = param_guard::row_shop_lineup_param(repo, p.row, "shop-sell apply");
        // A row that has gone is passed over here; if it is still gone at the read-back, it is
        // reported there.
        if (!r) continue;
        shop_rows::write_field<std::int32_t>(shop_rows::GameTable::ShopLineup, p.row, r->address, shop_rows::kEquipId, p.equip_id);
        shop_rows::write_field<std::uint8_t>(shop_rows::GameTable::ShopLineup, p.row, r->address, shop_rows::kEquipType, p.equip_type);
        const auto name_msg = r->get<std::int32_t>(shop_rows::kNameMsgId);
        // The row's own message would go on naming the former ware. Clearing it is counted apart
        // from the item fields, and the read-back does not check it.
        if (name_msg != -1) {
            ks_base::log::debug(kTarget, "shop-sell: row {} nameMsgId {} -> -1 (was labelling itself)", p.row, name_msg);
            shop_rows::write_field<std::int32_t>(shop_rows::GameTable::ShopLineup, p.row, r->address, shop_rows::kNameMsgId, -1);
            ++w.cleared;
        }
    }
    return true;
}

// Reads back at most `budget` written rows; true when all were read.
bool read_back_slice(Walk& w, std::uintptr_t repo, std::uint32_t budget) {
    for (; w.next < w.plan.size(); ++w.next) {
        if (budget-- == 0) return false;
        const auto& p = w.plan[w.next];
        const auto r = param_guard::row_shop_lineup_param(repo, p.row, "shop-sell read-back");
        if (!r) {
            w.mismatches.push_back(
                fmt::format("row {}: VANISHED from ShopLineupParam between the write and the read-back", p.row));
            continue;
        }
        const auto id = r->get<std::int32_t>(shop_rows::kEquipId);
        const auto type = r->get<std::uint8_t>(shop_rows::kEquipType);
        // Both id and type have to have stuck, for the same reason that the scan compares both.
        if (id == p.equip_id && type == p.equip_type) {
            ++w.ok;
        } else {
            w.mismatches.push_back(
                fmt::format("row {}: wrote equipId {}/type {}, read back {}/{}", p.row, p.equip_id, p.equip_type, id, type));
        }
        if (w.filter.traced(p.row)) {
            ks_base::log::info(kTarget,
                              "shop-sell TRACE row {}: READ-BACK equipId {} (wrote {}) equipType {} (wrote {}) value {} "
                              "sellQuantity {} nameMsgId {} iconId {}",
                              p.row, id, p.equip_id, type, p.equip_type, r->get<std::int32_t>(shop_rows::kValue),
                              r->get<std::int16_t>(shop_rows::kSellQuantity),
                              r->get<std::int32_t>(shop_rows::kNameMsgId), r->get<std::int32_t>(shop_rows::kIconId));
        }
    }
    return true;
}

// Reports the outcome and publishes it. It has to run before the done latch goes up, because
// shop_repoint takes done() as its sign that owns_row can be relied on.
void finish(Walk& w, std::uintptr_t repo) {
    if (!w.mismatches.empty()) {
        const std::size_t shown = std::min<std::size_t>(w.mismatches.size(), 10);
        ks_base::log::warn(kTarget,
                          "shop-sell: READ-BACK MISMATCH on {} of {} written row(s) -- the write did NOT stick. First 10: {}",
                          w.mismatches.size(), w.plan.size(),
                          fmt::join(w.mismatches.begin(), w.mismatches.begin() + static_cast<std::ptrdiff_t>(shown), " | "));
    } else {
        ks_base::log::info(kTarget, "shop-sell: read-back OK -- all {} written row(s) hold the equipId and equipType we wrote",
                          w.ok);
    }

    for (const auto& t : w.traced_targets) {
        // The sort and icon fields logged here are those of goods, so wares of other types are
        // left out.
        if (t.equip_type != 3) continue;
        const auto goods = param_guard::row_equip_param_goods(repo, static_cast<std::uint32_t>(t.equip_id),
                                                              "shop-sell ware sort trace");
        if (!goods) {
            ks_base::log::info(kTarget,
                              "shop-sell TRACE row {}: WARE goods {} has NO EquipParamGoods row -- that alone would "
                              "explain a slot the menu cannot render",
                              t.row, t.equip_id);
        } else {
            ks_base::log::info(kTarget, "shop-sell TRACE row {}: WARE goods {} sortGroupId {} sortId {} sellValue {} iconId {}",
                              t.row, t.equip_id, goods->get<std::uint8_t>(shop_rows::kGoodsSortGroup),
                              goods->get<std::int32_t>(shop_rows::kGoodsSortId),
                              goods->get<std::int32_t>(shop_rows::kGoodsSellValue),
                              goods->get<std::uint16_t>(shop_rows::kGoodsIconId));
        }
    }
    if (w.cleared > 0) {
        ks_base::log::info(kTarget,
                          "shop-sell: cleared {} row-level nameMsgId override(s) -- those slots were showing the name of "
                          "the ware they USED to sell (or its tag)",
                          w.cleared);
    }

    // Both sizes are taken before the tables are moved away, as the log line below still needs
    // them.
    const auto echo_count = w.echo.size();
    const auto owned_count = w.owned.size();
    *locked(echo_table(), "echo-skip table") = std::move(w.echo);
    *locked(owned_rows(), "owned rows") = std::move(w.owned);
    ks_base::log::info(kTarget,
                      "shop-sell: rewrote {} own-world slot(s) to natively sell their reward ({} owned in total -- "
                      "rewritten this pass plus already-correct; shop_repoint must not touch any of them) ({} echo-skip, "
                      "cross-type OPEN, auto_upgrade baked)",
                      w.plan.size(), owned_count, echo_count);
    ks_base::log::info(kTarget,
                      "shop-sell: skip tally -- {} check row(s) seen, {} exempt (client-settable flag), {} no scout "
                      "entry, {} no ks_sell_id (foreign/gem), {} unsellable category",
                      w.seen, w.exempted, w.no_scout, w.no_sell_id, w.unsellable);
    const auto unmatched = collect_flag_ids(w.flag_map, w.matched);
    ks_base::log::info(kTarget,
                      "shop-sell: live ShopLineupParam rows with a stock flag = {}; {} configured flag(s) matched a live "
                      "row, {} did NOT",
                      w.live, w.matched.size(), unmatched.size());
    // Where nothing configured the preview beforehand, the wares seen in the shop take its place.
    if (!w.preview_configured) {
        ks_base::log::info(kTarget,
                          "shop-preview/icon: derived {} (loc -> vanilla ware) pair(s) from live ShopLineupParam "
                          "(slot_data had no shopPreviewGoods)",
                          w.derived.size());
        // Passed on as it is first and moved second; the other order could leave the preview with
        // an emptied list.
        shop_preview::configure(w.derived);
        shop_icon::configure(std::move(w.derived));
    }
}

}  // namespace

// Runs one frame's share of the pass. True means the pass is finished; false asks for another
// call, whether it is still waiting for its inputs or has work left.
bool tick() {
    if (g_done.load()) return true;
    // Retried every frame until the tables are there: the cheap gates come before any copy.
    if (!locked(location_flags(), "location flags")->has_value()) return false;
    if (!scout_proof::is_cache_ready()) return false;
    const std::uintptr_t repo = shop_rows::repository();
    if (repo == 0) return false;
    if (!param_guard::table_shop_lineup_param(repo, "shop-sell run")) return false;
    // The goods table is required from the start, although it is finish that looks rows up in it,
    // for traced wares.
    if (!param_guard::row_index_equip_param_goods(repo, "shop-sell run")) return false;

    // The walk is taken out for the frame and put back when the pass goes on next frame, so no
    // other lock is taken while its own is held.
    Walk w = std::exchange(*locked(walk_state(), "pass walk"), Walk{});
    // Every exit that should keep the progress has to go through here. A plain return leaves the
    // empty Walk in place, and the next call would start over.
    const auto park = [&w] {
        *locked(walk_state(), "pass walk") = std::move(w);
        return false;
    };
    if (!w.active) {
        w.preview_configured = shop_preview::configured();
        w.filter = trace_filter();
    }
    const auto index = param_guard::row_index_shop_lineup_param(repo, "shop-sell scan");
    // A missing index is only a pause: the walk is parked as it stands and goes on once the index
    // is back.
    if (!index) return park();
    if (!w.active) {
        {
            // Read in place: a copy of a large seed's table first doubled the cost of this frame.
            const auto flags = locked(location_flags(), "location flags");
            // Returning without park loses nothing here, as the walk has not begun.
            if (!flags->has_value()) return false;
            w.flag_map.reserve((*flags)->size());
            for (const auto& [location, flag] : **flags) {
                // Turned round so the scan can go from a row's stock flag to its location. Flag 0
                // is left out, since rows without a stock flag carry it too.
                if (flag != 0) w.flag_map.insert_or_assign(flag, location);
            }
        }
        // No configured set counts as an empty one, so no row is exempt.
        w.exempt = locked(exempt_flags(), "exempt flags")->value_or(std::unordered_set<std::uint32_t>{});
        w.active = true;
    }

    // Each frame scans and writes within one row budget; the read-back always runs on a later
    // frame than the writes: a row the game puts back by its next frame did not take the write
    // either.
    std::uint32_t budget = kRowsPerFrame;
    if (w.phase == Phase::Scan) {
        if (!scan_slice(w, *index, budget)) return park();
        // What the scan used comes off the frame's budget: after a last slice of 1808 rows, 240
        // writes remain. The min keeps the unsigned value from wrapping below 0.
        budget -= std::min(budget, w.scanned_this_frame);
        w.phase = Phase::Apply;
        w.next = 0;
    }
    if (w.phase == Phase::Apply) {
        if (!apply_slice(w, repo, budget)) return park();
        w.phase = Phase::ReadBack;
        w.next = 0;
        // Parks even when all writes fit into this frame, so the read-back gets a frame of its own
        // and the full budget.
        return park();
    }
    if (!read_back_slice(w, repo, kRowsPerFrame)) return park();
    finish(w, repo);
    // Raised last, so whoever sees done() true finds the owned rows and the echo-skip table
    // already published.
    g_done.store(true);
    return true;
}

// True only if the stock flag is set and the live row still sells the expected reward, so the
// purchase itself delivered it. An unknown location or a clear flag gives a quiet false.
bool echo_skip_check(std::int64_t location) {
    std::optional<EchoSkipEntry> entry;
    {
        auto g = locked(echo_table(), "echo-skip table");
        if (!g->has_value()) return false;
        const auto it = (*g)->find(location);
        if (it == (*g)->end()) return false;
        // Copied out so that the lock is released before the event flag and the parameter row are
        // read.
        entry = it->second;
    }
    if (!event_flags::get_flag(entry->stock_flag)) return false;
    const std::uintptr_t repo = shop_rows::repository();
    // Without a repository or a live row the sale cannot be confirmed. The answer is then false
    // with a warning, which favours a grant over a lost reward.
    if (repo != 0) {
        if (auto r = param_guard::row_shop_lineup_param(repo, entry->row, "shop-sell echo-skip live-row check")) {
            if (r->get<std::int32_t>(shop_rows::kEquipId) == entry->equip_id &&
                r->get<std::uint8_t>(shop_rows::kEquipType) == entry->equip_type) {
                return true;
            }
        }
    }
    ks_base::log::warn(kTarget,
                      "shop-sell: echo-skip REFUSED for loc {} -- stock flag {} is set but row {} no longer sells the "
                      "reward (equipId {}/type {} expected; param revert?). The sale delivered the vanilla ware; the echo "
                      "grants the TY item.",
                      location, entry->stock_flag, entry->row, entry->equip_id, entry->equip_type);
    return false;
}

// Answers false for all rows until the first pass has finished, so callers should wait for done().
bool owns_row(std::uint32_t row) {
    auto g = locked(owned_rows(), "owned rows");
    return g->has_value() && (*g)->contains(row);
}

namespace test_support {

std::optional<Configuration> configuration() {
    auto flags = *location_flags().lock_ignore_poison();
    auto exempt = *exempt_flags().lock_ignore_poison();
    // Gives a result only when both parts are set; after a reset it is empty.
    if (!flags || !exempt) return std::nullopt;
    return Configuration{std::move(*flags), std::move(*exempt)};
}

std::optional<EchoTable> echo_skip_table() { return *echo_table().lock_ignore_poison(); }

// Clears the poison of all five locks before emptying what they guard, so a test that panicked
// under a lock does not make the next one panic.
void reset() {
    g_done.store(false);
    for (auto* p : {&location_flags()}) p->clear_poison();
    exempt_flags().clear_poison();
    echo_table().clear_poison();
    owned_rows().clear_poison();
    walk_state().clear_poison();
    *walk_state().lock_ignore_poison() = Walk{};
    *location_flags().lock_ignore_poison() = std::nullopt;
    *exempt_flags().lock_ignore_poison() = std::nullopt;
    *echo_table().lock_ignore_poison() = std::nullopt;
    *owned_rows().lock_ignore_poison() = std::nullopt;
}

}  // namespace test_support

}  // namespace kestrune_tessary::shop_sell
