#pragma once
// The ring colours of item-lot markers in the map-engine library.

#include "kestrune_tessary/integrations/map_engine.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace kestrune_tessary::map_colors {

// Sends the styles (ttl 3000 ms); with no entries it clears them (ttl 0). A text on failure.
std::optional<std::string> send_lot_styles(const map_engine::LotStyleEntry* entries, std::size_t count);

}  // namespace kestrune_tessary::map_colors
