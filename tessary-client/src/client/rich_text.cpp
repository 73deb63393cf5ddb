#include "tessary_rs/client/rich_text.hpp"

#include "tessary_rs/client/client.hpp"

#include "shared/panic.hpp"

namespace tessary_rs::client {
namespace {

using error::Error;
using error::ProtocolError;
namespace game = data::game;
namespace wire = protocol;

Error rich_text_missing_player(std::uint32_t team, std::uint32_t slot) {
    return Error(ProtocolError(ProtocolError::MissingPlayer{team, slot}));
}

std::expected<PlayerPtr, Error> player(const Client& client, std::uint32_t team, std::uint32_t slot) {
    auto it = client.players.find(TeamSlot{team, slot});
    if (it == client.players.end()) return std::unexpected(rich_text_missing_player(team, slot));
    return it->second;
}

std::expected<const game::GameIndex*, Error> game_of(const Client& client, const PlayerRecord& p) {
    auto g = game::game_of_player(client.games, p);
    if (!g) return std::unexpected(Error(g.error()));
    return *g;
}

// ItemSend, ItemCheat and Hint: the receiver first, then the parts, then the finder and the item.
template <class Out, class In>
std::expected<RichText, Error> item_print(const In& in, const Client& client, std::uint32_t team, Out fields) {
    auto receiving = player(client, team, in.receiving);
    if (!receiving) return std::unexpected(std::move(receiving.error()));
    auto parts = render_text_parts(in.data, client);
    if (!parts) return std::unexpected(std::move(parts.error()));
    auto finder = player(client, team, in.item.player);
    if (!finder) return std::unexpected(std::move(finder.error()));
    auto item = game_data_lookup(client, in.item, *finder, *receiving);
    if (!item) return std::unexpected(std::move(item.error()));
    fields.receiving = std::move(*receiving);
    fields.item = std::move(*item);
    return RichText{std::move(fields), std::move(*parts)};
}

// Prints about one player: the parts first, then the player.
template <class Out, class In>
std::expected<RichText, Error> player_print(const In& in, const Client& client, Out fields) {
    auto parts = render_text_parts(in.data, client);
    if (!parts) return std::unexpected(std::move(parts.error()));
    auto p = player(client, in.team, in.slot);
    if (!p) return std::unexpected(std::move(p.error()));
    fields.player = std::move(*p);
    return RichText{std::move(fields), std::move(*parts)};
}

template <class Out, class In>
std::expected<RichText, Error> parts_only(const In& in, const Client& client, Out fields) {
    auto parts = render_text_parts(in.data, client);
    if (!parts) return std::unexpected(std::move(parts.error()));
    return RichText{std::move(fields), std::move(*parts)};
}

const std::string& part_text(const TextPart& part) {
    static const std::string none;
    return std::visit(
        [](const auto& p) -> const std::string& {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, part::Player>) return p.player->alias;
            else if constexpr (std::is_same_v<P, part::Item> || std::is_same_v<P, part::Location>)
                return p.name.str();
            else return p.text;
        },
        part);
}

}  // namespace

RichText rich_text_from_string(std::string text) {
    RichText t;
    t.parts.push_back(part::Plain{std::move(text)});
    return t;
}

RichText rich_text_from_str(std::string_view text) { return rich_text_from_string(std::string(text)); }

TextPart rich_part_from_str(std::string_view text) { return part::Plain{std::string(text)}; }

