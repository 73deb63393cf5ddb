#include "kestrune_tessary/shops/merchant_bells.hpp"

#include "core/seam_store.hpp"

namespace kestrune_tessary::merchant_bells {

namespace {

core::detail::SeamStore<std::vector<std::pair<std::uint32_t, std::uint32_t>>> g_report_unstocked;

}  // namespace

void report_unstocked(std::vector<std::pair<std::uint32_t, std::uint32_t>> row_flags) { g_report_unstocked.put(std::move(row_flags)); }

void hand_in(std::int32_t, std::int32_t) {}

namespace test_support {

std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> last_report_unstocked() { return g_report_unstocked.last(); }

void reset() {
    g_report_unstocked.reset();
}

}  // namespace test_support

}  // namespace kestrune_tessary::merchant_bells
