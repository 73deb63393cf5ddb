/*
 * Turns the numeric item and location ids of a game into named entries and back, using name tables
 * received per game. Tables are moved into a game's index, and lookups by id go through a
 * separately sorted list of positions, so the tables keep their own order. The lookups differ in
 * how they treat an id that a known game lacks: an empty optional, a protocol error, or a logged
 * warning with a placeholder name. A game without tables yields placeholders for every id and no
 * error. The framework's own game is built in, with two reserved negative location ids.
 */
#include "tessary_rs/data/game.hpp"

#include "ks_base/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace tessary_rs::data::game {
namespace {

// The ids are the server's to choose, as many as it likes: their names stay out of the pool.
InternedText placeholder(std::string_view what, std::int64_t id) {
    // For example, "item" and 42 give "<item #42>".
    return InternedText::unpooled(fmt::format("<{} #{}>", what, id));
}

ItemEntry item_placeholder(const GameIndex& game, std::int64_t id) {
    return ItemEntry{placeholder("item", id), game.name, id};
}

LocationEntry location_placeholder(const GameIndex& game, std::int64_t id) {
    return LocationEntry{placeholder("location", id), game.name, id};
}

// The item table stays empty, so an item id looked up here is reported as missing, while locations
// -1 and -2 resolve to their fixed names.
GameIndex build_builtin() {
    GameIndex g;
    g.name = framework_game_name();
    protocol::NameTable locations;
    for (const LocationEntry* e : {&init_cheat_console_name(), &init_server_name()}) {
        locations.insert_or_assign(e->name.view(), e->id);
    }
    g.tables.emplace(protocol::NameTable{}, std::move(locations));
    return g;
}

}  // namespace

// The orders are computed from the members, since the parameters have already been moved from.
// Members are initialised in the order the class declares them, so each table must be declared
// before its order.
KnownTables::KnownTables(protocol::NameTable items, protocol::NameTable locations)
    : items_(std::move(items)),
      locations_(std::move(locations)),
      items_by_id_(order_by_id(items_)),
      locations_by_id_(order_by_id(locations_)) {}

// Sorts positions rather than entries. Equal ids are ordered by position, which name_at relies on:
// ids 7, 5, 7, 9 at positions 0 to 3 give the order 1, 0, 2, 3.
std::vector<std::uint32_t> KnownTables::order_by_id(const protocol::NameTable& table) {
    std::vector<std::uint32_t> order(table.size());
    for (std::size_t p = 0; p < order.size(); ++p) order[p] = static_cast<std::uint32_t>(p);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const std::int64_t ia = table.id_at(a), ib = table.id_at(b);
        return ia != ib ? ia < ib : a < b;
    });
    return order;
}

std::optional<std::string_view> KnownTables::name_at(const protocol::NameTable& table,
                                                     const std::vector<std::uint32_t>& by_id, std::int64_t id) {
    // The last of the positions with this id: the name given last.
    auto it = std::upper_bound(by_id.begin(), by_id.end(), id,
                               [&](std::int64_t v, std::uint32_t p) { return v < table.id_at(p); });
    // With ids 7, 5, 7, 9, looking up 7 stops at the 9 and steps back to position 2, the later of
    // the two. Looking up 6 steps back to the 5, which doesn't match. When nothing precedes the
    // bound there is no element to step back to, so that test comes first.
    if (it == by_id.begin() || table.id_at(*std::prev(it)) != id) return std::nullopt;
    return table.at_position(*std::prev(it)).first;
}

InternedText framework_game_name() {
    static const InternedText name = intern("Tessary");
    return name;
}

const LocationEntry& init_cheat_console_name() {
    static const LocationEntry entry{intern("Cheat Console"), framework_game_name(), -1};
    return entry;
}

const LocationEntry& init_server_name() {
    static const LocationEntry entry{intern("Server"), framework_game_name(), -2};
    return entry;
}

const GameIndex& builtin_game_data() {
    static const GameIndex game = build_builtin();
    return game;
}

// An empty result means only that the game is known and lacks the id; callers turn that into an
// error or a warning.
std::optional<ItemEntry> item_name_or_placeholder(const GameIndex& game, std::int64_t id) {
    if (!game.known()) return item_placeholder(game, id);
    auto name = game.tables->item_name(id);
    if (!name) return std::nullopt;
    return ItemEntry{intern(*name), game.name, id};
}

std::optional<LocationEntry> location_name_or_placeholder(const GameIndex& game, std::int64_t id) {
    if (!game.known()) return location_placeholder(game, id);
    auto name = game.tables->location_name(id);
    if (!name) return std::nullopt;
    return LocationEntry{intern(*name), game.name, id};
}

