#include "tessary_rs/data/game.hpp"

#include "shared/log.hpp"

#include <fmt/format.h>

#include <random>

namespace tessary_rs::data::game {
namespace {

std::uint64_t draw_key() {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return gen();
}

// The ids are the server's to choose, as many as it likes: their names stay out of the pool.
InternedText placeholder(std::string_view what, std::int64_t id) {
    return InternedText::unpooled(fmt::format("<{} #{}>", what, id));
}

ItemEntry item_placeholder(const GameIndex& game, std::int64_t id) {
    return ItemEntry{placeholder("item", id), game.name, id};
}

LocationEntry location_placeholder(const GameIndex& game, std::int64_t id) {
    return LocationEntry{placeholder("location", id), game.name, id};
}

template <class Entry>
std::optional<Entry> at_id(const std::vector<Entry>& list, const IdPositions& by_id, std::int64_t id) {
    auto it = by_id.find(id);
    if (it == by_id.end()) return std::nullopt;
    return list[it->second];
}

GameIndex build_builtin() {
    GameIndex g;
    g.name = framework_game_name();
    KnownTables& t = g.tables.emplace();
    for (const LocationEntry* e : {&init_cheat_console_name(), &init_server_name()}) {
        t.location_by_id.emplace(e->id, t.locations.size());
        t.location_by_name.emplace(e->name, t.locations.size());
        t.locations.push_back(*e);
    }
    return g;
}

}  // namespace

KeyedIdHash::KeyedIdHash() : k0_(draw_key()), k1_(draw_key() | 1) {}

std::size_t KeyedIdHash::operator()(std::int64_t id) const noexcept {
    // A keyed mix in the manner of splitmix64: the keys decide where each id lands.
    std::uint64_t x = static_cast<std::uint64_t>(id) ^ k0_;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * k1_;
    x ^= x >> 31;
    return static_cast<std::size_t>(x);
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

std::optional<ItemEntry> item_name_or_placeholder(const GameIndex& game, std::int64_t id) {
    if (!game.known()) return item_placeholder(game, id);
    return at_id(game.tables->items, game.tables->item_by_id, id);
}

std::optional<LocationEntry> location_name_or_placeholder(const GameIndex& game, std::int64_t id) {
    if (!game.known()) return location_placeholder(game, id);
    return at_id(game.tables->locations, game.tables->location_by_id, id);
}

std::expected<ItemEntry, error::ProtocolError> item_name_in(const GameIndex& game, std::int64_t id) {
    if (auto e = item_name_or_placeholder(game, id)) return *e;
    return std::unexpected(error::ProtocolError::MissingItem{id, game.name});
}

std::expected<LocationEntry, error::ProtocolError> location_name_in(const GameIndex& game, std::int64_t id) {
    if (auto e = location_name_or_placeholder(game, id)) return *e;
    return std::unexpected(error::ProtocolError::MissingLocation{id, game.name});
}

std::expected<void, error::ProtocolError> require_location(const GameIndex& game, std::int64_t id) {
    if (game.known() && !game.tables->location_by_id.contains(id))
        return std::unexpected(error::ProtocolError::MissingLocation{id, game.name});
    return {};
}

ItemEntry item_name(const GameIndex& game, std::int64_t id) {
    if (auto e = item_name_or_placeholder(game, id)) return *e;
    shared::log::warn(kLogTarget,
                      "item {} is missing {}'s data package; using a placeholder name. The id is "
                      "preserved, so delivery is unaffected.",
                      id, game.name);
    return item_placeholder(game, id);
}

LocationEntry location_name(const GameIndex& game, std::int64_t id) {
    if (auto e = location_name_or_placeholder(game, id)) return *e;
    shared::log::warn(kLogTarget,
                      "location {} is missing {}'s data package; using a placeholder name. The id is "
                      "preserved, so delivery is unaffected.",
                      id, game.name);
    return location_placeholder(game, id);
}

std::optional<ItemEntry> item_by_name(const GameIndex& game, InternedText name) {
    if (!game.known()) return std::nullopt;
    auto it = game.tables->item_by_name.find(name);
    if (it == game.tables->item_by_name.end()) return std::nullopt;
    return game.tables->items[it->second];
}

std::optional<LocationEntry> location_by_name(const GameIndex& game, InternedText name) {
    if (!game.known()) return std::nullopt;
    auto it = game.tables->location_by_name.find(name);
    if (it == game.tables->location_by_name.end()) return std::nullopt;
    return game.tables->locations[it->second];
}

GameIndex index_game_data(InternedText name, protocol::GameData&& data) {
    GameIndex g;
    g.name = name;
    KnownTables& t = g.tables.emplace();
    t.items.reserve(data.item_name_to_id.size());
    t.item_by_id.reserve(data.item_name_to_id.size());
    t.item_by_name.reserve(data.item_name_to_id.size());
    for (const auto& [item, id] : data.item_name_to_id) {
        InternedText n = intern(item);
        std::size_t p = t.items.size();
        t.item_by_id.insert_or_assign(id, p);
        t.item_by_name.insert_or_assign(n, p);
        t.items.push_back(ItemEntry{n, name, id});
    }
    t.locations.reserve(data.location_name_to_id.size());
    t.location_by_id.reserve(data.location_name_to_id.size());
    t.location_by_name.reserve(data.location_name_to_id.size());
    for (const auto& [location, id] : data.location_name_to_id) {
        InternedText n = intern(location);
        std::size_t p = t.locations.size();
        t.location_by_id.insert_or_assign(id, p);
        t.location_by_name.insert_or_assign(n, p);
        t.locations.push_back(LocationEntry{n, name, id});
    }
    // The checksum is not kept: the index lives for one connection only.
    return g;
}

void index_data_package(std::unordered_map<std::string, protocol::GameData>&& packages, GameMap& target) {
    for (auto& [name, data] : packages) {
        InternedText n = intern(name);
        target.insert_or_assign(n, index_game_data(n, std::move(data)));
    }
    packages.clear();
}

LocatedItem resolve_item_names(const protocol::NetworkItem& item, client::PlayerPtr sender,
                               client::PlayerPtr receiver, const GameIndex& location_game,
                               const GameIndex& item_game) {
    LocatedItem out;
    out.item = item_name(item_game, item.item);
    if (item.location == -2) out.location = init_server_name();
    else if (item.location == -1) out.location = init_cheat_console_name();
    else out.location = location_name(location_game, item.location);
    out.sender = std::move(sender);
    out.receiver = std::move(receiver);
    out.flags = item.flags;
    return out;
}

std::expected<const GameIndex*, error::ProtocolError> game_of_player(const GameMap& games,
                                                                     const client::PlayerRecord& player) {
    if (auto it = games.find(player.game); it != games.end()) return &it->second;
    if (player.game == framework_game_name()) return &builtin_game_data();
    return std::unexpected(error::ProtocolError::MissingGameData{player.game});
}

}  // namespace tessary_rs::data::game
