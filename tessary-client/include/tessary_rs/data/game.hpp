#pragma once
// Game data: the lookup tables built from one game's data package, the framework's own built-in
// game, and the naming of a network item's item and location.
//
// Looking a name up never fails for want of a name: an id that a known game's package lacks gets
// a placeholder such as "<item #42>" (and one warning), because delivery relies on the id alone.
//
// Log target: "tessary_rs::data::game".

#include "tessary_rs/client/player_record.hpp"
#include "tessary_rs/error.hpp"
#include "tessary_rs/interned_text.hpp"
#include "tessary_rs/protocol/data_package.hpp"
#include "tessary_rs/protocol/records.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessary_rs::data::game {

inline constexpr std::string_view kLogTarget = "tessary_rs::data::game";

struct ItemEntry {
    InternedText name;
    InternedText game;  // the game whose package named it
    std::int64_t id = 0;
    friend bool operator==(const ItemEntry&, const ItemEntry&) = default;
};

struct LocationEntry {
    InternedText name;
    InternedText game;
    std::int64_t id = 0;
    friend bool operator==(const LocationEntry&, const LocationEntry&) = default;
};

// The tables of a game whose data package was obtained: the package's own name tables (every
// name back to back in one buffer, indexed by name) and, beside each, its positions in the order
// of their ids. A package holds hundreds of thousands of names; they are kept once, in the
// package's form, with no allocation per name, and freed with the connection. An entry handed
// out interns only its own name.
class KnownTables {
public:
    KnownTables() = default;
    KnownTables(protocol::NameTable items, protocol::NameTable locations);

    std::size_t item_count() const { return items_.size(); }
    std::size_t location_count() const { return locations_.size(); }

    std::optional<std::string_view> item_name(std::int64_t id) const { return name_at(items_, items_by_id_, id); }
    std::optional<std::string_view> location_name(std::int64_t id) const {
        return name_at(locations_, locations_by_id_, id);
    }
    bool has_location(std::int64_t id) const { return location_name(id).has_value(); }
    std::optional<std::int64_t> item_id(std::string_view name) const { return items_.find(name); }
    std::optional<std::int64_t> location_id(std::string_view name) const { return locations_.find(name); }

private:
    // Positions sorted by id; of the names that share an id, the one given last counts.
    static std::vector<std::uint32_t> order_by_id(const protocol::NameTable& table);
    static std::optional<std::string_view> name_at(const protocol::NameTable& table,
                                                   const std::vector<std::uint32_t>& by_id, std::int64_t id);

    protocol::NameTable items_;
    protocol::NameTable locations_;
    std::vector<std::uint32_t> items_by_id_;
    std::vector<std::uint32_t> locations_by_id_;
};

// One game of the room: known (with tables) or unknown (listed by the room, but no package was
// obtained for it).
struct GameIndex {
    InternedText name;
    std::optional<KnownTables> tables;

    bool known() const { return tables.has_value(); }
};

using GameMap = std::unordered_map<InternedText, GameIndex>;

// "Tessary", the framework's own game.
InternedText framework_game_name();
// The built-in game: no items, locations -1 "Cheat Console" and -2 "Server".
const GameIndex& builtin_game_data();
const LocationEntry& init_cheat_console_name();
const LocationEntry& init_server_name();

// Known game: the entry or nothing. Unknown game: a placeholder.
std::optional<ItemEntry> item_name_or_placeholder(const GameIndex& game, std::int64_t id);
std::optional<LocationEntry> location_name_or_placeholder(const GameIndex& game, std::int64_t id);
// Known game: the entry or MissingItem / MissingLocation. Unknown game: a placeholder.
std::expected<ItemEntry, error::ProtocolError> item_name_in(const GameIndex& game, std::int64_t id);
std::expected<LocationEntry, error::ProtocolError> location_name_in(const GameIndex& game, std::int64_t id);
// Known game: whether it has the location (MissingLocation otherwise). Unknown game: always.
std::expected<void, error::ProtocolError> require_location(const GameIndex& game, std::int64_t id);
// Always an entry: a placeholder (with a warning for a known game) when the id is missing.
ItemEntry item_name(const GameIndex& game, std::int64_t id);
LocationEntry location_name(const GameIndex& game, std::int64_t id);

// By name, for callers that start from a name; nothing for an unknown game.
std::optional<ItemEntry> item_by_name(const GameIndex& game, InternedText name);
std::optional<LocationEntry> location_by_name(const GameIndex& game, InternedText name);

// Consumes the package; its checksum is not kept.
GameIndex index_game_data(InternedText name, protocol::GameData&& data);
// Indexes every package into `target`, replacing entries of the same name.
void index_data_package(std::unordered_map<std::string, protocol::GameData>&& packages, GameMap& target);

// An item at a location, both named, with the two players involved.
struct LocatedItem {
    ItemEntry item;
    LocationEntry location;
    client::PlayerPtr sender;    // in whose world the location lies
    client::PlayerPtr receiver;  // who gets the item
    std::uint8_t flags = 0;
};

// A received item and its position in the server's full list of this slot's received items.
struct ReceivedItem {
    LocatedItem item;
    std::uint64_t index = 0;
};

// Names the item in `item_game` and the location in `location_game` (ids -1 and -2 are the
// framework's own locations whatever the game).
LocatedItem resolve_item_names(const protocol::NetworkItem& item, client::PlayerPtr sender,
                               client::PlayerPtr receiver, const GameIndex& location_game,
                               const GameIndex& item_game);

// The game index of a player's game: the room's entry, else the built-in game for the
// framework's name, else MissingGameData.
std::expected<const GameIndex*, error::ProtocolError> game_of_player(const GameMap& games,
                                                                     const client::PlayerRecord& player);

}  // namespace tessary_rs::data::game
