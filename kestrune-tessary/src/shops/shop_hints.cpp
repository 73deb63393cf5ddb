#include "kestrune_tessary/shops/shop_hints.hpp"

#include <mutex>
#include <utility>

#include "core/seam_store.hpp"

namespace kestrune_tessary::shop_hints {

namespace {

core::detail::SeamStore<std::unordered_map<std::int64_t, std::uint32_t>> g_configure;
std::mutex g_viewed_mutex;
std::vector<std::int64_t> g_viewed;

}  // namespace

void configure(std::unordered_map<std::int64_t, std::uint32_t> location_flags) { g_configure.put(std::move(location_flags)); }

void on_shop_open(std::int32_t, std::int32_t) {}

std::vector<std::int64_t> take_viewed_shops() {
    std::lock_guard lock(g_viewed_mutex);
    return std::exchange(g_viewed, {});
}

namespace test_support {

void record_view(std::int64_t location) {
    std::lock_guard lock(g_viewed_mutex);
    g_viewed.push_back(location);
}

std::optional<std::unordered_map<std::int64_t, std::uint32_t>> last_configure() { return g_configure.last(); }

void reset() {
    g_configure.reset();
    std::lock_guard lock(g_viewed_mutex);
    g_viewed.clear();
}

}  // namespace test_support

}  // namespace kestrune_tessary::shop_hints
