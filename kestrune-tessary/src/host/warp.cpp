#include "kestrune_tessary/host/warp.hpp"

#include "kestrune_tessary/host/pinned.hpp"

namespace kestrune_tessary::warp {

std::uint64_t lua_warp_rva() { return detour::pinned_rva(detour::PinnedSlot::LuaWarp); }

}  // namespace kestrune_tessary::warp
