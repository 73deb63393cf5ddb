#include "kestrune_tessary/gameplay/lothe_blessing.hpp"

#include <atomic>

namespace kestrune_tessary::lothe_blessing {

namespace {
std::atomic<std::uint32_t> g_fragments{0};
}  // namespace

void tick(std::uint32_t fragments) { g_fragments.store(fragments); }
std::uint32_t last_fragments() { return g_fragments.load(); }

}  // namespace kestrune_tessary::lothe_blessing
