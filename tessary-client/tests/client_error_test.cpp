/*
 * Checks the text forms of the client's error values, and the functions that build and classify
 * those values. One table, built by display_cases(), pairs an Error with its display and debug
 * text; the display test compares it with the formatters, and the fatality test walks the same
 * rows to check is_fatal against each row's kind. The other tests make their own small values for
 * the appending functions, the inner types formatted without an Error around them, the refusal
 * strings and kind(). No state is shared between tests, since the table is built anew on each
 * call.
 */
#include "tessary_rs/error.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace tessary_rs::error {
namespace {

using R = ConnectionRefusedReason;
using K = R::Kind;
using P = ProtocolError;
using A = ArgumentError;
using W = WebSocketError;

// One row of the table. The name serves only as trace text when a row fails, so it has to be
// distinct enough to find the row by.
struct DisplayCase {
    const char* name;
    Error error;
    // Expected from both to_string and fmt's "{}", so a single text pins the two paths together.
    std::string display;
    // The nested form: the kind's name around its payload, with strings quoted and escaped.
    std::string debug;
};

// A new error should get a row here, which puts it under both the text test and the fatality test.
// The system messages are asked of std::error_code and not written out, because their wording
// belongs to the platform's library. In those rows "{{" and "}}" are fmt's escapes for single
// braces. Field order matters in the initialisers: MissingPlayer{0, 7} is team 0 and slot 7,
// although its display names the slot first.
std::vector<DisplayCase> display_cases() {
    return {
        {"ws_closed", W{W::Kind::ConnectionClosed, {}}, "Connection closed normally",
         "WebSocket(ConnectionClosed)"},
        {"ws_already_closed", W{W::Kind::AlreadyClosed, {}},
         "Trying to work with closed connection", "WebSocket(AlreadyClosed)"},
        {"ws_io", W{W::Kind::Io, "broken pipe"}, "IO error: broken pipe",
         "WebSocket(Io(\"broken pipe\"))"},
        {"ws_tls", W{W::Kind::Tls, "certificate verify failed"},
         "TLS error: certificate verify failed", "WebSocket(Tls(\"certificate verify failed\"))"},
        {"ws_capacity", W{W::Kind::Capacity, "Frame too long"},
         "Space limit exceeded: Frame too long", "WebSocket(Capacity(\"Frame too long\"))"},
        {"ws_protocol", W{W::Kind::Protocol, "bad opcode"}, "WebSocket protocol error: bad opcode",
         "WebSocket(Protocol(\"bad opcode\"))"},
        {"ws_write_buffer", W{W::Kind::WriteBufferFull, {}}, "Write buffer is full",
         "WebSocket(WriteBufferFull)"},
        {"ws_utf8", W{W::Kind::Utf8, "x"}, "UTF-8 encoding error: x", "WebSocket(Utf8(\"x\"))"},
        {"ws_attack", W{W::Kind::AttackAttempt, {}}, "Attack attempt detected",
         "WebSocket(AttackAttempt)"},
        {"ws_url", W{W::Kind::Url, "no host"}, "URL error: no host", "WebSocket(Url(\"no host\"))"},
        {"ws_http", W{W::Kind::Http, "404 Not Found"}, "HTTP error: 404 Not Found",
         "WebSocket(Http(\"404 Not Found\"))"},
        {"ws_http_format", W{W::Kind::HttpFormat, "bad line"}, "HTTP format error: bad line",
         "WebSocket(HttpFormat(\"bad line\"))"},
        {"async", IoError{std::make_error_code(std::errc::connection_refused)},
         std::make_error_code(std::errc::connection_refused).message(),
         fmt::format("Async(IoError {{ code: {}, category: \"generic\", message: \"{}\" }})",
                     static_cast<int>(std::errc::connection_refused),
                     std::make_error_code(std::errc::connection_refused).message())},
        {"async_own_text",
         IoError{std::make_error_code(std::errc::invalid_argument),
                 "could not connect to any of the addresses"},
         "could not connect to any of the addresses",
         fmt::format("Async(IoError {{ code: {}, category: \"generic\", message: \"could not "
                     "connect to any of the addresses\" }})",
                     static_cast<int>(std::errc::invalid_argument))},
        {"refused_known_and_unknown",
         ConnectionRefused{{refusal_reason_from_string("InvalidPassword"),
                            refusal_reason_from_string("Banned")}},
         "Tessary refused connection: invalid or missing password, Banned",
         "ConnectionRefused([InvalidPassword, Unknown(\"Banned\")])"},
        {"refused_empty", ConnectionRefused{}, "Tessary refused connection: ",
         "ConnectionRefused([])"},
        {"interrupted", ConnectionInterrupted{},
         "the connection process was interrupted by an internal fault (a panic in the connection "
         "task)",
         "ConnectionInterrupted"},
        {"argument_missing_game", A{A::MissingGame{{intern("DeathLink")}}},
         "game was None but tags {\"DeathLink\"} didn't contain \"HintGame\", \"Tracker\", or "
         "\"TextOnly\"",
         "ArgumentError(MissingGame { tags: {\"DeathLink\"} })"},
        {"argument_missing_game_no_tags", A{A::MissingGame{}},
         "game was None but tags {} didn't contain \"HintGame\", \"Tracker\", or \"TextOnly\"",
         "ArgumentError(MissingGame { tags: {} })"},
        {"argument_missing_game_escaped_tags",
         A{A::MissingGame{{intern("a\"b"), intern("c\\d")}}},
         "game was None but tags {\"a\\\"b\", \"c\\\\d\"} didn't contain \"HintGame\", "
         "\"Tracker\", or \"TextOnly\"",
         "ArgumentError(MissingGame { tags: {\"a\\\"b\", \"c\\\\d\"} })"},
        {"argument_invalid_location", A{A::InvalidLocation{77, intern("Kestrune")}},
         "Kestrune doesn't have a location with ID 77",
         "ArgumentError(InvalidLocation { location: 77, game: \"Kestrune\" })"},
        {"argument_invalid_slot", A{A::InvalidSlot{9}}, "this multiworld doesn't have a slot 9",
         "ArgumentError(InvalidSlot(9))"},
        {"serialize", Serialize{"bad value"}, "failed to serialize client message: bad value",
         "Serialize(\"bad value\")"},
        {"invalid_packet", InvalidPacket{"unknown cmd"}, "client sent invalid packet: unknown cmd",
         "InvalidPacket(\"unknown cmd\")"},
        {"protocol_deserialize",
         P{P::Deserialize{"[{\"cmd\":1}]", "invalid type at line 1 column 10"}},
         "Tessary server violated the expected protocol: failed to deserialize server message: "
         "invalid type at line 1 column 10\n[{\"cmd\":1}]",
         "ProtocolError(Deserialize { json: \"[{\\\"cmd\\\":1}]\", error: \"invalid type at line "
         "1 column 10\" })"},
        {"protocol_binary", P{P::BinaryMessage{{1, 2, 255}}},
         "Tessary server violated the expected protocol: unexpected binary message",
         "ProtocolError(BinaryMessage([1, 2, 255]))"},
        {"protocol_unexpected", P{P::UnexpectedResponse{"Print", "RoomInfo"}},
         "Tessary server violated the expected protocol: unexpected response Print, expected "
         "RoomInfo",
         "ProtocolError(UnexpectedResponse { actual: \"Print\", expected: \"RoomInfo\" })"},
        {"protocol_empty_players", P{P::EmptyPlayers{}},
         "Tessary server violated the expected protocol: Connected message includes no players",
         "ProtocolError(EmptyPlayers)"},
        {"protocol_missing_player", P{P::MissingPlayer{0, 7}},
         "Tessary server violated the expected protocol: missing player on slot 7, team 0",
         "ProtocolError(MissingPlayer { team: 0, slot: 7 })"},
        {"protocol_missing_slot_info", P{P::MissingSlotInfo{3}},
         "Tessary server violated the expected protocol: slot 3 is missing from "
         "Connected.slot_info",
         "ProtocolError(MissingSlotInfo(3))"},
        {"protocol_missing_game_data", P{P::MissingGameData{intern("Kestrune")}},
         "Tessary server violated the expected protocol: no data package provided for Kestrune",
         "ProtocolError(MissingGameData(\"Kestrune\"))"},
        {"protocol_missing_item", P{P::MissingItem{-5, intern("Kestrune")}},
         "Tessary server violated the expected protocol: item -5 is missing Kestrune's data "
         "package",
         "ProtocolError(MissingItem { id: -5, game: \"Kestrune\" })"},
        {"protocol_missing_location", P{P::MissingLocation{12, intern("Kestrune")}},
         "Tessary server violated the expected protocol: location 12 is missing Kestrune's data "
         "package",
         "ProtocolError(MissingLocation { id: 12, game: \"Kestrune\" })"},
        {"protocol_foreign_item",
         P{P::ReceivedForeignItem{"item 1 (Sword) at location 2 (Chest) from A for B",
                                  "LocatedItem { .. }"}},
         "Tessary server violated the expected protocol: server sent item 1 (Sword) at location 2 "
         "(Chest) from A for B to this player",
         "ProtocolError(ReceivedForeignItem(LocatedItem { .. }))"},
        {"protocol_response_without_request", P{P::ResponseWithoutRequest{"Retrieved"}},
         "Tessary server violated the expected protocol: server sent Retrieved response that we "
         "didn't request",
         "ProtocolError(ResponseWithoutRequest(\"Retrieved\"))"},
        {"client_disconnected", ClientDisconnected{}, "the client ended the connection",
         "ClientDisconnected"},
        {"elsewhere", Elsewhere{}, "a full error is available elsewhere", "Elsewhere"},
    };
}

TEST(ClientErrorDisplay, EveryVariantHasItsTextAndDebugForm) {
    for (const auto& c : display_cases()) {
        // The loop goes on after a failed EXPECT, so the trace is what tells which row a message
        // belongs to.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_string(c.error), c.display);
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
        EXPECT_EQ(debug_string(c.error), c.debug);
    }
}

// Both functions write to the end of a string the caller already owns, so several pieces can be
// built up in one buffer.
TEST(ClientErrorDisplay, SinksAppendWithoutClearing) {
    // The prefix is there to be lost: a function that assigned or cleared would drop the "> ".
    std::string out = "> ";
    fmt_error(out, Error{ClientDisconnected{}});
    EXPECT_EQ(out, "> the client ended the connection");

    out = "[";
    // Only the reasons joined by ", " are written. The opening bracket comes from the caller and
    // no closing one is added, so any brackets around a list are left to the caller.
    fmt_refusal_list(out, {R{K::InvalidSlot, {}}, R{K::InvalidGame, {}}});
    EXPECT_EQ(out,
              "[the name provided doesn't match any names on the server, this player isn't "
              "playing the expected game");
}

// An inner type carries only its own words. The "Tessary server violated the expected protocol: "
// prefix seen in the table belongs to the enclosing Error and must not turn up here.
TEST(ClientErrorDisplay, InnerTypesFormatAlone) {
    EXPECT_EQ(fmt::format("{}", P{P::MissingPlayer{1, 2}}), "missing player on slot 2, team 1");
    EXPECT_EQ(fmt::format("{}", A{A::InvalidSlot{4}}), "this multiworld doesn't have a slot 4");
    EXPECT_EQ(fmt::format("{}", R{K::InvalidItemsHandling, {}}), "invalid ItemsHandling flag");
    // The formatter honours string format options: ">10" right-aligns the one-character text
    // behind nine spaces.
    EXPECT_EQ(fmt::format("{:>10}", R{K::Unknown, "x"}), "         x");
}

// A reason matches only as the exact, complete string. Anything else becomes Unknown and keeps its
// text unchanged, so the user still sees what the server said.
TEST(ClientErrorRefusal, ReasonTextsMapWholeAndCaseSensitive) {
    struct Case {
        std::string text;
        K kind;
        std::string display;
    };
    // The near misses each break one rule: "invalidslot" differs in case, "InvalidSlot " has a
    // trailing space and " InvalidSlot" a leading one. The empty string is also Unknown, and so
    // displays as nothing.
    const std::vector<Case> cases = {
        {"InvalidSlot", K::InvalidSlot, "the name provided doesn't match any names on the server"},
        {"InvalidGame", K::InvalidGame, "this player isn't playing the expected game"},
        {"InvalidVersion", K::InvalidVersion,
         "tessary-rs 3.0.1 isn't compatible with this Tessary server"},
        {"InvalidPassword", K::InvalidPassword, "invalid or missing password"},
        {"InvalidItemsHandling", K::InvalidItemsHandling, "invalid ItemsHandling flag"},
        {"invalidslot", K::Unknown, "invalidslot"},
        {"InvalidSlot ", K::Unknown, "InvalidSlot "},
        {" InvalidSlot", K::Unknown, " InvalidSlot"},
        {"", K::Unknown, ""},
        {"Banned", K::Unknown, "Banned"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = refusal_reason_from_string(c.text);
        EXPECT_EQ(r.kind, c.kind);
        // The text is filled only for Unknown. A known reason leaves it empty, which matters
        // because equality compares whole reasons, as the list test below does with
        // R{K::InvalidPassword, {}}.
        EXPECT_EQ(r.text, c.kind == K::Unknown ? c.text : "");
        EXPECT_EQ(to_string(r), c.display);
    }
}

// Strings are converted one for one: an unknown reason between two known ones is neither dropped
// nor moved to the end.
TEST(ClientErrorRefusal, ListKeepsTheServersOrder) {
    auto reasons = refusal_reasons_from_strings({"InvalidPassword", "mystery", "InvalidSlot"});
    ASSERT_EQ(reasons.size(), 3u);
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping;
    // without them the comma inside would split the macro's argument.
    EXPECT_EQ(reasons[0], (R{K::InvalidPassword, {}}));
    EXPECT_EQ(reasons[1], (R{K::Unknown, "mystery"}));
    EXPECT_EQ(reasons[2], (R{K::InvalidSlot, {}}));
    // No strings give an empty list and not a single Unknown reason; the table's refused_empty row
    // shows how such a refusal prints.
    EXPECT_TRUE(refusal_reasons_from_strings({}).empty());
}

// A non-fatal error is one about a single message, in either direction; every other kind in the
// table must be reported as fatal.
TEST(ClientErrorFatal, OnlyProtocolErrorsAndInvalidPacketsAreNonFatal) {
    for (const auto& c : display_cases()) {
        SCOPED_TRACE(c.name);
        // The expectation is worked out from the kind and not stored in the table, so a new row is
        // checked without more work. A new non-fatal kind has to be added to this condition.
        const bool non_fatal = c.error.kind() == Error::Kind::ProtocolError ||
                               c.error.kind() == Error::Kind::InvalidPacket;
        EXPECT_EQ(is_fatal(c.error), !non_fatal);
    }
}

// Pins each alternative to its enumerator. If kind() is taken from the alternative's position,
// reordering either the variant or the enum alone would shift the answers, and this test would
// show it.
TEST(ClientErrorKind, KindFollowsTheVariantOrder) {
    EXPECT_EQ(Error{W{}}.kind(), Error::Kind::WebSocket);
    // The type is IoError but the kind is Async, the same outer name that the debug form prints.
    EXPECT_EQ(Error{IoError{}}.kind(), Error::Kind::Async);
    EXPECT_EQ(Error{ConnectionRefused{}}.kind(), Error::Kind::ConnectionRefused);
    EXPECT_EQ(Error{ConnectionInterrupted{}}.kind(), Error::Kind::ConnectionInterrupted);
    // The inner error is wrapped first and then placed in Error, so the kind names the outer
    // family and not the InvalidSlot inside it.
    EXPECT_EQ(Error{A{A::InvalidSlot{1}}}.kind(), Error::Kind::ArgumentError);
    EXPECT_EQ(Error{Serialize{}}.kind(), Error::Kind::Serialize);
    EXPECT_EQ(Error{InvalidPacket{}}.kind(), Error::Kind::InvalidPacket);
    EXPECT_EQ(Error{P{P::EmptyPlayers{}}}.kind(), Error::Kind::ProtocolError);
    EXPECT_EQ(Error{ClientDisconnected{}}.kind(), Error::Kind::ClientDisconnected);
    EXPECT_EQ(Error{Elsewhere{}}.kind(), Error::Kind::Elsewhere);
}

}  // namespace
}  // namespace tessary_rs::error
