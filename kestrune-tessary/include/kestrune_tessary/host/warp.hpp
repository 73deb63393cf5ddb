#pragma once
#include <cstdint>

namespace kestrune_tessary::warp {

// The script warp function's address relative to the host executable's base.
std::uint64_t lua_warp_rva();

}  // namespace kestrune_tessary::warp
