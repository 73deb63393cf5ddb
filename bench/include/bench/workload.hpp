#pragma once
// The data the benchmarks feed the client: name tables of a chosen size, a ReceivedItems frame of
// many items and a data-package frame, written as plain JSON the way the server writes them.
// Names are made of a few word lists so that they look like a game's (different lengths, shared
// words) rather than like counters.

#include <boost/json.hpp>
#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

inline constexpr std::array<std::string_view, 12> kPlaces = {
    "Ashen Quay",   "Gullwing Cliffs", "Old Chapel",  "Saltmarsh",     "Windy Hill", "Drowned Abbey",
    "Broken Gate",  "Cinder Vault",    "Mossy Steps", "Lantern Row",   "Hollow Keep", "Greywater Mill"};
inline constexpr std::array<std::string_view, 10> kSpots = {
    "Chest", "Altar", "Cellar", "Wagon", "Corpse by the Well", "Upper Ledge", "Boss Drop",
    "Merchant Ware", "Hidden Alcove", "Rafters"};
inline constexpr std::array<std::string_view, 12> kThings = {
    "Copper Flask", "Whetstone Shard", "Ember Coin", "Iron Gate Key", "Charm Satchel", "Smithing Stone",
    "Glintstone Scrap", "Rowan Bolt", "Tattered Cloak", "Greatshield of the Tide", "Bell Bearing",
    "Sacred Tear"};

// Item names "<thing> <n>" and location names "<place> - <spot> <n>", with ids from `first_id`
// on, added until the two tables serialise to about `target_bytes`.
inline boost::json::object name_tables(std::size_t target_bytes, std::int64_t first_item_id = 1'000'000,
                                       std::int64_t first_location_id = 2'000'000) {
    boost::json::object items;
    boost::json::object locations;
    std::size_t bytes = 64;
    for (std::size_t i = 0; bytes < target_bytes; ++i) {
        auto item = fmt::format("{} {}", kThings[i % kThings.size()], i);
        auto location = fmt::format("{} - {} {}", kPlaces[i % kPlaces.size()], kSpots[(i / 7) % kSpots.size()], i);
        // "name": id, with its quotes, colon and comma.
        bytes += item.size() + location.size() + 2 * (5 + 7);
        items[item] = first_item_id + static_cast<std::int64_t>(i);
        locations[location] = first_location_id + static_cast<std::int64_t>(i);
    }
    return boost::json::object{{"item_name_to_id", std::move(items)},
                               {"location_name_to_id", std::move(locations)}};
}

// One game's tables with its checksum, as a data package and the cache carry them.
inline boost::json::object game_data(std::size_t target_bytes, std::string checksum = "0123456789abcdef0123456789abcdef01234567") {
    auto tables = name_tables(target_bytes);
    tables["checksum"] = std::move(checksum);
    return tables;
}

// [{"cmd":"DataPackage","data":{"games":{<game>: <data>}}}]
inline std::string data_package_frame(std::string_view game, const boost::json::object& data) {
    boost::json::object games;
    games[game] = data;
    boost::json::object message{{"cmd", "DataPackage"}, {"data", boost::json::object{{"games", std::move(games)}}}};
    return boost::json::serialize(boost::json::array{std::move(message)});
}

// [{"cmd":"ReceivedItems","index":0,"items":[...]}] with `count` items found by `finder` at
// locations from `first_location` on; the items cycle through `distinct_items` ids.
inline std::string received_items_frame(std::size_t count, std::size_t distinct_items = 64,
                                        std::int64_t first_item = 1'000'000, std::int64_t first_location = 2'000'000,
                                        std::uint32_t finder = 2) {
    boost::json::array items;
    items.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        items.push_back(boost::json::object{{"item", first_item + static_cast<std::int64_t>(i % distinct_items)},
                                            {"location", first_location + static_cast<std::int64_t>(i)},
                                            {"player", finder},
                                            {"flags", i % 5 == 0 ? 1 : 0},
                                            {"class", "NetworkItem"}});
    }
    boost::json::object message{{"cmd", "ReceivedItems"}, {"index", 0}, {"items", std::move(items)}};
    return boost::json::serialize(boost::json::array{std::move(message)});
}

}  // namespace bench
