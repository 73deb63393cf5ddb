#include "kestrune_tessary/shops/shop_sell.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/seam_store.hpp"
#include "kestrune_tessary/checks/scout_proof.hpp"
#include "kestrune_tessary/gameplay/upgrades.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/param_guard.hpp"
#include "kestrune_tessary/shops/shop_icon.hpp"
#include "kestrune_tessary/shops/shop_preview.hpp"
#include "shared/json_text.hpp"
#include "shared/log.hpp"
#include "shared/sync.hpp"
#include "shops/shop_rows.hpp"

namespace kestrune_tessary::shop_sell {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::shop_sell";

using LocationFlags = std::unordered_map<std::int64_t, std::uint32_t>;
using EchoTable = std::unordered_map<std::int64_t, EchoSkipEntry>;

shared::Poisonable<std::optional<LocationFlags>>& location_flags() {
    static shared::Poisonable<std::optional<LocationFlags>> s;
    return s;
}
shared::Poisonable<std::optional<std::unordered_set<std::uint32_t>>>& exempt_flags() {
    static shared::Poisonable<std::optional<std::unordered_set<std::uint32_t>>> s;
    return s;
}
shared::Poisonable<std::optional<EchoTable>>& echo_table() {
    static shared::Poisonable<std::optional<EchoTable>> s;
    return s;
}
shared::Poisonable<std::optional<std::unordered_set<std::uint32_t>>>& owned_rows() {
    static shared::Poisonable<std::optional<std::unordered_set<std::uint32_t>>> s;
    return s;
}
std::atomic<bool> g_done{false};

using Configuration = std::tuple<LocationFlags, std::unordered_set<std::uint32_t>>;
core::detail::SeamStore<Configuration> g_configure;

template <class P>
auto locked(P& p, const char* what) {
    return shop_rows::lock_or_panic(p, "shop_sell", what);
}

struct PlanEntry {
    std::uint32_t row = 0;
    std::int32_t equip_id = 0;
    std::uint8_t equip_type = 0;
};

std::optional<std::uint32_t> vanilla_ware(std::int32_t equip_id, std::uint8_t equip_type) {
    static constexpr std::uint32_t kCategory[4] = {0x00000000, 0x10000000, 0x20000000, 0x40000000};
    if (equip_type >= 4 || equip_id <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(equip_id) | kCategory[equip_type];
}

}  // namespace

bool on_bag_add(std::uint32_t /*full_item_id*/) { return false; }

void configure(LocationFlags flags, std::unordered_set<std::uint32_t> exempt) {
    shared::log::info(kTarget, "shop-sell: configured {} location flag(s), {} client-settable exempt flag(s)",
                      flags.size(), exempt.size());
    g_configure.put(Configuration{flags, exempt});
    *locked(exempt_flags(), "exempt flags") = std::move(exempt);
    *locked(location_flags(), "location flags") = std::move(flags);
}

void clear_done_latch() { g_done.store(false); }
bool done() { return g_done.load(); }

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
    if (raw == nullptr || !shared::json_text::valid_utf8(raw)) return ks_logic::shop_sell::parse_trace_filter(std::nullopt);
    return ks_logic::shop_sell::parse_trace_filter(std::string_view(raw));
}

