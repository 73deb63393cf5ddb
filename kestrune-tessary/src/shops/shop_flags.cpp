#include "kestrune_tessary/shops/shop_flags.hpp"

#include "core/seam_store.hpp"

namespace kestrune_tessary::shop_flags {

namespace {

core::detail::SeamStore<std::vector<std::pair<std::uint32_t, std::uint32_t>>> g_configure;
core::detail::SeamStore<std::vector<std::uint32_t>> g_configure_stock_clamp;

}  // namespace

void configure(std::vector<std::pair<std::uint32_t, std::uint32_t>> row_flags) { g_configure.put(std::move(row_flags)); }

void configure_stock_clamp(std::vector<std::uint32_t> flags) { g_configure_stock_clamp.put(std::move(flags)); }

namespace test_support {

std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> last_configure() { return g_configure.last(); }
std::optional<std::vector<std::uint32_t>> last_configure_stock_clamp() { return g_configure_stock_clamp.last(); }

void reset() {
    g_configure.reset();
    g_configure_stock_clamp.reset();
}

}  // namespace test_support

}  // namespace kestrune_tessary::shop_flags