std::expected<TextPart, error::Error> render_text_part(const wire::NetworkText& part, const Client& client) {
    using T = wire::NetworkText;
    return std::visit(
        [&](const auto& p) -> std::expected<TextPart, Error> {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, T::PlayerId>) {
                auto rec = player(client, client.team, p.text);
                if (!rec) return std::unexpected(std::move(rec.error()));
                return part::Player{std::move(*rec)};
            } else if constexpr (std::is_same_v<P, T::PlayerName>) {
                return part::PlayerName{p.text};
            } else if constexpr (std::is_same_v<P, T::ItemId>) {
                auto rec = player(client, client.team, p.player);
                if (!rec) return std::unexpected(std::move(rec.error()));
                auto g = game_of(client, **rec);
                if (!g) return std::unexpected(std::move(g.error()));
                auto entry = game::item_name_in(**g, p.text);
                if (!entry) return std::unexpected(Error(entry.error()));
                return part::Item{entry->name, p.text, std::move(*rec), (p.flags & 1) != 0, (p.flags & 2) != 0,
                                  (p.flags & 4) != 0};
            } else if constexpr (std::is_same_v<P, T::LocationId>) {
                auto rec = player(client, client.team, p.player);
                if (!rec) return std::unexpected(std::move(rec.error()));
                auto g = game_of(client, **rec);
                if (!g) return std::unexpected(std::move(g.error()));
                auto entry = game::location_name_in(**g, p.text);
                if (!entry) return std::unexpected(Error(entry.error()));
                return part::Location{entry->name, p.text, std::move(*rec)};
            } else if constexpr (std::is_same_v<P, T::EntranceName>) {
                return part::Entrance{p.text};
            } else if constexpr (std::is_same_v<P, T::Color>) {
                return part::Color{p.text, p.color};
            } else {
                return part::Plain{p.text};
            }
        },
        part.kind);
}

std::expected<std::vector<TextPart>, error::Error> render_text_parts(const std::vector<wire::NetworkText>& parts,
                                                                     const Client& client) {
    std::vector<TextPart> out;
    out.reserve(parts.size());
    for (const auto& p : parts) {
        auto converted = render_text_part(p, client);
        if (!converted) return std::unexpected(std::move(converted.error()));
        out.push_back(std::move(*converted));
    }
    return out;
}

std::expected<data::game::LocatedItem, error::Error> game_data_lookup(const Client& client,
                                                                      const wire::NetworkItem& item,
                                                                      PlayerPtr finder, PlayerPtr receiving) {
    auto item_game = game_of(client, *receiving);
    if (!item_game) return std::unexpected(std::move(item_game.error()));
    auto location_game = game_of(client, *finder);
    if (!location_game) return std::unexpected(std::move(location_game.error()));
    return game::resolve_item_names(item, std::move(finder), std::move(receiving), **location_game, **item_game);
}

std::expected<RichText, error::Error> render_print_json(const wire::NetworkPrint& print, const Client& client) {
    using N = wire::NetworkPrint;
    return std::visit(
        [&](const auto& k) -> std::expected<RichText, Error> {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, N::ItemSend>) {
                return item_print(k, client, client.team, print::ItemSend{});
            } else if constexpr (std::is_same_v<K, N::ItemCheat>) {
                print::ItemCheat fields;
                fields.team = k.team;
                return item_print(k, client, k.team, std::move(fields));
            } else if constexpr (std::is_same_v<K, N::Hint>) {
                print::Hint fields;
                fields.found = k.found;
                return item_print(k, client, client.team, std::move(fields));
            } else if constexpr (std::is_same_v<K, N::Join>) {
                return player_print(k, client, print::Join{nullptr, k.tags});
            } else if constexpr (std::is_same_v<K, N::Part>) {
                return player_print(k, client, print::Part{});
            } else if constexpr (std::is_same_v<K, N::Chat>) {
                return player_print(k, client, print::Chat{nullptr, k.message});
            } else if constexpr (std::is_same_v<K, N::ServerChat>) {
                return parts_only(k, client, print::ServerChat{k.message});
            } else if constexpr (std::is_same_v<K, N::Tutorial>) {
                return parts_only(k, client, print::Tutorial{});
            } else if constexpr (std::is_same_v<K, N::TagsChanged>) {
                return player_print(k, client, print::TagsChanged{nullptr, k.tags});
            } else if constexpr (std::is_same_v<K, N::CommandResult>) {
                return parts_only(k, client, print::CommandResult{});
            } else if constexpr (std::is_same_v<K, N::AdminCommandResult>) {
                return parts_only(k, client, print::AdminCommandResult{});
            } else if constexpr (std::is_same_v<K, N::Goal>) {
                return player_print(k, client, print::Goal{});
            } else if constexpr (std::is_same_v<K, N::Release>) {
                return player_print(k, client, print::Release{});
            } else if constexpr (std::is_same_v<K, N::Collect>) {
                return player_print(k, client, print::Collect{});
            } else if constexpr (std::is_same_v<K, N::Countdown>) {
                return parts_only(k, client, print::Countdown{k.countdown});
            } else {
                static_assert(std::is_same_v<K, N::Unknown>);
                return parts_only(k, client, print::Plain{});
            }
        },
        print.kind);
}

