#include "kestrune_tessary/shops/shop_views.hpp"

#include <mutex>

namespace kestrune_tessary::shop_views {

namespace {
std::mutex g_mutex;
std::optional<std::unordered_set<std::int64_t>> g_viewed;
}  // namespace

std::optional<std::unordered_set<std::int64_t>> viewed_checks() {
    std::lock_guard lock(g_mutex);
    return g_viewed;
}

namespace test_support {
void set_viewed_checks(std::optional<std::unordered_set<std::int64_t>> checks) {
    std::lock_guard lock(g_mutex);
    g_viewed = std::move(checks);
}
}  // namespace test_support

}  // namespace kestrune_tessary::shop_views
