/*
 * Points shop rows that stand for a check at the good chosen to preview that check's reward. tick
 * waits for shop_sell to finish, because that pass decides which rows it owns and may itself hand
 * over the preview table. It then joins three things: the row's stock flag gives the location, the
 * location gives the preview good, and the good's id gives the equipId to write. Rows are first
 * planned during a scan and written afterwards. A latch ends the work until configure, clear_latch
 * or reset_for_seed lowers it.
 */
#include "kestrune_tessary/shops/shop_repoint.hpp"

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <vector>

#include "kestrune_tessary/host/param_guard.hpp"
#include "kestrune_tessary/shops/shop_preview.hpp"
#include "kestrune_tessary/shops/shop_sell.hpp"
#include "ks_base/log.hpp"
#include "ks_base/sync.hpp"
#include "shops/shop_rows.hpp"

namespace kestrune_tessary::shop_repoint {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::shop_repoint";
constexpr std::size_t kListed = 20;

using LocationFlags = std::unordered_map<std::int64_t, std::uint32_t>;

ks_base::Poisonable<std::optional<LocationFlags>>& location_flags() {
    static ks_base::Poisonable<std::optional<LocationFlags>> s;
    return s;
}
std::atomic<bool> g_latched{false};

// One pending write: the shop row id and the goods id without its category bits.
struct Planned {
    std::uint32_t row = 0;
    std::uint32_t goods_row = 0;
};

}  // namespace

// An absent map is not the same as an empty one: without a map tick keeps returning false, while
// an empty map lets the pass run and match nothing.
void configure(std::optional<LocationFlags> flags) {
    const std::size_t count = flags ? flags->size() : 0;
    *shop_rows::lock_or_panic(location_flags(), "shop_repoint", "location flags") = std::move(flags);
    g_latched.store(false);
    ks_base::log::info(kTarget, "shop-repoint: configured {} location flag(s)", count);
}

// Makes the next tick run the whole pass again with the flags already configured.
void clear_latch() { g_latched.store(false); }

void reset_for_seed() {
    *shop_rows::lock_or_panic(location_flags(), "shop_repoint", "location flags") = std::nullopt;
    g_latched.store(false);
}