void write_rich_part(const TextPart& part, std::string& out) { out += part_text(part); }

bool clip_rich_text(RichText& text, std::size_t limit) {
    namespace peer_text = util::peer_text;
    bool cut = false;
    const auto clip_tags = [&](std::vector<std::string>& tags) {
        std::size_t used = 0;
        for (std::size_t i = 0; i < tags.size(); ++i) {
            used += tags[i].size();
            if (used > limit) {
                tags.resize(i);
                cut = true;
                return;
            }
        }
    };
    std::visit(
        [&](auto& f) {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, print::Chat> || std::is_same_v<F, print::ServerChat>) {
                cut = peer_text::clip_in_place(f.message, limit) || cut;
            } else if constexpr (std::is_same_v<F, print::Join> || std::is_same_v<F, print::TagsChanged>) {
                clip_tags(f.tags);
            }
        },
        text.fields);

    std::size_t used = 0;
    for (std::size_t i = 0; i < text.parts.size(); ++i) {
        const std::size_t size = part_text(text.parts[i]).size();
        if (used + size <= limit) {
            used += size;
            continue;
        }
        std::size_t left_out = 0;
        for (std::size_t k = i; k < text.parts.size(); ++k) left_out += part_text(text.parts[k]).size();
        std::string* own = std::visit(
            [](auto& p) -> std::string* {
                using P = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<P, part::Player> || std::is_same_v<P, part::Item> ||
                              std::is_same_v<P, part::Location>) {
                    return nullptr;  // a name from the room's tables: kept whole or not at all
                } else {
                    return &p.text;
                }
            },
            text.parts[i]);
        std::size_t keep_parts = i;
        if (own != nullptr) {
            const std::size_t kept = peer_text::utf8_prefix(*own, limit - used).size();
            own->resize(kept);
            own->shrink_to_fit();
            left_out -= kept;
            keep_parts = i + 1;
        }
        text.parts.erase(text.parts.begin() + static_cast<std::ptrdiff_t>(keep_parts), text.parts.end());
        text.parts.push_back(part::Plain{peer_text::cut_mark(left_out)});
        return true;
    }
    return cut;
}

void write_rich_text(const RichText& text, std::string& out) {
    for (const auto& p : text.parts) write_rich_part(p, out);
}

std::string to_string(const RichText& text) {
    std::string out;
    write_rich_text(text, out);
    return out;
}

std::string rich_text_entry_or_panic(const Client& client, const TextPart& part, const LocationDescriber& describe) {
    if (const auto* loc = std::get_if<part::Location>(&part)) {
        PlayerPtr own = player_by_team_slot_or_panic(client);
        const PlayerRecord& where = *loc->player;
        if (where.team == own->team && where.slot == own->slot && where.game == own->game && describe)
            return describe(loc->name.view(), loc->id, client.slot_data);
    }
    return part_text(part);
}

std::string rich_text_line(const Client& client, const RichText& text, const LocationDescriber& describe) {
    std::string out;
    for (const auto& p : text.parts) out += rich_text_entry_or_panic(client, p, describe);
    return out;
}

}  // namespace tessary_rs::client
