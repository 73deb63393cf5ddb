/*
 * Gives the goods rows sold in configured shop slots the icon of one chosen goods row. The
 * configure calls fill three lock-guarded tables; tick is polled and returns false until the
 * slots, the protected rows, the scout cache and the goods rows can be read. It then walks the
 * slots once and sets a latch that makes later ticks return true at once. An icon belongs to a
 * row, not a slot, so protected rows are left alone. Inputs configured after the latch is set have
 * no effect until it is cleared.
 */
#include "kestrune_tessary/shops/shop_icon.hpp"

#include <atomic>

#include "kestrune_tessary/checks/scout_proof.hpp"
#include "kestrune_tessary/host/param_guard.hpp"
#include "ks_base/log.hpp"
#include "ks_base/sync.hpp"
#include "shops/shop_rows.hpp"

namespace kestrune_tessary::shop_icon {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::shop_icon";
constexpr std::string_view kLabel = "shop-icon flower pass";
constexpr std::uint32_t kFlowerRow = 2040;

using Slots = std::vector<std::pair<std::int64_t, std::uint32_t>>;

struct SlotTable {
    Slots slots;
    // Tells an empty list that was configured, which lets tick latch with nothing to do, from no
    // list yet, which keeps it waiting.
    bool configured = false;
};

ks_base::Poisonable<SlotTable>& slot_table() {
    static ks_base::Poisonable<SlotTable> s;
    return s;
}
ks_base::Poisonable<std::optional<std::unordered_set<std::uint32_t>>>& protected_rows() {
    static ks_base::Poisonable<std::optional<std::unordered_set<std::uint32_t>>> s;
    return s;
}
// Unlike the protected rows, a missing set here does not hold tick back; it is read as empty.
ks_base::Poisonable<std::optional<std::unordered_set<std::string>>>& region_locks() {
    static ks_base::Poisonable<std::optional<std::unordered_set<std::string>>> s;
    return s;
}
std::atomic<bool> g_done{false};

template <class P>
auto locked(P& p, const char* what) {
    return shop_rows::lock_or_panic(p, "shop_icon", what);
}

}  // namespace

void configure_protected_rows(std::unordered_set<std::uint32_t> rows) {
    ks_base::log::info(kTarget, "shop-icon: {} real goods row(s) protected from the global icon write", rows.size());
    *locked(protected_rows(), "protected rows") = std::move(rows);
}

void configure_region_locks(std::unordered_set<std::string> names) {
    ks_base::log::info(kTarget, "shop-icon: {} region-lock name(s) armed for the flower", names.size());
    *locked(region_locks(), "region-lock names") = std::move(names);
}

void configure(Slots pairs) {
    ks_base::log::info(kTarget, "shop-icon: configured {} shop slot(s)", pairs.size());
    auto g = locked(slot_table(), "shop slots");
    g->slots = std::move(pairs);
    g->configured = true;
}

void clear_done_latch() { g_done.store(false); }

void reset_for_seed() {
    *locked(slot_table(), "shop slots") = SlotTable{};
    *locked(protected_rows(), "protected rows") = std::nullopt;
    *locked(region_locks(), "region-lock names") = std::nullopt;
    // Cleared last: while it is still set, a concurrent tick returns early instead of running on
    // half-reset tables.
    g_done.store(false);
}

bool tick() {
    if (g_done.load()) return true;
    if (!locked(slot_table(), "shop slots")->configured || !scout_proof::is_cache_ready()) return false;
    // Copied, so the lock is not held during the walk.
    const auto protect = *locked(protected_rows(), "protected rows");
    if (!protect) return false;
    const Slots slots = locked(slot_table(), "shop slots")->slots;
    if (slots.empty()) {
        g_done.store(true);
        return true;
    }
    const std::uintptr_t repo = shop_rows::repository();
    if (repo == 0) return false;
    const auto flower_row = param_guard::row_equip_param_goods(repo, kFlowerRow, kLabel);
    if (!flower_row) return false;
    const auto flower = flower_row->get<std::uint16_t>(shop_rows::kGoodsIconId);
    const auto locks = locked(region_locks(), "region-lock names")->value_or(std::unordered_set<std::string>{});

    std::uint32_t foreign = 0, region = 0, own = 0, vanilla = 0;
    std::unordered_set<std::uint32_t> handled;
    for (const auto& [location, ware] : slots) {
        const auto entry = scout_proof::lookup(location);
        const bool region_lock = entry && !locks.empty() && locks.contains(entry->item_name);
        // A region lock goes on to the flower even with a ks_sell_id. A slot with no scout entry
        // also goes on, and counts as foreign.
        if (!region_lock && entry && entry->ks_sell_id) {
            ++own;
            continue;
        }
        // The top four bits must be 4 and the low 28 are the goods row: 0x400007F8 gives row 2040,
        // while 0x100007F8 is skipped uncounted.
        if ((ware >> 28) != 4) continue;
        const std::uint32_t row = ware & 0x0FFFFFFFu;
        // The first slot to reach a row decides how it is counted; later slots with the same row
        // add nothing.
        if (!handled.insert(row).second) continue;
        if (protect->contains(row)) {
            ++vanilla;
            continue;
        }
        if (auto r = param_guard::row_equip_param_goods(repo, row, kLabel)) {
            shop_rows::write_field<std::uint16_t>(shop_rows::GameTable::Goods, row, r->address, shop_rows::kGoodsIconId, flower);
            // 599 becomes 999 and 600 stays, so a repeated pass changes nothing more.
            if (r->get<std::int16_t>(shop_rows::kGoodsField3A) <= 599) {
                shop_rows::write_field<std::int16_t>(shop_rows::GameTable::Goods, row, r->address, shop_rows::kGoodsField3A, 999);
            }
            if (r->get<std::int16_t>(shop_rows::kGoodsField70) <= 599) {
                shop_rows::write_field<std::int16_t>(shop_rows::GameTable::Goods, row, r->address, shop_rows::kGoodsField70, 600);
            }
        }
        ++(region_lock ? region : foreign);
    }
    ks_base::log::info(kTarget,
                      "shop-icon: {} foreign/gem slot(s) + {} region-lock slot(s) flowered, {} own-world handled by "
                      "shop_sell, {} slot(s) LEFT VANILLA because their ware is a real item this seed can grant "
                      "(flowering it would re-icon every copy globally) (telescope iconId {})",
                      foreign, region, own, vanilla, flower);
    g_done.store(true);
    return true;
}

namespace test_support {

std::optional<Slots> configured_slots() {
    auto g = slot_table().lock_ignore_poison();
    if (!g->configured) return std::nullopt;
    return g->slots;
}

void reset() {
    g_done.store(false);
    // Poison is cleared along with the contents, so one test's failure does not carry over to the
    // next.
    slot_table().clear_poison();
    protected_rows().clear_poison();
    region_locks().clear_poison();
    *slot_table().lock_ignore_poison() = SlotTable{};
    *protected_rows().lock_ignore_poison() = std::nullopt;
    *region_locks().lock_ignore_poison() = std::nullopt;
}

}  // namespace test_support

}  // namespace kestrune_tessary::shop_icon
