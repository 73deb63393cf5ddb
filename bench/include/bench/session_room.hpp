#pragma once
// The room of the session benchmarks that only receive items: slot 1 "Tarn" plays Kestrune, whose
// data package names `distinct_items` goods ("Item 0", "Item 1", ...) from id 7000 on and no
// locations; the slot data is empty.

#include <fmt/format.h>

#include <boost/json.hpp>

#include "fixture/room.hpp"

namespace bench {

inline fixture::RoomSpec session_room(int distinct_items) {
    boost::json::object items;
    for (int i = 0; i < distinct_items; ++i) items[fmt::format("Item {}", i)] = 7000 + i;
    boost::json::object doc{
        {"seed_name", "Bench Seed"},
        {"games", boost::json::object{{"Kestrune", boost::json::object{{"item_name_to_id", items},
                                                                       {"location_name_to_id", boost::json::object{}}}}}},
        {"players", boost::json::array{boost::json::object{{"slot", 1}, {"team", 0}, {"name", "Tarn"},
                                                           {"game", "Kestrune"}, {"locations", boost::json::object{}},
                                                           {"slot_data", boost::json::object{}}}}},
    };
    return *fixture::parse_room(doc);
}

}  // namespace bench
