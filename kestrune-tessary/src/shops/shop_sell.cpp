#include "kestrune_tessary/shops/shop_sell.hpp"

#include "core/seam_store.hpp"

namespace kestrune_tessary::shop_sell {

namespace {

using Configuration =
    std::tuple<std::unordered_map<std::int64_t, std::uint32_t>, std::unordered_set<std::uint32_t>>;
core::detail::SeamStore<Configuration> g_configure;

}  // namespace

bool on_bag_add(std::uint32_t /*full_item_id*/) { return false; }

void configure(std::unordered_map<std::int64_t, std::uint32_t> location_flags,
               std::unordered_set<std::uint32_t> exempt_flags) {
    g_configure.put(Configuration{std::move(location_flags), std::move(exempt_flags)});
}

namespace test_support {

std::optional<Configuration> last_configure() { return g_configure.last(); }
void reset() { g_configure.reset(); }

}  // namespace test_support

}  // namespace kestrune_tessary::shop_sell
