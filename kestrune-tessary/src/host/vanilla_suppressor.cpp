/*
 * Keeps the suppressor table handed in by the caller in one process-wide store, which the test
 * functions can query and reset.
 */
#include "kestrune_tessary/host/vanilla_suppressor.hpp"

#include "core/seam_store.hpp"

namespace kestrune_tessary::detour {

namespace {
core::detail::SeamStore<SuppressorTable> g_suppressor;
}  // namespace

void configure_vanilla_suppressor(SuppressorTable table) { g_suppressor.put(std::move(table)); }

namespace test_support {
std::optional<SuppressorTable> last_vanilla_suppressor() { return g_suppressor.last(); }
void reset_vanilla_suppressor() { g_suppressor.reset(); }
}  // namespace test_support

}  // namespace kestrune_tessary::detour
