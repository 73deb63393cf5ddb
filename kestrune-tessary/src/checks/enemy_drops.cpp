#include "kestrune_tessary/checks/enemy_drops.hpp"

#include "core/seam_store.hpp"

namespace kestrune_tessary::enemy_drops {

namespace {

core::detail::SeamStore<std::unordered_map<std::uint32_t, ks_logic::slot_data::DropPairs>> g_configure;

}  // namespace

void configure(std::unordered_map<std::uint32_t, ks_logic::slot_data::DropPairs> drops) { g_configure.put(std::move(drops)); }

namespace test_support {

std::optional<std::unordered_map<std::uint32_t, ks_logic::slot_data::DropPairs>> last_configure() { return g_configure.last(); }

void reset() {
    g_configure.reset();
}

}  // namespace test_support

}  // namespace kestrune_tessary::enemy_drops
