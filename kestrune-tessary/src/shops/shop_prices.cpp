#include "kestrune_tessary/shops/shop_prices.hpp"

#include "core/seam_store.hpp"

namespace kestrune_tessary::shop_prices {

namespace {

core::detail::SeamStore<std::map<std::int64_t, std::uint32_t>> g_configure;

}  // namespace

void configure(std::map<std::int64_t, std::uint32_t> prices) { g_configure.put(std::move(prices)); }

namespace test_support {

std::optional<std::map<std::int64_t, std::uint32_t>> last_configure() { return g_configure.last(); }

void reset() {
    g_configure.reset();
}

}  // namespace test_support

}  // namespace kestrune_tessary::shop_prices
