/*
 * Remembers what the game held in each parameter field before the shop code changed it, and writes
 * those values back when the seed changes. write_field in the header calls note_original just
 * before a changing write; put_back_originals later empties the store and restores each field
 * whose row is still found. A mutex guards the store.
 */
#include "shops/shop_rows.hpp"

#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "kestrune_tessary/host/param_guard.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::shop_rows {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::shop_rows";

// The old value's bytes, copied into the low end of bits, with the rest zero. An i32 of -1 is size
// 4 and bits 0xFFFFFFFF.
struct Original {
    std::size_t size = 0;
    std::uint64_t bits = 0;
};
using FieldKey = std::tuple<GameTable, std::uint32_t, std::size_t>;  // table, row, offset

// Written from the passes on the task thread and the talk hook's threads: a plain lock, never
// held across a call out.
std::mutex g_mutex;
// Callers hold g_mutex for as long as they use the returned reference.
std::map<FieldKey, Original>& originals() {
    static std::map<FieldKey, Original> kept;
    return kept;
}

void write_bits(std::uintptr_t address, const Original& original) {
    namespace mem = platform::host::memory;
    switch (original.size) {
        case 1: mem::write<std::uint8_t>(address, static_cast<std::uint8_t>(original.bits)); break;
        case 2: mem::write<std::uint16_t>(address, static_cast<std::uint16_t>(original.bits)); break;
        case 4: mem::write<std::uint32_t>(address, static_cast<std::uint32_t>(original.bits)); break;
        default: mem::write<std::uint64_t>(address, original.bits); break;
    }
}

}  // namespace

void note_original(GameTable table, std::uint32_t row, std::size_t offset, std::size_t size, std::uint64_t bits) {
    std::lock_guard lock(g_mutex);
    // The first value is the game's: a later write over the client's own keeps it.
    originals().try_emplace(FieldKey{table, row, offset}, Original{size, bits});
}

// Has to run before the new seed's passes write their rows, since it undoes every change noted so
// far.
std::size_t put_back_originals() {
    const std::uintptr_t repo = repository();
    std::map<FieldKey, Original> kept;
    {
        std::lock_guard lock(g_mutex);
        // The swap leaves an empty store, so the next seed's first writes are noted afresh, and
        // the lookups below run without the lock.
        kept.swap(originals());
    }
    if (kept.empty() || repo == 0) return 0;
    std::set<std::pair<GameTable, std::uint32_t>> rows;
    std::size_t absent = 0;
    for (const auto& [key, original] : kept) {
        const auto& [table, row, offset] = key;
        const auto ref = table == GameTable::ShopLineup
                             ? param_guard::row_shop_lineup_param(repo, row, "shop rows put back")
                             : param_guard::row_equip_param_goods(repo, row, "shop rows put back");
        if (!ref) {
            ++absent;
            continue;
        }
        // Written directly and not through write_field, which would note the client's value as an
        // original.
        write_bits(ref->address + offset, original);
        // A set, so a row with three restored fields counts once.
        rows.emplace(table, row);
    }
    ks_base::log::info(kTarget, "shop rows: {} row(s) of the previous seed put back as the game had them ({} absent)",
                      rows.size(), absent);
    return rows.size();
}

namespace test_support {

void forget_originals() {
    std::lock_guard lock(g_mutex);
    originals().clear();
}

}  // namespace test_support

}  // namespace kestrune_tessary::shop_rows