bool tick() {
    if (g_latched.load()) return true;
    // Waits every frame for the sale pass: that cheap gate comes before any copy.
    if (!shop_sell::done()) return false;
    std::optional<LocationFlags> flags = *shop_rows::lock_or_panic(location_flags(), "shop_repoint", "location flags");
    if (!flags) return false;
    const auto table = shop_preview::table_copy();
    // No table yet means wait and try again; a table that is there but empty means there is
    // nothing to point at, and the pass latches.
    if (!table) return false;
    if (table->empty()) {
        g_latched.store(true);
        return true;
    }
    std::unordered_map<std::int64_t, std::uint32_t> preview;
    for (const auto& [location, goods] : *table) preview.insert_or_assign(location, goods);
    std::unordered_map<std::uint32_t, std::int64_t> reverse;
    for (const auto& [location, flag] : *flags) {
        // The map is turned round to look locations up by flag. Flag 0 is left out, as the scan
        // treats a stock flag of 0 as none. If two locations share a flag, the one visited last
        // stays.
        if (flag != 0) reverse.insert_or_assign(flag, location);
    }

    const std::uintptr_t repo = shop_rows::repository();
    if (repo == 0) return false;
    if (!param_guard::table_shop_lineup_param(repo, "shop-repoint pass")) return false;
    const auto index = param_guard::row_index_shop_lineup_param(repo, "shop-repoint scan");
    if (!index) return false;

    std::uint32_t seen = 0, owned = 0, pointed = 0, no_preview = 0, not_goods = 0;
    std::vector<Planned> plan;
    std::vector<std::pair<std::uint32_t, std::int64_t>> missing;
    for (std::uint32_t k = 0; k < index->count; ++k) {
        const auto entry = index->entry(k);
        const auto ref = index->file.row_at(entry.row_index);
        if (!ref) continue;
        const auto stock = ref->get<std::uint32_t>(shop_rows::kStockFlag);
        if (stock == 0) continue;
        const auto found = reverse.find(stock);
        if (found == reverse.end()) continue;
        // From here each row ends in exactly one of five outcomes: owned, no preview, not goods,
        // already pointed or planned. Their sum is therefore the seen count.
        ++seen;
        const std::int64_t location = found->second;
        // shop_sell has made this row sell the real reward, so writing a preview good over it
        // would change what the purchase delivers.
        if (shop_sell::owns_row(entry.row_id)) {
            ++owned;
            continue;
        }
        const auto goods = preview.find(location);
        if (goods == preview.end()) {
            ++no_preview;
            missing.emplace_back(entry.row_id, location);
            continue;
        }
        // Only ids whose top four bits are 4 name goods. 0x400003E8 passes, while 0x100003E8 would
        // lose its category in the mask below and point at unrelated goods row 1000.
        if (goods->second < 0x40000000u || goods->second > 0x4FFFFFFFu) {
            ++not_goods;
            continue;
        }
        const std::uint32_t goods_row = goods->second & 0x0FFFFFFFu;
        // Both fields have to match: the same number under another equipType is a different item.
        // Type 3 is goods.
        if (ref->get<std::int32_t>(shop_rows::kEquipId) == static_cast<std::int32_t>(goods_row) &&
            ref->get<std::uint8_t>(shop_rows::kEquipType) == 3) {
            ++pointed;
            continue;
        }
        plan.push_back({entry.row_id, goods_row});
    }

    // Each row is looked up again by id before its write, and one that has gone since the scan is
    // passed over.
    for (const auto& p : plan) {
        const auto r = param_guard::row_shop_lineup_param(repo, p.row, "shop-repoint apply");
        if (!r) continue;
        shop_rows::write_field<std::int32_t>(shop_rows::GameTable::ShopLineup, p.row, r->address, shop_rows::kEquipId,
                                             static_cast<std::int32_t>(p.goods_row));
        shop_rows::write_field<std::uint8_t>(shop_rows::GameTable::ShopLineup, p.row, r->address, shop_rows::kEquipType, 3);
        // -1 means no message of the row's own; otherwise the slot could go on showing the name of
        // its former ware.
        shop_rows::write_field<std::int32_t>(shop_rows::GameTable::ShopLineup, p.row, r->address, shop_rows::kNameMsgId, -1);
    }
    ks_base::log::info(kTarget,
                      "shop-repoint: repointed {} shop check row(s) at their preview good ({} check row(s) seen, {} owned "
                      "by shop_sell, {} already pointed, {} no preview entry, {} preview not a GOODS row)",
                      plan.size(), seen, owned, pointed, no_preview, not_goods);
    if (!missing.empty()) {
        std::vector<std::string> listed;
        for (std::size_t i = 0; i < missing.size() && i < kListed; ++i) {
            listed.push_back(fmt::format("row {} (loc {})", missing[i].first, missing[i].second));
        }
        // With 23 rows missing, 20 are listed and the text ends in +3 more.
        const std::string more = missing.size() > kListed ? fmt::format(" +{} more", missing.size() - kListed) : "";
        ks_base::log::info(kTarget,
                          "shop-repoint: no-preview check row(s): {}{} -- these slots keep their VANILLA ware while "
                          "still firing the check (clients#402)",
                          fmt::join(listed, ", "), more);
    }
    if (plan.empty() && seen > 0 && pointed == 0) {
        ks_base::log::warn(kTarget,
                          "shop-repoint: INERT -- {} check row(s) matched and none was repointed. Foreign/lock slots will "
                          "display their VANILLA ware.",
                          seen);
    }
    g_latched.store(true);
    return true;
}

namespace test_support {

std::optional<LocationFlags> configured_flags() { return *location_flags().lock_ignore_poison(); }

void reset() {
    g_latched.store(false);
    location_flags().clear_poison();
    *location_flags().lock_ignore_poison() = std::nullopt;
}

}  // namespace test_support

}  // namespace kestrune_tessary::shop_repoint
