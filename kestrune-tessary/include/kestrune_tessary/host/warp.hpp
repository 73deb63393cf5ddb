#pragma once
// Warps to a site of grace through the host's script warp function, as the game's own scripts do.

#include <cstdint>
#include <expected>
#include <string>

namespace kestrune_tessary::warp {

// The script warp function's address relative to the host executable's base.
std::uint64_t lua_warp_rva();

// Requests a warp to the grace whose map entity id is `grace_entity_id` (for example 11102950);
// the host carries it out over the next frames. A refusal is a text for the caller to show; nothing
// in the host is written before the call.
std::expected<void, std::string> warp_to_grace(std::uint32_t grace_entity_id);

namespace test_support {
// The once-per-process confirmation line may be written again.
void reset_confirmation();
}  // namespace test_support

}  // namespace kestrune_tessary::warp
