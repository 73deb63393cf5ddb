/*
 * Keeps the rolled rune prices of shop rows and writes them into the live ShopLineupParam table.
 * configure filters and clamps the prices into a locked state and lowers the done latch. apply
 * returns false while the repository or table is not there, so it has to be called again; once
 * they are, it writes the prices that differ, reads every configured row back in the same call and
 * raises the latch. rearm lowers the latch but keeps the prices, while reset_for_seed drops the
 * prices too.
 */
#include "kestrune_tessary/shops/shop_prices.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "kestrune_tessary/host/param_guard.hpp"
#include "ks_base/log.hpp"
#include "ks_base/sync.hpp"
#include "shops/shop_rows.hpp"

namespace kestrune_tessary::shop_prices {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::shop_prices";
// The price field is an i32, so 2147483647 is the largest price that passes the cast in apply
// without turning negative.
constexpr std::uint32_t kMaxPrice = std::numeric_limits<std::int32_t>::max();

struct State {
    std::optional<ShopRunePrices> prices;
    // The map as configure received it, with skipped rows and unclamped prices still in it;
    // last_configure returns it.
    std::optional<std::map<std::int64_t, std::uint32_t>> handed;
};

ks_base::Poisonable<State>& state() {
    static ks_base::Poisonable<State> s;
    return s;
}
std::atomic<bool> g_done{false};

// Takes one of three exact words in either letter case, such as Off or FALSE. Unset, empty or
// other text leaves the pass on.
bool switched_off() {
    const char* raw = std::getenv("KS_SHOP_PRICES");
    if (raw == nullptr) return false;
    std::string value(raw);
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(c < 0x80 ? std::tolower(c) : c); });
    return value == "0" || value == "false" || value == "off";
}

}  // namespace

void configure(std::map<std::int64_t, std::uint32_t> handed) {
    ShopRunePrices prices;
    prices.reserve(handed.size());
    for (const auto& [row, price] : handed) {
        // Row ids have to fit a u32: -1 and 4294967296 are dropped without a log line, and the
        // cast below then loses nothing.
        if (row < 0 || row > std::numeric_limits<std::uint32_t>::max()) continue;
        std::uint32_t kept = price;
        // A price of 3000000000 would become negative as an i32, so 2147483647 is kept in its
        // place.
        if (price > kMaxPrice) {
            ks_base::log::warn(kTarget,
                              "shop-prices: row {} rolled price {} does not fit the host's signed price; writing {}",
                              row, price, kMaxPrice);
            kept = kMaxPrice;
        }
        prices.insert_or_assign(static_cast<std::uint32_t>(row), kept);
    }
    const auto count = prices.size();
    {
        auto s = shop_rows::lock_or_panic(state(), "shop_prices", "price map");
        s->prices = std::move(prices);
        s->handed = std::move(handed);
    }
    // Lowered after the new map is stored, so an apply that sees this store works from the new
    // prices.
    g_done.store(false);
    ks_base::log::info(kTarget, "shop-prices: configured {} rolled rune price(s)", count);
}

void rearm() { g_done.store(false); }

void reset_for_seed() {
    *shop_rows::lock_or_panic(state(), "shop_prices", "price map") = {};
    g_done.store(false);
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> collect_row_values(const ShopRunePrices& map) {
    return {map.begin(), map.end()};
}

// True means there is nothing to do for now; false means the repository or the table was missing
// and no row was touched.
bool apply() {
    if (g_done.load()) return true;
    if (switched_off()) {
        ks_base::log::warn(kTarget,
                          "shop-prices: DISABLED by KS_SHOP_PRICES -- rune rows keep the price of the ware their slot "
                          "used to sell. A/B probe for the 2026-07-30 shop-visibility hunt, not a shipping "
                          "configuration.");
        g_done.store(true);
        return true;
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    {
        auto s = shop_rows::lock_or_panic(state(), "shop_prices", "price map");
        // With no configuration the latch stays down, unlike the configured but empty map below,
        // which counts as finished.
        if (!s->prices) return true;
        if (s->prices->empty()) {
            g_done.store(true);
            return true;
        }
        // The pairs are copied out so that the lock is free again before any parameter row is
        // looked up or written.
        pairs = collect_row_values(*s->prices);
    }
    const std::uintptr_t repo = shop_rows::repository();
    if (repo == 0) return false;
    if (!param_guard::table_shop_lineup_param(repo, "shop-prices run")) return false;

    std::uint32_t written = 0;
    std::uint32_t absent = 0;
    for (const auto& [row, price] : pairs) {
        const auto r = param_guard::row_shop_lineup_param_b(repo, row, "shop-prices write");
        if (!r) {
            ++absent;
            continue;
        }
        // Rows that already hold the price are left out of the written count, so a second run
        // after rearm may report 0 and still be right.
        if (r->get<std::int32_t>(shop_rows::kValue) != static_cast<std::int32_t>(price)) {
            shop_rows::write_field<std::int32_t>(shop_rows::GameTable::ShopLineup, row, r->address, shop_rows::kValue,
                                                 static_cast<std::int32_t>(price));
            ++written;
        }
    }
    std::vector<std::string> mismatches;
    std::uint32_t ok = 0;
    for (const auto& [row, price] : pairs) {
        const auto r = param_guard::row_shop_lineup_param_b(repo, row, "shop-prices read-back");
        // A row that was absent during the writes and still is lands here as well, so the mismatch
        // total covers missing rows and not just wrong values.
        if (!r) {
            mismatches.push_back(fmt::format("row {}: no live row at read-back", row));
            continue;
        }
        const auto value = r->get<std::int32_t>(shop_rows::kValue);
        if (value == static_cast<std::int32_t>(price)) {
            ++ok;
        } else {
            mismatches.push_back(fmt::format("row {}: wrote {}, read back {}", row, price, value));
        }
    }
    ks_base::log::info(kTarget,
                      "shop-prices: rolled rune price written to {} row(s) ({} configured row(s) had no live "
                      "ShopLineupParam entry)",
                      written, absent);
    if (!mismatches.empty()) {
        const auto shown = std::min<std::size_t>(mismatches.size(), 10);
        ks_base::log::warn(kTarget, "shop-prices: READ-BACK MISMATCH on {} of {} configured row(s). First 10: {}",
                          mismatches.size(), pairs.size(),
                          fmt::join(mismatches.begin(), mismatches.begin() + static_cast<std::ptrdiff_t>(shown), " | "));
    } else {
        ks_base::log::info(kTarget, "shop-prices: read-back OK -- {} row(s) hold the rolled price", ok);
    }
    g_done.store(true);
    return true;
}

namespace test_support {

std::optional<std::map<std::int64_t, std::uint32_t>> last_configure() { return state().lock_ignore_poison()->handed; }

void reset() {
    // The poison goes first, so that later calls through lock_or_panic work again after a test
    // that left the lock poisoned.
    state().clear_poison();
    *state().lock_ignore_poison() = {};
    g_done.store(false);
}

}  // namespace test_support

}  // namespace kestrune_tessary::shop_prices
