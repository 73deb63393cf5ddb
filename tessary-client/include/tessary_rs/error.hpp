#pragma once
// Every failure of the protocol client is one `Error` value. Each type here has a display text
// (what the player reads in the connection log and the overlay) and a debug form for diagnostic
// log lines: the variant name, then its data in parentheses (unnamed data) or braces (named data).
//
// The alternatives of each variant type are listed in their fixed order; the order is part of the
// type (`kind()` numbers them, debug forms name them).

#include "tessary_rs/interned_text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace tessary_rs::error {

// ---------------------------------------------------------------------------------------------
// The transport's own failure (carried by Error's WebSocket variant).

struct WebSocketError {
    enum class Kind : std::uint8_t {
        ConnectionClosed,  // "Connection closed normally"
        AlreadyClosed,     // "Trying to work with closed connection"
        Io,                // "IO error: {}"
        Tls,               // "TLS error: {}"
        Capacity,          // "Space limit exceeded: {}"
        Protocol,          // "WebSocket protocol error: {}"
        WriteBufferFull,   // "Write buffer is full"
        Utf8,              // "UTF-8 encoding error: {}"
        AttackAttempt,     // "Attack attempt detected"
        Url,               // "URL error: {}"
        Http,              // "HTTP error: {}"
        HttpFormat,        // "HTTP format error: {}"
    };
    Kind kind = Kind::Io;
    // The text of the underlying failure (unused by the kinds without a placeholder).
    std::string detail;
    // The server showed that it speaks TLS: it presented a certificate or sent a TLS alert before
    // the TLS handshake failed, or a TLS session with it was set up before a later step failed.
    // Such a failure must not be answered by retrying the same address in plain text, where the
    // room password would travel in the clear.
    bool peer_spoke_tls = false;

    friend bool operator==(const WebSocketError&, const WebSocketError&) = default;
};

// An input/output failure of the socket layer (Error's Async variant): the operating system's
// code and text. `message` is what the display shows; it defaults to the code's own text.
struct IoError {
    std::error_code code;
    std::string message;

    IoError() = default;
    explicit IoError(std::error_code c) : code(c), message(c.message()) {}
    IoError(std::error_code c, std::string text) : code(c), message(std::move(text)) {}

    friend bool operator==(const IoError&, const IoError&) = default;
};

// ---------------------------------------------------------------------------------------------

// One reason of a refused connection, mapped from the server's text.
struct ConnectionRefusedReason {
    enum class Kind : std::uint8_t {
        InvalidSlot,
        InvalidGame,
        InvalidVersion,
        InvalidPassword,
        InvalidItemsHandling,
        Unknown,  // `text` keeps what the server wrote
    };
    Kind kind = Kind::Unknown;
    std::string text;

    friend bool operator==(const ConnectionRefusedReason&, const ConnectionRefusedReason&) = default;
};

// The server broke the protocol.
struct ProtocolError {
    struct Deserialize {
        std::string json;   // the frame that failed to read
        std::string error;  // the reader's failure text
        friend bool operator==(const Deserialize&, const Deserialize&) = default;
    };
    struct BinaryMessage {
        std::vector<std::uint8_t> bytes;
        friend bool operator==(const BinaryMessage&, const BinaryMessage&) = default;
    };
    struct UnexpectedResponse {
        std::string actual;    // "cmd" of what arrived
        std::string expected;  // "cmd" of what was awaited
        friend bool operator==(const UnexpectedResponse&, const UnexpectedResponse&) = default;
    };
    struct EmptyPlayers {
        friend bool operator==(const EmptyPlayers&, const EmptyPlayers&) = default;
    };
    struct MissingPlayer {
        std::uint32_t team = 0;
        std::uint32_t slot = 0;
        friend bool operator==(const MissingPlayer&, const MissingPlayer&) = default;
    };
    struct MissingSlotInfo {
        std::uint32_t slot = 0;
        friend bool operator==(const MissingSlotInfo&, const MissingSlotInfo&) = default;
    };
    struct MissingGameData {
        InternedText game;
        friend bool operator==(const MissingGameData&, const MissingGameData&) = default;
    };
    struct MissingItem {
        std::int64_t id = 0;
        InternedText game;
        friend bool operator==(const MissingItem&, const MissingItem&) = default;
    };
    struct MissingLocation {
        std::int64_t id = 0;
        InternedText game;
        friend bool operator==(const MissingLocation&, const MissingLocation&) = default;
    };
    // The located item is kept in its display and debug forms: the error outlives the room it
    // came from, and nothing reads the item back out of it.
    struct ReceivedForeignItem {
        std::string item;        // the located item's display text
        std::string item_debug;  // its debug form
        friend bool operator==(const ReceivedForeignItem&, const ReceivedForeignItem&) = default;
    };
    struct ResponseWithoutRequest {
        std::string kind;  // "cmd" of the unrequested reply
        friend bool operator==(const ResponseWithoutRequest&, const ResponseWithoutRequest&) = default;
    };

    using Value = std::variant<Deserialize, BinaryMessage, UnexpectedResponse, EmptyPlayers,
                               MissingPlayer, MissingSlotInfo, MissingGameData, MissingItem,
                               MissingLocation, ReceivedForeignItem, ResponseWithoutRequest>;
    Value value;

