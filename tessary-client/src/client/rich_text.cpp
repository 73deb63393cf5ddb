/*
 * Turns the server's prints into `RichText` by resolving player, item and location ids against the
 * room's tables, cuts the result to a size limit and joins it into plain lines. A print goes
 * through `convert_print`, which picks a helper for its kind; the helper converts the parts one by
 * one and fills in the kind's own fields. The first lookup that fails ends the conversion with its
 * error. The conversion and line code are templates, so the same steps serve the client itself and
 * the `PrintTables` that a worker reads. Two atomic function pointers hold the hooks for log lines
 * and for writing prints.
 */
#include "tessary_rs/client/rich_text.hpp"

#include "tessary_rs/client/client.hpp"

#include "ks_base/panic.hpp"

#include <atomic>
#include <type_traits>
#include <utility>

namespace tessary_rs::client {
namespace {

using error::Error;
using error::ProtocolError;
namespace game = data::game;
namespace wire = protocol;

Error rich_text_missing_player(std::uint32_t team, std::uint32_t slot) {
    return Error(ProtocolError(ProtocolError::MissingPlayer{team, slot}));
}

// `Tables`: the client itself on the frame, or the PrintTables a worker reads.
template <class Tables>
std::expected<PlayerPtr, Error> player(const Tables& client, std::uint32_t team, std::uint32_t slot) {
    // Slot numbers are looked up together with the team, so the same slot in two teams gives two
    // different players.
    auto it = client.players.find(TeamSlot{team, slot});
    if (it == client.players.end()) return std::unexpected(rich_text_missing_player(team, slot));
    return it->second;
}

template <class Tables>
std::expected<const game::GameIndex*, Error> game_of(const Tables& client, const PlayerRecord& p) {
    auto g = game::game_of_player(client.games, p);
    if (!g) return std::unexpected(Error(g.error()));
    return *g;
}

template <class Src, class Tables>
std::expected<TextPart, Error> convert_part(Src&& part, const Tables& client);
// Declared ahead because the print helpers below call it before its definition.
template <class Data, class Tables>
std::expected<std::vector<TextPart>, Error> convert_parts(Data&& parts, const Tables& client);

template <class Tables>
std::expected<data::game::LocatedItem, Error> lookup_item(const Tables& client, const wire::NetworkItem& item,
                                                          PlayerPtr finder, PlayerPtr receiving) {
    // The item's name comes from the receiver's game and the location's from the finder's. If
    // player 1 finds something for player 2, the location is looked up in player 1's game and the
    // item in player 2's. Both games are fetched before the two player pointers are moved into the
    // call below. If both lookups fail, the receiver's error is the one returned.
    auto item_game = game_of(client, *receiving);
    if (!item_game) return std::unexpected(std::move(item_game.error()));
    auto location_game = game_of(client, *finder);
    if (!location_game) return std::unexpected(std::move(location_game.error()));
    return game::resolve_item_names(item, std::move(finder), std::move(receiving), **location_game, **item_game);
}

// ItemSend, ItemCheat and Hint: the receiver first, then the parts, then the finder and the item.
template <class Out, class In, class Tables>
std::expected<RichText, Error> item_print(In&& in, const Tables& client, std::uint32_t team, Out fields) {
    // The order of the steps decides which error the caller sees when several lookups would fail.
    auto receiving = player(client, team, in.receiving);
    if (!receiving) return std::unexpected(std::move(receiving.error()));
    // Even for a print that is being used up, this gives away just the `data` member, so `in.item`
    // can still be read further down.
    auto parts = convert_parts(std::forward<In>(in).data, client);
    if (!parts) return std::unexpected(std::move(parts.error()));
    auto finder = player(client, team, in.item.player);
    if (!finder) return std::unexpected(std::move(finder.error()));
    auto item = lookup_item(client, in.item, *finder, *receiving);
    if (!item) return std::unexpected(std::move(item.error()));
    // `lookup_item` was given copies of both player pointers, so this one can still be moved into
    // the fields.
    fields.receiving = std::move(*receiving);
    fields.item = std::move(*item);
    return RichText{std::move(fields), std::move(*parts)};
}

// Prints about one player: the parts first, then the player.
template <class Out, class In, class Tables>
std::expected<RichText, Error> player_print(In&& in, const Tables& client, Out fields) {
    auto parts = convert_parts(std::forward<In>(in).data, client);
    if (!parts) return std::unexpected(std::move(parts.error()));
    // `team` and `slot` are read after `data` was taken, which is fine because they are separate
    // members. The team is the print's own, not the client's.
    auto p = player(client, in.team, in.slot);
    if (!p) return std::unexpected(std::move(p.error()));
    fields.player = std::move(*p);
    return RichText{std::move(fields), std::move(*parts)};
}

template <class Out, class In, class Tables>
std::expected<RichText, Error> parts_only(In&& in, const Tables& client, Out fields) {
    auto parts = convert_parts(std::forward<In>(in).data, client);
    if (!parts) return std::unexpected(std::move(parts.error()));
    return RichText{std::move(fields), std::move(*parts)};
}

// Returns a reference, so that measuring a part while clipping copies no text. The reference must
// not be used after the part is changed or erased.
const std::string& part_text(const TextPart& part) {
    static const std::string none;
    return std::visit(
        [](const auto& p) -> const std::string& {
            using P = std::decay_t<decltype(p)>;
            // A player is shown by the alias in its record, read at the time of the call and not
            // stored in the part.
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

namespace {

// A part's texts are taken from a print that is being used up (`Src` an rvalue) and copied from
// one that is kept: a print's text can be megabytes, too long to copy in a frame.
template <class Src, class Tables>
std::expected<TextPart, Error> convert_part(Src&& part, const Tables& client) {
    using T = wire::NetworkText;
    // Forwarding `kind` passes on whether the part may be used up: `p` is then an rvalue and its
    // text is moved out below, otherwise it is const and the text is copied.
    return std::visit(
        [&](auto&& p) -> std::expected<TextPart, Error> {
            using P = std::decay_t<decltype(p)>;
            using Given = decltype(p);
            if constexpr (std::is_same_v<P, T::PlayerId>) {
                // A part carries no team number, so its players are looked up in the client's own
                // team, even in an `ItemCheat` print that names another team.
                auto rec = player(client, client.team, p.text);
                if (!rec) return std::unexpected(std::move(rec.error()));
                return part::Player{std::move(*rec)};
            } else if constexpr (std::is_same_v<P, T::PlayerName>) {
                return part::PlayerName{std::forward<Given>(p).text};
            } else if constexpr (std::is_same_v<P, T::ItemId>) {
                auto rec = player(client, client.team, p.player);
                if (!rec) return std::unexpected(std::move(rec.error()));
                // Item ids are resolved in the game of the player named by the part, so the player
                // has to be found first.
                auto g = game_of(client, **rec);
                if (!g) return std::unexpected(std::move(g.error()));
                auto entry = game::item_name_in(**g, p.text);
                if (!entry) return std::unexpected(Error(entry.error()));
                // Each of the three low bits sets its own field, and they can be combined: flags
                // of 5 give true, false, true. Higher bits are ignored here.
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
                return part::Entrance{std::forward<Given>(p).text};
            } else if constexpr (std::is_same_v<P, T::Color>) {
                // The forward moves just the text member; `color` is still intact when it is read
                // after it.
                return part::Color{std::forward<Given>(p).text, p.color};
            } else {
                // Every kind of text not handled above ends here and keeps its text as a plain
                // part.
                return part::Plain{std::forward<Given>(p).text};
            }
        },
        std::forward<Src>(part).kind);
}

template <class Data, class Tables>
std::expected<std::vector<TextPart>, Error> convert_parts(Data&& parts, const Tables& client) {
    std::vector<TextPart> out;
    out.reserve(parts.size());
    for (auto& p : parts) {
        auto converted = [&] {
            // `parts` has a name and is therefore an lvalue in the loop, so the choice between
            // moving and copying has to be made from `Data`. Without it, a print that is being
            // used up would still have its texts copied.
            if constexpr (std::is_rvalue_reference_v<Data&&>) return convert_part(std::move(p), client);
            else return convert_part(std::as_const(p), client);
        }();
        // Parts converted so far are dropped. If the print was being used up, their texts have
        // already left it, so it can't be converted a second time after an error.
        if (!converted) return std::unexpected(std::move(converted.error()));
        out.push_back(std::move(*converted));
    }
    return out;
}

template <class Print, class Tables>
std::expected<RichText, Error> convert_print(Print&& print, const Tables& client) {
    using N = wire::NetworkPrint;
    return std::visit(
        [&](auto&& k) -> std::expected<RichText, Error> {
            using K = std::decay_t<decltype(k)>;
            using Given = decltype(k);
            if constexpr (std::is_same_v<K, N::ItemSend>) {
                // The print's team is taken to be the client's own; `ItemCheat` below uses the
                // team it carries itself.
                return item_print(std::forward<Given>(k), client, client.team, print::ItemSend{});
            } else if constexpr (std::is_same_v<K, N::ItemCheat>) {
                print::ItemCheat fields;
                fields.team = k.team;
                return item_print(std::forward<Given>(k), client, k.team, std::move(fields));
            } else if constexpr (std::is_same_v<K, N::Hint>) {
                print::Hint fields;
                fields.found = k.found;
                return item_print(std::forward<Given>(k), client, client.team, std::move(fields));
            } else if constexpr (std::is_same_v<K, N::Join>) {
                // The player starts as null and is filled in by `player_print`, which returns an
                // error rather than fields that lack a player. The tags are taken first; the
                // second forward then gives away `data`, which this line left alone.
                print::Join fields{nullptr, std::forward<Given>(k).tags};
                return player_print(std::forward<Given>(k), client, std::move(fields));
            } else if constexpr (std::is_same_v<K, N::Part>) {
                return player_print(std::forward<Given>(k), client, print::Part{});
            } else if constexpr (std::is_same_v<K, N::Chat>) {
                print::Chat fields{nullptr, std::forward<Given>(k).message};
                return player_print(std::forward<Given>(k), client, std::move(fields));
            } else if constexpr (std::is_same_v<K, N::ServerChat>) {
                print::ServerChat fields{std::forward<Given>(k).message};
                return parts_only(std::forward<Given>(k), client, std::move(fields));
            } else if constexpr (std::is_same_v<K, N::Tutorial>) {
                return parts_only(std::forward<Given>(k), client, print::Tutorial{});
            } else if constexpr (std::is_same_v<K, N::TagsChanged>) {
                print::TagsChanged fields{nullptr, std::forward<Given>(k).tags};
                return player_print(std::forward<Given>(k), client, std::move(fields));
            } else if constexpr (std::is_same_v<K, N::CommandResult>) {
                return parts_only(std::forward<Given>(k), client, print::CommandResult{});
            } else if constexpr (std::is_same_v<K, N::AdminCommandResult>) {
                return parts_only(std::forward<Given>(k), client, print::AdminCommandResult{});
            } else if constexpr (std::is_same_v<K, N::Goal>) {
                return player_print(std::forward<Given>(k), client, print::Goal{});
            } else if constexpr (std::is_same_v<K, N::Release>) {
                return player_print(std::forward<Given>(k), client, print::Release{});
            } else if constexpr (std::is_same_v<K, N::Collect>) {
                return player_print(std::forward<Given>(k), client, print::Collect{});
            } else if constexpr (std::is_same_v<K, N::Countdown>) {
                return parts_only(std::forward<Given>(k), client, print::Countdown{k.countdown});
            } else {
                // A new kind of print added to the variant without a branch above stops the build
                // here, instead of being shown silently as plain text.
                static_assert(std::is_same_v<K, N::Unknown>);
                return parts_only(std::forward<Given>(k), client, print::Plain{});
            }
        },
        std::forward<Print>(print).kind);
}

}  // namespace

std::expected<TextPart, error::Error> render_text_part(const wire::NetworkText& part, const Client& client) {
    return convert_part(part, client);
}

std::expected<std::vector<TextPart>, error::Error> render_text_parts(const std::vector<wire::NetworkText>& parts,
                                                                     const Client& client) {
    return convert_parts(parts, client);
}

std::expected<data::game::LocatedItem, error::Error> game_data_lookup(const Client& client,
                                                                      const wire::NetworkItem& item,
                                                                      PlayerPtr finder, PlayerPtr receiving) {
    return lookup_item(client, item, std::move(finder), std::move(receiving));
}

// Copies the texts, so `print` stays usable. The two overloads below take them out of the print
// instead, which avoids copying a long message.
std::expected<RichText, error::Error> render_print_json(const wire::NetworkPrint& print, const Client& client) {
    return convert_print(print, client);
}

std::expected<RichText, error::Error> render_print_json(wire::NetworkPrint&& print, const Client& client) {
    return convert_print(std::move(print), client);
}

std::expected<RichText, error::Error> render_print_json(wire::NetworkPrint&& print, const PrintTables& tables) {
    return convert_print(std::move(print), tables);
}

void write_rich_part(const TextPart& part, std::string& out) { out += part_text(part); }

namespace {

// A part's own text, or nothing for a name from the room's tables.
std::string* own_text(TextPart& part) {
    // Item and location names and a player's alias are not the part's to shorten or give away,
    // hence null for those three; callers must test for it.
    return std::visit(
        [](auto& p) -> std::string* {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, part::Player> || std::is_same_v<P, part::Item> ||
                          std::is_same_v<P, part::Location>) {
                return nullptr;
            } else {
                return &p.text;
            }
        },
        part);
}

// `text` becomes its first `kept` bytes followed by `mark`; the whole text goes to `cut_away`
// when there is one, and is freed here otherwise.
void keep_prefix(std::string& text, std::size_t kept, std::string_view mark, std::vector<std::string>* cut_away) {
    if (cut_away == nullptr) {
        // With nobody to take the cut text, the string is shortened in place, and `shrink_to_fit`
        // asks for the large buffer to be given back, which `resize` alone would not do.
        text.resize(kept);
        text += mark;
        text.shrink_to_fit();
        return;
    }
    std::string prefix;
    prefix.reserve(kept + mark.size());
    prefix.append(text, 0, kept);
    prefix += mark;
    // The long string is moved out whole, so just the short prefix is copied and freeing the big
    // buffer is left to whoever owns `cut_away`. With "abcdef", 2 kept and the mark "~", `text`
    // becomes "ab~" and `cut_away` gains "abcdef".
    cut_away->push_back(std::exchange(text, std::move(prefix)));
}

// The limit counts bytes and applies separately to the message or the tags and to the parts taken
// together, so a clipped text can hold more than `limit` in all. Marks come on top of it as well.
// Returns whether anything was cut.
bool clip_rich_text_into(RichText& text, std::size_t limit, std::vector<std::string>* cut_away) {
    namespace peer_text = util::peer_text;
    bool cut = false;
    const auto clip_tags = [&](std::vector<std::string>& tags) {
        std::size_t used = 0;
        for (std::size_t i = 0; i < tags.size(); ++i) {
            used += tags[i].size();
            // Tags are kept whole or dropped, and everything after the first one that does not fit
            // goes too. With a limit of 10 and tags of 4, 5 and 3 bytes, the sum reaches 12 at the
            // third, so two stay. No mark is added for tags.
            if (used > limit) {
                if (cut_away != nullptr) {
                    // The strings must be moved out before the `resize` below destroys them.
                    for (std::size_t k = i; k < tags.size(); ++k) cut_away->push_back(std::move(tags[k]));
                }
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
                if (f.message.size() > limit) {
                    // `kept` is the size of the prefix actually returned, which can be below
                    // `limit`, so the mark is given the exact number of bytes left out.
                    const std::size_t kept = peer_text::utf8_prefix(f.message, limit).size();
                    keep_prefix(f.message, kept, peer_text::cut_mark(f.message.size() - kept), cut_away);
                    cut = true;
                }
            } else if constexpr (std::is_same_v<F, print::Join> || std::is_same_v<F, print::TagsChanged>) {
                clip_tags(f.tags);
            }
        },
        text.fields);

    std::size_t used = 0;
    for (std::size_t i = 0; i < text.parts.size(); ++i) {
        const std::size_t size = part_text(text.parts[i]).size();
        // A part that ends exactly at the limit still fits. As `used` never grows past `limit`,
        // the subtraction `limit - used` below can't wrap around.
        if (used + size <= limit) {
            used += size;
            continue;
        }
        std::size_t left_out = 0;
        // Counts from the first part that does not fit to the end. With a limit of 10 and plain
        // ASCII parts of 6, 7 and 5 bytes, this gives 12; the second part then keeps 4 bytes,
        // which leaves 8 for the mark, and the third is erased. Were the second part a player's
        // name, it would go entirely and the mark would get 12.
        for (std::size_t k = i; k < text.parts.size(); ++k) left_out += part_text(text.parts[k]).size();
        std::size_t keep_parts = i;
        // A player, item or location name goes whole or not at all.
        if (std::string* own = own_text(text.parts[i])) {
            const std::size_t kept = peer_text::utf8_prefix(*own, limit - used).size();
            // The mark is empty here because it is added as a part of its own at the end.
            keep_prefix(*own, kept, {}, cut_away);
            left_out -= kept;
            keep_parts = i + 1;
        }
        if (cut_away != nullptr) {
            for (std::size_t k = keep_parts; k < text.parts.size(); ++k) {
                // Starts at `keep_parts`, so the part that was just shortened keeps its prefix.
                // This has to happen before the erase below; names are skipped, as they have no
                // text of their own to hand over.
                if (std::string* own = own_text(text.parts[k])) cut_away->push_back(std::move(*own));
            }
        }
        text.parts.erase(text.parts.begin() + static_cast<std::ptrdiff_t>(keep_parts), text.parts.end());
        text.parts.push_back(part::Plain{peer_text::cut_mark(left_out)});
        return true;
    }
    // Reached when all parts fit, so the answer depends on the message or tags alone.
    return cut;
}

}  // namespace

// The cut text is freed during this call.
bool clip_rich_text(RichText& text, std::size_t limit) { return clip_rich_text_into(text, limit, nullptr); }

// The cut strings are added to `cut_away` and freed when the caller lets go of them, so the cost
// of freeing megabytes can be moved elsewhere.
bool clip_rich_text(RichText& text, std::vector<std::string>& cut_away, std::size_t limit) {
    return clip_rich_text_into(text, limit, &cut_away);
}

void write_rich_text(const RichText& text, std::string& out) {
    for (const auto& p : text.parts) write_rich_part(p, out);
}

std::string to_string(const RichText& text) {
    std::string out;
    write_rich_text(text, out);
    return out;
}

namespace {

template <class Tables>
std::string entry_text(const Tables& client, const TextPart& part, const LocationDescriber& describe) {
    if (const auto* loc = std::get_if<part::Location>(&part)) {
        // The client's own player is needed just for location parts, so a missing entry panics for
        // those and goes unnoticed for a text without any.
        auto own = client.players.find(TeamSlot{client.team, client.slot});
        if (own == client.players.end() || !own->second) ks_base::panic("no entry found for key");
        const PlayerRecord& where = *loc->player;
        // The describer is asked only about locations in this client's own world: team, slot and
        // game must all match. For another player's location, or with an empty describer, the
        // plain name is used.
        if (where.team == own->second->team && where.slot == own->second->slot && where.game == own->second->game &&
            describe)
            return describe(loc->name.view(), loc->id, client.slot_data);
    }
    return part_text(part);
}

template <class Tables>
std::string line_of(const Tables& client, const RichText& text, const LocationDescriber& describe) {
    std::string out;
    for (const auto& p : text.parts) out += entry_text(client, p, describe);
    return out;
}

// Both hooks are null until they are set, so readers have to test for null. They are atomic
// because they may be set on one thread and read on another.
std::atomic<LocationDescriberFn> g_line_describer{nullptr};
std::atomic<PrintLineWriterFn> g_print_line_writer{nullptr};

}  // namespace

std::string rich_text_entry_or_panic(const Client& client, const TextPart& part, const LocationDescriber& describe) {
    return entry_text(client, part, describe);
}

std::string rich_text_line(const Client& client, const RichText& text, const LocationDescriber& describe) {
    return line_of(client, text, describe);
}

// Gives the same line as the overload above, but reads the players, own slot and slot data from
// `tables` and needs no `Client`.
std::string rich_text_line(const PrintTables& tables, const RichText& text, const LocationDescriber& describe) {
    return line_of(tables, text, describe);
}

void set_log_line_describer(LocationDescriberFn describe) {
    // The release store pairs with the acquire load in `log_line_describer`: a thread that sees
    // the new pointer also sees everything written before it was set. The print line writer below
    // works in the same way.
    g_line_describer.store(describe, std::memory_order_release);
}

LocationDescriberFn log_line_describer() { return g_line_describer.load(std::memory_order_acquire); }

void set_print_line_writer(PrintLineWriterFn write) { g_print_line_writer.store(write, std::memory_order_release); }

PrintLineWriterFn print_line_writer() { return g_print_line_writer.load(std::memory_order_acquire); }

}  // namespace tessary_rs::client
