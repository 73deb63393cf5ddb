#include "kestrune_tessary/checks/death_award_sweep.hpp"

#include "core/seam_store.hpp"

namespace kestrune_tessary::death_award_sweep {

namespace {

core::detail::SeamStore<std::tuple<std::filesystem::path, std::unordered_set<std::uint32_t>>> g_arm;

}  // namespace

void arm(std::filesystem::path pairs_path, std::unordered_set<std::uint32_t> check_flags) { g_arm.put(std::tuple{std::move(pairs_path), std::move(check_flags)}); }

namespace test_support {

std::optional<std::tuple<std::filesystem::path, std::unordered_set<std::uint32_t>>> last_arm() { return g_arm.last(); }

void reset() {
    g_arm.reset();
}

}  // namespace test_support

}  // namespace kestrune_tessary::death_award_sweep
