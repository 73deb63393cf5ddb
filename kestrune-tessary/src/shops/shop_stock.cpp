#include "kestrune_tessary/shops/shop_stock.hpp"

#include "core/seam_store.hpp"

namespace kestrune_tessary::shop_stock {

namespace {

core::detail::SeamStore<std::unordered_map<std::uint32_t, ks_logic::slot_data::ShopStockEntry>> g_configure;

}  // namespace

void configure(std::unordered_map<std::uint32_t, ks_logic::slot_data::ShopStockEntry> stock) { g_configure.put(std::move(stock)); }

namespace test_support {

std::optional<std::unordered_map<std::uint32_t, ks_logic::slot_data::ShopStockEntry>> last_configure() { return g_configure.last(); }

void reset() {
    g_configure.reset();
}

}  // namespace test_support

}  // namespace kestrune_tessary::shop_stock
