#include "kestrune_tessary/shops/shop_hints.hpp"

#include "core/seam_store.hpp"

namespace kestrune_tessary::shop_hints {

namespace {

core::detail::SeamStore<std::unordered_map<std::int64_t, std::uint32_t>> g_configure;

}  // namespace

void configure(std::unordered_map<std::int64_t, std::uint32_t> location_flags) { g_configure.put(std::move(location_flags)); }

namespace test_support {

std::optional<std::unordered_map<std::int64_t, std::uint32_t>> last_configure() { return g_configure.last(); }

void reset() {
    g_configure.reset();
}

}  // namespace test_support

}  // namespace kestrune_tessary::shop_hints