std::vector<std::uint32_t> collect_flag_ids(const std::unordered_map<std::uint32_t, std::int64_t>& flag_map,
                                            const std::unordered_set<std::uint32_t>& matched) {
    std::vector<std::uint32_t> out;
    for (const auto& [flag, location] : flag_map) {
        if (!matched.contains(flag)) out.push_back(flag);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool tick() {
    if (g_done.load()) return true;
    // Retried every frame until the tables are there: the cheap gates come before any copy.
    if (!locked(location_flags(), "location flags")->has_value()) return false;
    if (!scout_proof::is_cache_ready()) return false;
    const std::uintptr_t repo = shop_rows::repository();
    if (repo == 0) return false;
    if (!param_guard::table_shop_lineup_param(repo, "shop-sell run")) return false;
    if (!param_guard::row_index_equip_param_goods(repo, "shop-sell run")) return false;
    const bool preview_configured = shop_preview::configured();

    const auto filter = trace_filter();
    const auto index = param_guard::row_index_shop_lineup_param(repo, "shop-sell scan");
    if (!index) return false;

    std::optional<LocationFlags> flags = *locked(location_flags(), "location flags");
    if (!flags) return false;
    const auto exempt = locked(exempt_flags(), "exempt flags")->value_or(std::unordered_set<std::uint32_t>{});
    std::unordered_map<std::uint32_t, std::int64_t> flag_map;
    for (const auto& [location, flag] : *flags) {
        if (flag != 0) flag_map.insert_or_assign(flag, location);
    }

    std::uint32_t live = 0, seen = 0, exempted = 0, no_scout = 0, no_sell_id = 0, unsellable = 0;
    std::unordered_set<std::uint32_t> matched;
    std::vector<PlanEntry> plan;
    std::vector<PlanEntry> traced_targets;
    std::vector<std::pair<std::int64_t, std::uint32_t>> derived;
    EchoTable echo;
    std::unordered_set<std::uint32_t> owned;
    const bool info_on = shared::log::level_enabled(shared::log::Level::Info);

    for (std::uint32_t k = 0; k < index->count; ++k) {
        const auto entry = index->entry(k);
        const auto ref = index->file.row_at(entry.row_index);
        if (!ref) continue;
        const std::uint32_t row = entry.row_id;
        const auto stock = ref->get<std::uint32_t>(shop_rows::kStockFlag);
        const auto equip_id = ref->get<std::int32_t>(shop_rows::kEquipId);
        const auto equip_type = ref->get<std::uint8_t>(shop_rows::kEquipType);
        if (info_on && filter.rows.contains(row)) {
            shared::log::info(kTarget,
                              "shop-sell TRACE row {}: LIVE equipId {} equipType {} value {} sellQuantity {} nameMsgId {} "
                              "iconId {} eventFlag_forStock {} = {} | in slot_data = {}",
                              row, equip_id, equip_type, ref->get<std::int32_t>(shop_rows::kValue),
                              ref->get<std::int16_t>(shop_rows::kSellQuantity),
                              ref->get<std::int32_t>(shop_rows::kNameMsgId), ref->get<std::int32_t>(shop_rows::kIconId),
                              stock, event_flags::get_flag(stock) ? "SET (row would be OUT OF STOCK)" : "clear",
                              flag_map.contains(stock) ? "true" : "false");
        }
        if (stock == 0) continue;
        ++live;
        const auto found = flag_map.find(stock);
        if (found == flag_map.end()) continue;
        const std::int64_t loc = found->second;
        ++seen;
        matched.insert(stock);
        const auto ware = vanilla_ware(equip_id, equip_type);
        const bool traced = filter.traced(row);

        if (!ks_logic::shop_sell::not_exempt(stock, exempt)) {
            ++exempted;
            shared::log::info(kTarget,
                              "shop-sell: row {} (stock flag {}, loc {}) EXEMPT from native rewrite + echo-dedup -- flag "
                              "is client-settable (start grant / key item receive), so flag-set does not prove a sale; "
                              "echo will grant normally",
                              row, stock, loc);
            if (ware) derived.emplace_back(loc, *ware);
            continue;
        }
        const auto scout = scout_proof::lookup(loc);
        if (!scout) {
            ++no_scout;
            if (traced) shared::log::info(kTarget, "shop-sell TRACE row {} (loc {}): SKIP -- no scout entry", row, loc);
            continue;
        }
        if (!scout->ks_sell_id) {
            ++no_sell_id;
            if (traced) {
                shared::log::info(kTarget,
                                  "shop-sell TRACE row {} (loc {}): SKIP -- no ks_sell_id (foreign reward, or own-world in "
                                  "an unsellable category); falls through to shop_preview",
                                  row, loc);
            }
            if (ware) derived.emplace_back(loc, *ware);
            continue;
        }
        const auto sell_id = static_cast<std::uint32_t>(*scout->ks_sell_id);
        const auto mapped = equip_type_of(sell_id);
        if (!mapped) {
            ++unsellable;
            if (traced) {
                shared::log::info(kTarget,
                                  "shop-sell TRACE row {} (loc {}): SKIP -- ks_sell_id {} has no equipType mapping "
                                  "(gem/custom category)",
                                  row, loc, sell_id);
            }
            if (ware) derived.emplace_back(loc, *ware);
            continue;
        }
        const std::uint32_t fid = upgrades::auto_upgrade(sell_id);
        const PlanEntry target{row, static_cast<std::int32_t>(fid & 0x0FFFFFFFu), *mapped};
        owned.insert(row);
        // The category is compared too: a row with the reward's id in another category sells
        // another item.
        const bool correct = equip_id == target.equip_id && equip_type == target.equip_type;
        if (traced) {
            traced_targets.push_back(target);
            shared::log::info(kTarget,
                              "shop-sell TRACE row {} (loc {}): PLAN sell_fid {} -> equipId {} equipType {} (row holds "
                              "equipId {} equipType {}) -- write {}",
                              row, loc, fid, target.equip_id, target.equip_type, equip_id, equip_type,
                              correct ? "already correct, skipped" : "NEEDED");
        }
        if (!correct) plan.push_back(target);
        if (!event_flags::get_flag(stock)) echo.insert_or_assign(loc, EchoSkipEntry{stock, row, target.equip_id, target.equip_type});
    }

    std::uint32_t cleared = 0;
    for (const auto& p : plan) {
        const auto r = param_guard::row_shop_lineup_param(repo, p.row, "shop-sell apply");
        if (!r) continue;
        r->set<std::int32_t>(shop_rows::kEquipId, p.equip_id);
        r->set<std::uint8_t>(shop_rows::kEquipType, p.equip_type);
        const auto name_msg = r->get<std::int32_t>(shop_rows::kNameMsgId);
        if (name_msg != -1) {
            shared::log::debug(kTarget, "shop-sell: row {} nameMsgId {} -> -1 (was labelling itself)", p.row, name_msg);
            r->set<std::int32_t>(shop_rows::kNameMsgId, -1);
            ++cleared;
        }
    }

    std::vector<std::string> mismatches;
    std::uint32_t ok = 0;
    for (const auto& p : plan) {
        const auto r = param_guard::row_shop_lineup_param(repo, p.row, "shop-sell read-back");
        if (!r) {
            mismatches.push_back(fmt::format("row {}: VANISHED from ShopLineupParam between the write and the read-back", p.row));
            continue;
        }
        const auto id = r->get<std::int32_t>(shop_rows::kEquipId);
        const auto type = r->get<std::uint8_t>(shop_rows::kEquipType);
        if (id == p.equip_id && type == p.equip_type) {
            ++ok;
        } else {
            mismatches.push_back(
                fmt::format("row {}: wrote equipId {}/type {}, read back {}/{}", p.row, p.equip_id, p.equip_type, id, type));
        }
        if (filter.traced(p.row)) {
            shared::log::info(kTarget,
                              "shop-sell TRACE row {}: READ-BACK equipId {} (wrote {}) equipType {} (wrote {}) value {} "
                              "sellQuantity {} nameMsgId {} iconId {}",
                              p.row, id, p.equip_id, type, p.equip_type, r->get<std::int32_t>(shop_rows::kValue),
                              r->get<std::int16_t>(shop_rows::kSellQuantity),
                              r->get<std::int32_t>(shop_rows::kNameMsgId), r->get<std::int32_t>(shop_rows::kIconId));
        }
    }
    if (!mismatches.empty()) {
        const std::size_t shown = std::min<std::size_t>(mismatches.size(), 10);
        shared::log::warn(kTarget,
                          "shop-sell: READ-BACK MISMATCH on {} of {} written row(s) -- the write did NOT stick. First 10: {}",
                          mismatches.size(), plan.size(),
                          fmt::join(mismatches.begin(), mismatches.begin() + static_cast<std::ptrdiff_t>(shown), " | "));
    } else {
        shared::log::info(kTarget, "shop-sell: read-back OK -- all {} written row(s) hold the equipId and equipType we wrote", ok);
    }

    for (const auto& t : traced_targets) {
        if (t.equip_type != 3) continue;
        const auto goods = param_guard::row_equip_param_goods(repo, static_cast<std::uint32_t>(t.equip_id),
                                                              "shop-sell ware sort trace");
        if (!goods) {
            shared::log::info(kTarget,
                              "shop-sell TRACE row {}: WARE goods {} has NO EquipParamGoods row -- that alone would "
                              "explain a slot the menu cannot render",
                              t.row, t.equip_id);
        } else {
            shared::log::info(kTarget, "shop-sell TRACE row {}: WARE goods {} sortGroupId {} sortId {} sellValue {} iconId {}",
                              t.row, t.equip_id, goods->get<std::uint8_t>(shop_rows::kGoodsSortGroup),
                              goods->get<std::int32_t>(shop_rows::kGoodsSortId),
                              goods->get<std::int32_t>(shop_rows::kGoodsSellValue),
                              goods->get<std::uint16_t>(shop_rows::kGoodsIconId));
        }
    }
    if (cleared > 0) {
        shared::log::info(kTarget,
                          "shop-sell: cleared {} row-level nameMsgId override(s) -- those slots were showing the name of "
                          "the ware they USED to sell (or its tag)",
                          cleared);
    }

    const auto echo_count = echo.size();
    const auto owned_count = owned.size();
    *locked(echo_table(), "echo-skip table") = std::move(echo);
    *locked(owned_rows(), "owned rows") = std::move(owned);
    shared::log::info(kTarget,
                      "shop-sell: rewrote {} own-world slot(s) to natively sell their reward ({} owned in total -- "
                      "rewritten this pass plus already-correct; shop_repoint must not touch any of them) ({} echo-skip, "
                      "cross-type OPEN, auto_upgrade baked)",
                      plan.size(), owned_count, echo_count);
    shared::log::info(kTarget,
                      "shop-sell: skip tally -- {} check row(s) seen, {} exempt (client-settable flag), {} no scout "
                      "entry, {} no ks_sell_id (foreign/gem), {} unsellable category",
                      seen, exempted, no_scout, no_sell_id, unsellable);
    const auto unmatched = collect_flag_ids(flag_map, matched);
    shared::log::info(kTarget,
                      "shop-sell: live ShopLineupParam rows with a stock flag = {}; {} configured flag(s) matched a live "
                      "row, {} did NOT",
                      live, matched.size(), unmatched.size());
    if (!preview_configured) {
        shared::log::info(kTarget,
                          "shop-preview/icon: derived {} (loc -> vanilla ware) pair(s) from live ShopLineupParam "
                          "(slot_data had no shopPreviewGoods)",
                          derived.size());
        shop_preview::configure(derived);
        shop_icon::configure(std::move(derived));
    }
    g_done.store(true);
    return true;
}

bool echo_skip_check(std::int64_t location) {
    std::optional<EchoSkipEntry> entry;
    {
        auto g = locked(echo_table(), "echo-skip table");
        if (!g->has_value()) return false;
        const auto it = (*g)->find(location);
        if (it == (*g)->end()) return false;
        entry = it->second;
    }
    if (!event_flags::get_flag(entry->stock_flag)) return false;
    const std::uintptr_t repo = shop_rows::repository();
    if (repo != 0) {
        if (auto r = param_guard::row_shop_lineup_param(repo, entry->row, "shop-sell echo-skip live-row check")) {
            if (r->get<std::int32_t>(shop_rows::kEquipId) == entry->equip_id &&
                r->get<std::uint8_t>(shop_rows::kEquipType) == entry->equip_type) {
                return true;
            }
        }
    }
    shared::log::warn(kTarget,
                      "shop-sell: echo-skip REFUSED for loc {} -- stock flag {} is set but row {} no longer sells the "
                      "reward (equipId {}/type {} expected; param revert?). The sale delivered the vanilla ware; the echo "
                      "grants the TY item.",
                      location, entry->stock_flag, entry->row, entry->equip_id, entry->equip_type);
    return false;
}

bool owns_row(std::uint32_t row) {
    auto g = locked(owned_rows(), "owned rows");
    return g->has_value() && (*g)->contains(row);
}

namespace test_support {

std::optional<Configuration> last_configure() { return g_configure.last(); }

std::optional<EchoTable> echo_skip_table() { return *echo_table().lock_ignore_poison(); }

void reset() {
    g_configure.reset();
    g_done.store(false);
    for (auto* p : {&location_flags()}) p->clear_poison();
    exempt_flags().clear_poison();
    echo_table().clear_poison();
    owned_rows().clear_poison();
    *location_flags().lock_ignore_poison() = std::nullopt;
    *exempt_flags().lock_ignore_poison() = std::nullopt;
    *echo_table().lock_ignore_poison() = std::nullopt;
    *owned_rows().lock_ignore_poison() = std::nullopt;
}

}  // namespace test_support

}  // namespace kestrune_tessary::shop_sell
