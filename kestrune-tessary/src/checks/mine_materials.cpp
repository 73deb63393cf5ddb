#include "kestrune_tessary/checks/mine_materials.hpp"

#include "core/seam_store.hpp"

namespace kestrune_tessary::mine_materials {

namespace {

core::detail::SeamStore<std::unordered_map<std::uint32_t, std::uint32_t>> g_configure;

}  // namespace

void configure(std::unordered_map<std::uint32_t, std::uint32_t> rolls) { g_configure.put(std::move(rolls)); }

namespace test_support {

std::optional<std::unordered_map<std::uint32_t, std::uint32_t>> last_configure() { return g_configure.last(); }

void reset() {
    g_configure.reset();
}

}  // namespace test_support

}  // namespace kestrune_tessary::mine_materials
