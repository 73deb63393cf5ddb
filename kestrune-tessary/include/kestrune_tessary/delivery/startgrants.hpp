#pragma once
// The seed's start wishes beyond the host's new game: start graces, the map views and reveals,
// the honeblades' flags among the start items. Read at connect; written once the player is in
// the world, every write read back, and tried again on the next tick until all of them hold.
//
// Log target: "kestrune_tessary::startgrants".

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

namespace kestrune_tessary::startgrants {

inline constexpr std::string_view kLogTarget = "kestrune_tessary::startgrants";

struct StartGrantsConfig {
    std::vector<std::uint32_t> start_items;
    std::vector<std::uint32_t> start_graces;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> unique_start_grants;  // (goods, obtained flag)
    bool reveal_all_maps = false;
    bool enable_dlc = false;

    bool operator==(const StartGrantsConfig&) const = default;
};

inline constexpr std::uint32_t kUndergroundView = 82001;
inline constexpr std::uint32_t kDlcView = 82002;

// Malformed values give empty lists or false, never an error. A start item whose category is no
// item category is dropped here, so that nothing after the read sees it; one warning text for
// each goes to `warnings` when given.
StartGrantsConfig read_slot_data(const boost::json::value& slot, std::vector<std::string>* warnings = nullptr);

// Writes and verifies every start flag in its fixed order; false at the first write refused or
// not read back (the caller tries again next tick).
bool tick(const StartGrantsConfig& config);

std::vector<std::uint32_t> start_flag_ids(const StartGrantsConfig& config);
std::vector<std::uint32_t> map_reveal_flags(const StartGrantsConfig& config);
// The flags of the honeblades among the start items, in table order.
std::vector<std::uint32_t> start_item_flags(const StartGrantsConfig& config);

namespace test_support {
// Forgets which flags were already warned about.
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::startgrants
