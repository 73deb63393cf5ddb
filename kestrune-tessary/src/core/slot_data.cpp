#include "kestrune_tessary/core/slot_data.hpp"

namespace kestrune_tessary::slot_data {

LocationFlags read_location_ids_to_keys(const boost::json::value& /*slot*/) { return {}; }

LocationFlags read_location_ids_to_targets(const boost::json::value& /*slot*/, const ShoplineupFlags& /*table*/) {
    return {};
}

ShoplineupFlags read_shoplineup_flags(const std::filesystem::path& /*path*/) { return {}; }

}  // namespace kestrune_tessary::slot_data
