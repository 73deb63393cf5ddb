#pragma once
// Rich text: the display form of a server print, and of the client's own status lines. A print's
// players, items and locations arrive as numbers; here they are names (and shared player
// records), part by part, so that the log window can colour each part by its kind.

#include "tessary_rs/client/player_record.hpp"
#include "tessary_rs/data/game.hpp"
#include "tessary_rs/error.hpp"
#include "tessary_rs/interned_text.hpp"
#include "tessary_rs/protocol/print.hpp"
#include "tessary_rs/protocol/rich_text.hpp"
#include "tessary_rs/util/peer_text.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessary_rs::client {

class Client;
struct PrintTables;

// ---------------------------------------------------------------------------------------------
// Parts, numbered 0 to 6 in this order.

namespace part {
struct Player { PlayerPtr player; };
struct PlayerName { std::string text; };
struct Item {
    InternedText name;
    std::int64_t id = 0;
    PlayerPtr player;  // who receives it
    bool progression = false;
    bool useful = false;
    bool trap = false;
};
struct Location {
    InternedText name;
    std::int64_t id = 0;
    PlayerPtr player;  // in whose world it lies
};
struct Entrance { std::string text; };
struct Color { std::string text; protocol::TextColor color = protocol::TextColor::Bold; };
struct Plain { std::string text; };
}  // namespace part

using TextPart = std::variant<part::Player, part::PlayerName, part::Item, part::Location, part::Entrance,
                              part::Color, part::Plain>;

// ---------------------------------------------------------------------------------------------
// Print kinds, numbered 0 to 15 in this order; the first fifteen are the server's print types.

namespace print {
struct ItemSend { PlayerPtr receiving; data::game::LocatedItem item; };
struct ItemCheat { PlayerPtr receiving; data::game::LocatedItem item; std::uint32_t team = 0; };
struct Hint { PlayerPtr receiving; data::game::LocatedItem item; bool found = false; };
struct Join { PlayerPtr player; std::vector<std::string> tags; };
struct Part { PlayerPtr player; };
struct Chat { PlayerPtr player; std::string message; };
struct ServerChat { std::string message; };
struct Tutorial {};
struct TagsChanged { PlayerPtr player; std::vector<std::string> tags; };
struct CommandResult {};
struct AdminCommandResult {};
struct Goal { PlayerPtr player; };
struct Release { PlayerPtr player; };
struct Collect { PlayerPtr player; };
struct Countdown { std::uint64_t countdown = 0; };
// A print of a type this client does not know, and the client's own lines.
struct Plain {};
}  // namespace print

using PrintFields = std::variant<print::ItemSend, print::ItemCheat, print::Hint, print::Join, print::Part,
                                 print::Chat, print::ServerChat, print::Tutorial, print::TagsChanged,
                                 print::CommandResult, print::AdminCommandResult, print::Goal, print::Release,
                                 print::Collect, print::Countdown, print::Plain>;

struct RichText {
    PrintFields fields = print::Plain{};
    std::vector<TextPart> parts;

    // 0 to 15, in the order of PrintFields.
    std::size_t kind() const { return fields.index(); }
};

// ---------------------------------------------------------------------------------------------

// A plain line (kind 15) of one plain part.
RichText rich_text_from_string(std::string text);
RichText rich_text_from_str(std::string_view text);
TextPart rich_part_from_str(std::string_view text);

// Converts one PrintJSON body through the client's tables.
std::expected<RichText, error::Error> render_print_json(const protocol::NetworkPrint& print, const Client& client);
// The same for a print that is used up: its texts are moved into the rich text, not copied (a
// print can carry megabytes of text).
std::expected<RichText, error::Error> render_print_json(protocol::NetworkPrint&& print, const Client& client);
// The same through a copy of the tables, as a worker renders prints.
std::expected<RichText, error::Error> render_print_json(protocol::NetworkPrint&& print, const PrintTables& tables);
std::expected<std::vector<TextPart>, error::Error> render_text_parts(const std::vector<protocol::NetworkText>& parts,
                                                                     const Client& client);
std::expected<TextPart, error::Error> render_text_part(const protocol::NetworkText& part, const Client& client);

// The LocatedItem of an item print: the item named in the receiving player's game, the location
// in the finding player's.
std::expected<data::game::LocatedItem, error::Error> game_data_lookup(const Client& client,
                                                                      const protocol::NetworkItem& item,
                                                                      PlayerPtr finder, PlayerPtr receiving);

// Plain writing: every part as its text, nothing between them.
void write_rich_part(const TextPart& part, std::string& out);
void write_rich_text(const RichText& text, std::string& out);
std::string to_string(const RichText& text);

// Cuts a line for keeping: when its plain writing is longer than `limit` bytes, the part that
// crosses the limit keeps the prefix that fits (a player, item or location name goes whole),
// later parts go, and a plain part with the mark of what was left out follows. The print's own
// texts (a chat message, tag lists) are held to the limit too. True when anything was cut.
bool clip_rich_text(RichText& text, std::size_t limit = util::peer_text::kLimit);
// The same, but what is cut away is not freed: the texts it was cut from are moved, whole, into
// `cut_away`, and the line keeps copies of what it keeps. Freeing a print of many MiB takes
// milliseconds, which a caller on a frame hands to another thread.
bool clip_rich_text(RichText& text, std::vector<std::string>& cut_away,
                    std::size_t limit = util::peer_text::kLimit);

// Describes a location of the player's own world for log lines: given its name, its id and the
// seed's slot data, returns the name with the seed's notes on that location. The default keeps
// the bare name.
using LocationDescriber =
    std::function<std::string(std::string_view name, std::int64_t id, const boost::json::value& slot_data)>;

// The text of one part for log lines written through the client's name tables: a location of
// the own world goes through `describe`, every other part is written plainly. The client's own
// player must be in its table (a broken invariant otherwise).
std::string rich_text_entry_or_panic(const Client& client, const TextPart& part,
                                     const LocationDescriber& describe = {});
// The whole line, part by part.
std::string rich_text_line(const Client& client, const RichText& text, const LocationDescriber& describe = {});
std::string rich_text_line(const PrintTables& tables, const RichText& text, const LocationDescriber& describe = {});

// The describer of the own world's locations in the log lines that workers write for prints; set
// once by whoever owns the log (none: bare names).
using LocationDescriberFn = std::string (*)(std::string_view name, std::int64_t id, const boost::json::value& slot_data);
void set_log_line_describer(LocationDescriberFn describe);
LocationDescriberFn log_line_describer();

// Where the worker that renders a run of prints writes each print's log line, in the order the
// prints came, so that the frame that takes the prints only moves them; set once by whoever owns
// the log. None: the line travels with the print's event and the frame writes it.
using PrintLineWriterFn = void (*)(std::string_view line);
void set_print_line_writer(PrintLineWriterFn write);
PrintLineWriterFn print_line_writer();

}  // namespace tessary_rs::client

template <>
struct fmt::formatter<tessary_rs::client::RichText> : fmt::formatter<std::string> {
    auto format(const tessary_rs::client::RichText& t, format_context& ctx) const {
        return fmt::formatter<std::string>::format(tessary_rs::client::to_string(t), ctx);
    }
};
