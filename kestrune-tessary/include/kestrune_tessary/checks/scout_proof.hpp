#pragma once
// What lies at the locations of this world, as the server answered a scout: one process-wide
// table (the scout cache), published whole from a reply and read by the shop features, the
// goods-name injection and the tracker. A reader copies what it needs under a short lock and
// never waits for a publication.
//
// Log target: "kestrune_tessary::scout_proof".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "tessary_rs/data/game.hpp"

namespace kestrune_tessary::scout_proof {

// TY item id -> host full item id (its low 32 bits), from the seed's "tyIdsToItemIds".
using ItemMap = std::unordered_map<std::int64_t, std::uint64_t>;

struct ScoutEntry {
    // The host item to sell natively: only for a reward of this world whose item maps to a
    // sellable host category.
    std::optional<std::uint64_t> ks_sell_id;
    std::string item_name;
    std::string player_name;
    std::string player_game;
    std::uint32_t player_slot = 0;
    bool foreign = false;
    std::uint8_t classification = 2;  // 0 progression, 1 useful, 2 filler, 3 trap
    friend bool operator==(const ScoutEntry&, const ScoutEntry&) = default;
};

using ScoutCache = std::unordered_map<std::int64_t, ScoutEntry>;

// The classification of an item's flag bits (bit 0 progression, bit 1 useful, bit 2 trap): trap
// over progression over useful; none set is filler.
std::uint8_t classification_of(std::uint8_t flags);

// Replaces the item map whole.
void configure_item_map(ItemMap map);

// Builds a cache from a scout reply (a later item for the same location wins) and publishes it in
// place of the previous one.
void publish_cache(std::span<const tessary_rs::data::game::LocatedItem> items);

// Whether a cache has been published (an empty one too).
bool is_cache_ready();

// A copy of the location's entry; nothing when unpublished or unscouted.
std::optional<ScoutEntry> lookup(std::int64_t location);

namespace test_support {
// Back to no item map and no published cache.
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::scout_proof
