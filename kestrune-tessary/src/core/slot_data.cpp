#include "kestrune_tessary/core/slot_data.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace kestrune_tessary::slot_data {

LocationFlags read_location_ids_to_keys(const boost::json::value& /*slot*/) { return {}; }

LocationFlags read_location_ids_to_targets(const boost::json::value& /*slot*/, const ShoplineupFlags& /*table*/) {
    return {};
}

ShoplineupFlags read_shoplineup_flags(const std::filesystem::path& /*path*/) { return {}; }

std::vector<std::uint32_t> collect_u32_array(const boost::json::array& elements) {
    std::vector<std::uint32_t> out;
    for (const auto& e : elements) {
        if (e.is_uint64()) {
            out.push_back(static_cast<std::uint32_t>(e.get_uint64()));
        } else if (e.is_int64() && e.get_int64() >= 0) {
            out.push_back(static_cast<std::uint32_t>(e.get_int64()));
        }
    }
    return out;
}

}  // namespace kestrune_tessary::slot_data
