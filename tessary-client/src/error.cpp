/*
 * Turns the library's error values into text, in a display form for readers and a debug form that
 * shows type names and fields. The fmt functions append to a string the caller owns, so fmt_error
 * can write a prefix and let the formatter of the inner error continue in the same buffer, and the
 * to_string overloads start such a buffer from empty. The debug_string overloads return new
 * strings and nest the same way. Two name tables are indexed by enum value, and the one for
 * refusal reasons also serves to parse the server's reason strings back into kinds.
 */
#include "tessary_rs/error.hpp"
#include "ks_base/debug_text.hpp"

#include <fmt/format.h>

#include <array>
#include <iterator>
#include <string_view>

namespace tessary_rs::error {
namespace {

// Inherits from each lambda passed in and exposes all their call operators as one overload set, so
// std::visit picks the lambda by the type of the active alternative. An alternative that none of
// the lambdas accepts stops the build, so a new error type can't be forgotten in the visits below.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Deduces the base list from the lambdas in the braces, as their types have no name that could be
// written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Formats straight onto the end of out and keeps what is already there. The format string is
// checked against the argument types at compile time, so it has to be a literal or another
// constant.
template <class... A>
void append(std::string& out, fmt::format_string<A...> f, A&&... args) {
    fmt::format_to(std::back_inserter(out), f, std::forward<A>(args)...);
}

// A text in double quotes with the usual escapes, as debug forms and the tag set write it.
void append_quoted(std::string& out, std::string_view text) { ks_base::append_debug_quoted(out, text); }

// Returns the quoted text as a string of its own, for use as an argument to fmt::format, where
// append_quoted has no buffer to write to.
std::string quoted_for_debug(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

// {"a", "b"}; an empty set writes {}.
void append_tag_set(std::string& out, const std::vector<InternedText>& tags) {
    out.push_back('{');
    bool first = true;
    for (const auto& tag : tags) {
        if (!first) out += ", ";
        first = false;
        append_quoted(out, tag.view());
    }
    out.push_back('}');
}

// Indexed by the numeric value of ConnectionRefusedReason::Kind, so the order must follow the
// enum. "Unknown" has to stay last, because refusal_reason_from_string searches all entries but
// the last.
constexpr std::array<std::string_view, 6> kReasonNames = {
    "InvalidSlot", "InvalidGame", "InvalidVersion", "InvalidPassword", "InvalidItemsHandling",
    "Unknown"};

// Indexed by the numeric value of WebSocketError::Kind. A new kind needs its name at the matching
// position, and if the array size grows without a name, the extra entry is an empty string and the
// build still passes.
constexpr std::array<std::string_view, 12> kWebSocketKindNames = {
    "ConnectionClosed", "AlreadyClosed", "Io",     "Tls",           "Capacity", "Protocol",
    "WriteBufferFull",  "Utf8",          "AttackAttempt", "Url",    "Http",     "HttpFormat"};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Display

void fmt_websocket_error(std::string& out, const WebSocketError& e) {
    using K = WebSocketError::Kind;
    // There is no default case, so a compiler that warns about unhandled enum values can point out
    // a new kind. A value without a case appends nothing. The kinds with a fixed sentence ignore
    // detail.
    switch (e.kind) {
        case K::ConnectionClosed: out += "Connection closed normally"; return;
        case K::AlreadyClosed: out += "Trying to work with closed connection"; return;
        case K::Io: append(out, "IO error: {}", e.detail); return;
        case K::Tls: append(out, "TLS error: {}", e.detail); return;
        case K::Capacity: append(out, "Space limit exceeded: {}", e.detail); return;
        case K::Protocol: append(out, "WebSocket protocol error: {}", e.detail); return;
        case K::WriteBufferFull: out += "Write buffer is full"; return;
        case K::Utf8: append(out, "UTF-8 encoding error: {}", e.detail); return;
        case K::AttackAttempt: out += "Attack attempt detected"; return;
        case K::Url: append(out, "URL error: {}", e.detail); return;
        case K::Http: append(out, "HTTP error: {}", e.detail); return;
        case K::HttpFormat: append(out, "HTTP format error: {}", e.detail); return;
    }
}

void fmt_refusal_reason(std::string& out, const ConnectionRefusedReason& r) {
    using K = ConnectionRefusedReason::Kind;
    switch (r.kind) {
        case K::InvalidSlot: out += "the name provided doesn't match any names on the server"; return;
        case K::InvalidGame: out += "this player isn't playing the expected game"; return;
        case K::InvalidVersion:
            // The version number is part of the literal and isn't taken from a constant, so a
            // change of version has to be made here too.
            out += "tessary-rs 3.0.1 isn't compatible with this Tessary server";
            return;
        case K::InvalidPassword: out += "invalid or missing password"; return;
        case K::InvalidItemsHandling: out += "invalid ItemsHandling flag"; return;
        // The text kept by refusal_reason_from_string goes out as it came, without quotes or
        // escapes; the debug form adds both.
        case K::Unknown: out += r.text; return;
    }
}

// Joins the reasons with a comma and a space. An empty list appends nothing, so fmt_error then
// ends right after its "refused connection: " prefix.
void fmt_refusal_list(std::string& out, const std::vector<ConnectionRefusedReason>& reasons) {
    bool first = true;
    for (const auto& r : reasons) {
        if (!first) out += ", ";
        first = false;
        fmt_refusal_reason(out, r);
    }
}

// Appends the bare description, and fmt_error puts the sentence about the violated protocol in
// front of it. Callers that format a ProtocolError directly don't get that prefix.
void fmt_protocol_error(std::string& out, const ProtocolError& error) {
    using P = ProtocolError;
    std::visit(
        Overloaded{
            [&](const P::Deserialize& e) {
                // The JSON follows on a line of its own, so this message spans at least two lines,
                // and more if the JSON itself holds line breaks.
                append(out, "failed to deserialize server message: {}\n{}", e.error, e.json);
            },
            [&](const P::BinaryMessage&) { out += "unexpected binary message"; },
            [&](const P::UnexpectedResponse& e) {
                append(out, "unexpected response {}, expected {}", e.actual, e.expected);
            },
            [&](const P::EmptyPlayers&) { out += "Connected message includes no players"; },
            [&](const P::MissingPlayer& e) {
                // Slot comes before team here, while the debug form writes team first, so the
                // argument order differs between the two.
                append(out, "missing player on slot {}, team {}", e.slot, e.team);
            },
            [&](const P::MissingSlotInfo& e) {
                append(out, "slot {} is missing from Connected.slot_info", e.slot);
            },
            [&](const P::MissingGameData& e) {
                append(out, "no data package provided for {}", e.game);
            },
            [&](const P::MissingItem& e) {
                // With id 7 and a game called Chess this reads "item 7 is missing Chess's data
                // package".
                append(out, "item {} is missing {}'s data package", e.id, e.game);
            },
            [&](const P::MissingLocation& e) {
                append(out, "location {} is missing {}'s data package", e.id, e.game);
            },
            [&](const P::ReceivedForeignItem& e) {
                // Uses the item member, while the debug form prints item_debug; a change to how
                // items are shown has to consider both members.
                append(out, "server sent {} to this player", e.item);
            },
            [&](const P::ResponseWithoutRequest& e) {
                append(out, "server sent {} response that we didn't request", e.kind);
            },
        },
        error.value);
}

void fmt_data_error(std::string& out, const ArgumentError& error) {
    using A = ArgumentError;
    std::visit(Overloaded{
                   [&](const A::MissingGame& e) {
                       // With the single tag a, the three pieces give: game was None but tags
                       // {"a"} didn't contain "HintGame", "Tracker", or "TextOnly".
                       out += "game was None but tags ";
                       append_tag_set(out, e.tags);
                       out += " didn't contain \"HintGame\", \"Tracker\", or \"TextOnly\"";
                   },
                   [&](const A::InvalidLocation& e) {
                       append(out, "{} doesn't have a location with ID {}", e.game, e.location);
                   },
                   [&](const A::InvalidSlot& e) {
                       append(out, "this multiworld doesn't have a slot {}", e.slot);
                   },
               },
               error.value);
}

// Dispatches on the outer error type. Refusals and protocol violations get a prefix before their
// details, whereas web socket, I/O and argument errors appear with their own text alone.
void fmt_error(std::string& out, const Error& error) {
    std::visit(
        Overloaded{
            [&](const WebSocketError& e) { fmt_websocket_error(out, e); },
            [&](const IoError& e) { out += e.message; },
            [&](const ConnectionRefused& e) {
                // Two reasons, InvalidSlot and InvalidPassword, give "Tessary refused connection:
                // the name provided doesn't match any names on the server, invalid or missing
                // password".
                out += "Tessary refused connection: ";
                fmt_refusal_list(out, e.reasons);
            },
            [&](const ConnectionInterrupted&) {
                out += "the connection process was interrupted by an internal fault (a panic in "
                       "the connection task)";
            },
            [&](const ArgumentError& e) { fmt_data_error(out, e); },
            [&](const Serialize& e) {
                append(out, "failed to serialize client message: {}", e.error);
            },
            [&](const InvalidPacket& e) { append(out, "client sent invalid packet: {}", e.text); },
            [&](const ProtocolError& e) {
                out += "Tessary server violated the expected protocol: ";
                fmt_protocol_error(out, e);
            },
            [&](const ClientDisconnected&) { out += "the client ended the connection"; },
            [&](const Elsewhere&) { out += "a full error is available elsewhere"; },
        },
        error.value);
}

std::string to_string(const Error& e) {
    std::string s;
    fmt_error(s, e);
    return s;
}
// Gives the text without the prefix that to_string(const Error&) adds when the same ProtocolError
// is wrapped in an Error.
std::string to_string(const ProtocolError& e) {
    std::string s;
    fmt_protocol_error(s, e);
    return s;
}
std::string to_string(const ArgumentError& e) {
    std::string s;
    fmt_data_error(s, e);
    return s;
}
std::string to_string(const ConnectionRefusedReason& r) {
    std::string s;
    fmt_refusal_reason(s, r);
    return s;
}
std::string to_string(const WebSocketError& e) {
    std::string s;
    fmt_websocket_error(s, e);
    return s;
}
std::string to_string(const IoError& e) { return e.message; }

// ---------------------------------------------------------------------------------------------
// Debug forms

std::string debug_string(const WebSocketError& e) {
    // The kind is used as an index without a range check, so it must be one of the enumerators
    // that have a name in the table.
    std::string out(kWebSocketKindNames[static_cast<std::size_t>(e.kind)]);
    using K = WebSocketError::Kind;
    // The four listed kinds print as a bare name and the rest add their detail, so an Io error
    // with detail "reset" becomes Io("reset"). A kind added later falls under default and prints
    // its detail, even when that is empty.
    switch (e.kind) {
        case K::ConnectionClosed:
        case K::AlreadyClosed:
        case K::WriteBufferFull:
        case K::AttackAttempt:
            break;
        default:
            out.push_back('(');
            append_quoted(out, e.detail);
            out.push_back(')');
    }
    return out;
}

std::string debug_string(const IoError& e) {
    // Doubled braces stand for single ones in a format string. The code is given as number and
    // category name because a number only has meaning within its category.
    return fmt::format("IoError {{ code: {}, category: {}, message: {} }}", e.code.value(),
                       quoted_for_debug(e.code.category().name()), quoted_for_debug(e.message));
}

std::string debug_string(const ConnectionRefusedReason& r) {
    std::string out(kReasonNames[static_cast<std::size_t>(r.kind)]);
    // Only Unknown has a text worth showing, since the other kinds are fully told by their name. A
    // reason the server sent as "Full" prints as Unknown("Full").
    if (r.kind == ConnectionRefusedReason::Kind::Unknown) {
        out.push_back('(');
        append_quoted(out, r.text);
        out.push_back(')');
    }
    return out;
}

std::string debug_string(const ProtocolError& error) {
    using P = ProtocolError;
    // std::visit needs the same return type from every lambda, which is why those with fixed text
    // build a std::string and don't return the literal.
    return std::visit(
        Overloaded{
            [](const P::Deserialize& e) {
                // Here json comes before error, the reverse of the display form, and both are
                // escaped, so line breaks in the JSON don't split the output.
                return fmt::format("Deserialize {{ json: {}, error: {} }}", quoted_for_debug(e.json),
                                   quoted_for_debug(e.error));
            },
            [](const P::BinaryMessage& e) {
                // The bytes are listed with commas inside brackets, and an empty message gives
                // BinaryMessage([]).
                return fmt::format("BinaryMessage([{}])", fmt::join(e.bytes, ", "));
            },
            [](const P::UnexpectedResponse& e) {
                return fmt::format("UnexpectedResponse {{ actual: {}, expected: {} }}",
                                   quoted_for_debug(e.actual), quoted_for_debug(e.expected));
            },
            [](const P::EmptyPlayers&) { return std::string("EmptyPlayers"); },
            [](const P::MissingPlayer& e) {
                return fmt::format("MissingPlayer {{ team: {}, slot: {} }}", e.team, e.slot);
            },
            [](const P::MissingSlotInfo& e) { return fmt::format("MissingSlotInfo({})", e.slot); },
            [](const P::MissingGameData& e) {
                return fmt::format("MissingGameData({})", quoted_for_debug(e.game.view()));
            },
            [](const P::MissingItem& e) {
                return fmt::format("MissingItem {{ id: {}, game: {} }}", e.id, quoted_for_debug(e.game.view()));
            },
            [](const P::MissingLocation& e) {
                return fmt::format("MissingLocation {{ id: {}, game: {} }}", e.id,
                                   quoted_for_debug(e.game.view()));
            },
            [](const P::ReceivedForeignItem& e) {
                // Inserted as it stands, with no quotes or escapes added, unlike the strings in
                // the neighbouring forms.
                return fmt::format("ReceivedForeignItem({})", e.item_debug);
            },
            [](const P::ResponseWithoutRequest& e) {
                return fmt::format("ResponseWithoutRequest({})", quoted_for_debug(e.kind));
            },
        },
        error.value);
}

std::string debug_string(const ArgumentError& error) {
    using A = ArgumentError;
    return std::visit(Overloaded{
                          [](const A::MissingGame& e) {
                              // This is a plain literal and not a format string, so its braces are
                              // single.
                              std::string out = "MissingGame { tags: ";
                              append_tag_set(out, e.tags);
                              out += " }";
                              return out;
                          },
                          [](const A::InvalidLocation& e) {
                              return fmt::format("InvalidLocation {{ location: {}, game: {} }}",
                                                 e.location, quoted_for_debug(e.game.view()));
                          },
                          [](const A::InvalidSlot& e) {
                              return fmt::format("InvalidSlot({})", e.slot);
                          },
                      },
                      error.value);
}

// Wraps the debug form of the inner error in the name of its category. An IoError is listed under
// Async, giving Async(IoError { code: ... }), so a search for the category must use that name.
std::string debug_string(const Error& error) {
    return std::visit(
        Overloaded{
            [](const WebSocketError& e) { return fmt::format("WebSocket({})", debug_string(e)); },
            [](const IoError& e) { return fmt::format("Async({})", debug_string(e)); },
            [](const ConnectionRefused& e) {
                // Builds the list by hand from the reasons' debug forms; no reasons at all give
                // ConnectionRefused([]).
                std::string out = "ConnectionRefused([";
                bool first = true;
                for (const auto& r : e.reasons) {
                    if (!first) out += ", ";
                    first = false;
                    out += debug_string(r);
                }
                out += "])";
                return out;
            },
            [](const ConnectionInterrupted&) { return std::string("ConnectionInterrupted"); },
            [](const ArgumentError& e) { return fmt::format("ArgumentError({})", debug_string(e)); },
            [](const Serialize& e) { return fmt::format("Serialize({})", quoted_for_debug(e.error)); },
            [](const InvalidPacket& e) { return fmt::format("InvalidPacket({})", quoted_for_debug(e.text)); },
            [](const ProtocolError& e) { return fmt::format("ProtocolError({})", debug_string(e)); },
            [](const ClientDisconnected&) { return std::string("ClientDisconnected"); },
            [](const Elsewhere&) { return std::string("Elsewhere"); },
        },
        error.value);
}

// ---------------------------------------------------------------------------------------------

ConnectionRefusedReason refusal_reason_from_string(std::string text) {
    using K = ConnectionRefusedReason::Kind;
    // The bound leaves out the last name, so with six names i runs from 0 to 4. A server text that
    // is literally "Unknown" therefore takes the path below and keeps its text.
    for (std::size_t i = 0; i + 1 < kReasonNames.size(); ++i) {
        // The match is exact and case-sensitive, and the position found becomes the kind, which
        // holds only while table and enum share their order.
        if (text == kReasonNames[i]) return ConnectionRefusedReason{static_cast<K>(i), {}};
    }
    return ConnectionRefusedReason{K::Unknown, std::move(text)};
}

// Yields one reason per text, in the same order and with repeats kept. The vector is taken by
// value so that each string can be moved on to its reason.
std::vector<ConnectionRefusedReason> refusal_reasons_from_strings(std::vector<std::string> texts) {
    std::vector<ConnectionRefusedReason> reasons;
    reasons.reserve(texts.size());
    for (auto& t : texts) reasons.push_back(refusal_reason_from_string(std::move(t)));
    return reasons;
}

// Every error counts as fatal except a protocol violation and an invalid packet. As the test names
// the exceptions, an error type added later is fatal unless it is listed here too.
bool is_fatal(const Error& error) {
    return !std::holds_alternative<ProtocolError>(error.value) &&
           !std::holds_alternative<InvalidPacket>(error.value);
}

}  // namespace tessary_rs::error
