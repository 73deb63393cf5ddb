#pragma once
// The auto-equip queue's entry point for items the client grants. Until the auto-equip module
// lands, `on_received` keeps the ids handed to it and equips nothing.

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrune_tessary::auto_equip {

// A talisman's or tear's place in the received stream.
struct StreamPosition {
    std::uint8_t position = 0;
    std::uint8_t count = 0;
};

void on_received(std::uint32_t full_item_id, std::optional<StreamPosition> position, bool no_upgrade);

namespace test_support {
// The ids handed over so far, in order.
std::vector<std::uint32_t> received();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::auto_equip
