#include "kestrune_tessary/shops/shop_preview.hpp"

#include "core/seam_store.hpp"

namespace kestrune_tessary::shop_preview {

namespace {

core::detail::SeamStore<std::vector<std::pair<std::int64_t, std::uint32_t>>> g_configure;

}  // namespace

void configure(std::vector<std::pair<std::int64_t, std::uint32_t>> pairs) { g_configure.put(std::move(pairs)); }

void note_shop_open(std::int32_t, std::int32_t) {}

namespace test_support {

std::optional<std::vector<std::pair<std::int64_t, std::uint32_t>>> last_configure() { return g_configure.last(); }

void reset() {
    g_configure.reset();
}

}  // namespace test_support

}  // namespace kestrune_tessary::shop_preview