    template <class T>
        requires std::is_constructible_v<Value, T&&> &&
                 (!std::is_same_v<std::remove_cvref_t<T>, ProtocolError>)
    ProtocolError(T&& v) : value(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

    template <class T>
    const T* get_if() const { return std::get_if<T>(&value); }

    friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};

// The client was given arguments that do not fit the room.
struct ArgumentError {
    struct MissingGame {
        std::vector<InternedText> tags;  // in the given set's iteration order
        friend bool operator==(const MissingGame&, const MissingGame&) = default;
    };
    struct InvalidLocation {
        std::int64_t location = 0;
        InternedText game;
        friend bool operator==(const InvalidLocation&, const InvalidLocation&) = default;
    };
    struct InvalidSlot {
        std::uint32_t slot = 0;
        friend bool operator==(const InvalidSlot&, const InvalidSlot&) = default;
    };

    using Value = std::variant<MissingGame, InvalidLocation, InvalidSlot>;
    Value value;

    template <class T>
        requires std::is_constructible_v<Value, T&&> &&
                 (!std::is_same_v<std::remove_cvref_t<T>, ArgumentError>)
    ArgumentError(T&& v) : value(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

    template <class T>
    const T* get_if() const { return std::get_if<T>(&value); }

    friend bool operator==(const ArgumentError&, const ArgumentError&) = default;
};

// ---------------------------------------------------------------------------------------------
// Error's variants that have no type of their own elsewhere.

struct ConnectionRefused {
    std::vector<ConnectionRefusedReason> reasons;  // in the server's order
    friend bool operator==(const ConnectionRefused&, const ConnectionRefused&) = default;
};
struct ConnectionInterrupted {
    friend bool operator==(const ConnectionInterrupted&, const ConnectionInterrupted&) = default;
};
struct Serialize {
    std::string error;  // the writer's failure text
    friend bool operator==(const Serialize&, const Serialize&) = default;
};
struct InvalidPacket {
    std::string text;  // the server's explanation
    friend bool operator==(const InvalidPacket&, const InvalidPacket&) = default;
};
struct ClientDisconnected {
    friend bool operator==(const ClientDisconnected&, const ClientDisconnected&) = default;
};
// Stands in for an error that has its one owner elsewhere (the disconnected client state).
struct Elsewhere {
    friend bool operator==(const Elsewhere&, const Elsewhere&) = default;
};

struct Error {
    enum class Kind : std::uint8_t {
        WebSocket,
        Async,
        ConnectionRefused,
        ConnectionInterrupted,
        ArgumentError,
        Serialize,
        InvalidPacket,
        ProtocolError,
        ClientDisconnected,
        Elsewhere,
    };
    // Alternatives in the order of Kind.
    using Value = std::variant<WebSocketError, IoError, error::ConnectionRefused,
                               error::ConnectionInterrupted, error::ArgumentError,
                               error::Serialize, error::InvalidPacket, error::ProtocolError,
                               error::ClientDisconnected, error::Elsewhere>;
    Value value;

    template <class T>
        requires std::is_constructible_v<Value, T&&> &&
                 (!std::is_same_v<std::remove_cvref_t<T>, Error>)
    Error(T&& v) : value(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

    Kind kind() const { return static_cast<Kind>(value.index()); }
    template <class T>
    const T* get_if() const { return std::get_if<T>(&value); }

    friend bool operator==(const Error&, const Error&) = default;
};

// ---------------------------------------------------------------------------------------------
// Display texts, appended to `out`.

void fmt_error(std::string& out, const Error& error);
void fmt_protocol_error(std::string& out, const ProtocolError& error);
void fmt_data_error(std::string& out, const ArgumentError& error);
void fmt_refusal_reason(std::string& out, const ConnectionRefusedReason& reason);
void fmt_websocket_error(std::string& out, const WebSocketError& error);
// The reasons' display texts joined with ", ".
void fmt_refusal_list(std::string& out, const std::vector<ConnectionRefusedReason>& reasons);

std::string to_string(const Error& error);
std::string to_string(const ProtocolError& error);
std::string to_string(const ArgumentError& error);
std::string to_string(const ConnectionRefusedReason& reason);
std::string to_string(const WebSocketError& error);
std::string to_string(const IoError& error);

// Debug forms, for example `ProtocolError(MissingPlayer { team: 0, slot: 7 })`.
std::string debug_string(const Error& error);
std::string debug_string(const ProtocolError& error);
std::string debug_string(const ArgumentError& error);
std::string debug_string(const ConnectionRefusedReason& reason);
std::string debug_string(const WebSocketError& error);
std::string debug_string(const IoError& error);

// Maps one server text of a ConnectionRefused message: a whole, case-sensitive match of a known
// reason, otherwise Unknown keeping the text.
ConnectionRefusedReason refusal_reason_from_string(std::string text);
// The reasons of one ConnectionRefused message ("errors"), mapped one by one, order kept.
std::vector<ConnectionRefusedReason> refusal_reasons_from_strings(std::vector<std::string> texts);

// Whether the error ends a connection: every kind except ProtocolError and InvalidPacket.
bool is_fatal(const Error& error);

}  // namespace tessary_rs::error

// `{}` formats the display text.
template <class T>
    requires std::is_same_v<T, tessary_rs::error::Error> ||
             std::is_same_v<T, tessary_rs::error::ProtocolError> ||
             std::is_same_v<T, tessary_rs::error::ArgumentError> ||
             std::is_same_v<T, tessary_rs::error::ConnectionRefusedReason> ||
             std::is_same_v<T, tessary_rs::error::WebSocketError> ||
             std::is_same_v<T, tessary_rs::error::IoError>
struct fmt::formatter<T> : fmt::formatter<std::string> {
    auto format(const T& e, format_context& ctx) const {
        return fmt::formatter<std::string>::format(tessary_rs::error::to_string(e), ctx);
    }
};