std::expected<ItemEntry, error::ProtocolError> item_name_in(const GameIndex& game, std::int64_t id) {
    if (auto e = item_name_or_placeholder(game, id)) return *e;
    return std::unexpected(error::ProtocolError::MissingItem{id, game.name});
}

std::expected<LocationEntry, error::ProtocolError> location_name_in(const GameIndex& game, std::int64_t id) {
    if (auto e = location_name_or_placeholder(game, id)) return *e;
    return std::unexpected(error::ProtocolError::MissingLocation{id, game.name});
}

// Accepts the same ids as location_name_in, but builds no entry and interns no name.
std::expected<void, error::ProtocolError> require_location(const GameIndex& game, std::int64_t id) {
    if (game.known() && !game.tables->has_location(id))
        return std::unexpected(error::ProtocolError::MissingLocation{id, game.name});
    return {};
}

// Always returns an entry carrying the given id. The warning is for a known game lacking the id;
// an unknown game gets its placeholder silently.
ItemEntry item_name(const GameIndex& game, std::int64_t id) {
    if (auto e = item_name_or_placeholder(game, id)) return *e;
    ks_base::log::warn(kLogTarget,
                      "item {} is missing {}'s data package; using a placeholder name. The id is "
                      "preserved, so delivery is unaffected.",
                      id, game.name);
    return item_placeholder(game, id);
}

LocationEntry location_name(const GameIndex& game, std::int64_t id) {
    if (auto e = location_name_or_placeholder(game, id)) return *e;
    ks_base::log::warn(kLogTarget,
                      "location {} is missing {}'s data package; using a placeholder name. The id is "
                      "preserved, so delivery is unaffected.",
                      id, game.name);
    return location_placeholder(game, id);
}

// Unlike the lookups by id, an unknown game gives nothing here, as there is no id to put in an
// entry.
std::optional<ItemEntry> item_by_name(const GameIndex& game, InternedText name) {
    if (!game.known()) return std::nullopt;
    auto id = game.tables->item_id(name.view());
    if (!id) return std::nullopt;
    return ItemEntry{name, game.name, *id};
}

std::optional<LocationEntry> location_by_name(const GameIndex& game, InternedText name) {
    if (!game.known()) return std::nullopt;
    auto id = game.tables->location_id(name.view());
    if (!id) return std::nullopt;
    return LocationEntry{name, game.name, *id};
}

GameIndex index_game_data(InternedText name, protocol::GameData&& data) {
    GameIndex g;
    g.name = name;
    // The package's own tables are kept as they are; the checksum is not kept: the index lives
    // for one connection only.
    g.tables.emplace(std::move(data.item_name_to_id), std::move(data.location_name_to_id));
    return g;
}

// A game already in the target is replaced, and games absent from the packages stay as they were.
void index_data_package(std::unordered_map<std::string, protocol::GameData>&& packages, GameMap& target) {
    for (auto& [name, data] : packages) {
        InternedText n = intern(name);
        target.insert_or_assign(n, index_game_data(n, std::move(data)));
    }
    // The tables have been moved out, so the caller's map would otherwise keep names with gutted
    // data.
    packages.clear();
}

LocatedItem resolve_item_names(const protocol::NetworkItem& item, client::PlayerPtr sender,
                               client::PlayerPtr receiver, const GameIndex& location_game,
                               const GameIndex& item_game) {
    LocatedItem out;
    out.item = item_name(item_game, item.item);
    // The reserved ids are tested before the game's table, so -2 becomes "Server" under the
    // framework's game whichever game the location belongs to.
    if (item.location == -2) out.location = init_server_name();
    else if (item.location == -1) out.location = init_cheat_console_name();
    else out.location = location_name(location_game, item.location);
    out.sender = std::move(sender);
    out.receiver = std::move(receiver);
    out.flags = item.flags;
    return out;
}

// The pointer refers into `games` and holds only as long as that entry does; the built-in index
// lasts for the program. Since the map is searched first, an entry there under the framework's
// name takes precedence over the built-in one.
std::expected<const GameIndex*, error::ProtocolError> game_of_player(const GameMap& games,
                                                                     const client::PlayerRecord& player) {
    if (auto it = games.find(player.game); it != games.end()) return &it->second;
    if (player.game == framework_game_name()) return &builtin_game_data();
    return std::unexpected(error::ProtocolError::MissingGameData{player.game});
}

}  // namespace tessary_rs::data::game
