#pragma once
// Every message the client sends to the server, and the writer that turns one into compact
// JSON. The send operation frames it: "[" + message + "]" as one WebSocket text frame.
//
//   std::string frame = "[";
//   if (auto ok = write_client_message(ClientMessage{Sync{}}, frame); !ok) { ... }
//   frame += "]";                                  // [{"cmd":"Sync"}]

#include "tessary_rs/protocol/bounce.hpp"
#include "tessary_rs/protocol/records.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace tessary_rs::protocol {

// Which items the server sends this client: a set of flag bits.
enum class ItemsHandling : std::uint8_t {};
// The status code of StatusUpdate; the client only ever reports the goal.
enum class ClientStatus : std::uint8_t { Goal = 30 };
// Written as one decimal digit, so every code is below 10.
enum class CreateAsHint : std::uint8_t { No = 0 };

struct Connect {
    std::optional<std::string> password;
    std::optional<std::string> game;
    std::string name;
    std::string uuid;
    NetworkVersion version;
    ItemsHandling items_handling{};
    std::set<std::string> tags;
    bool slot_data = false;
};

struct ConnectUpdate {
    std::optional<ItemsHandling> items_handling;
    std::optional<std::vector<std::string>> tags;
};

struct Sync {};

struct LocationChecks {
    std::vector<std::int64_t> locations;
};

struct LocationScouts {
    std::vector<std::int64_t> locations;
    CreateAsHint create_as_hint = CreateAsHint::No;
};

struct CreateHints {
    std::vector<std::int64_t> locations;
    std::uint32_t player = 0;
    std::uint8_t status = 0;
};

struct UpdateHint {
    std::uint32_t player = 0;
    std::int64_t location = 0;
    std::uint8_t status = 0;
};

struct StatusUpdate {
    ClientStatus status = ClientStatus::Goal;
};

struct Say {
    std::string text;
};

struct GetDataPackage {
    // Absent: the "games" key is left out entirely.
    std::optional<std::vector<std::string>> games;
};

struct Get {
    std::vector<std::string> keys;
};

// One operation of a Set message: {"operation":<name>[,"value":<value>]}.
struct DataStorageOperation {
    struct Replace { boost::json::value value; };
    struct Default {};
    struct AddNumber { double value = 0; };
    struct AddList { std::vector<boost::json::value> value; };
    struct Mul { double value = 0; };
    struct Pow { double value = 0; };
    struct Mod { double value = 0; };
    struct Floor {};
    struct Ceil {};
    struct Max { std::int64_t value = 0; };
    struct Min { std::int64_t value = 0; };
    struct And { std::int64_t value = 0; };
    struct Or { std::int64_t value = 0; };
    struct Xor { std::int64_t value = 0; };
    struct LeftShift { std::uint8_t value = 0; };
    struct RightShift { std::uint8_t value = 0; };
    struct Remove { boost::json::value value; };
    struct PopIndex { std::int64_t value = 0; };
    struct PopKey { std::string value; };
    struct UpdateList { std::vector<boost::json::value> value; };
    struct UpdateMap { boost::json::object value; };  // written in the object's own order

    using Form = std::variant<Replace, Default, AddNumber, AddList, Mul, Pow, Mod, Floor, Ceil, Max, Min,
                              And, Or, Xor, LeftShift, RightShift, Remove, PopIndex, PopKey, UpdateList,
                              UpdateMap>;
    Form form;
};

struct Set {
    std::string key;
    boost::json::value default_value;  // the "default" member
    bool want_reply = false;
    std::vector<DataStorageOperation> operations;
};

struct SetNotify {
    std::vector<std::string> keys;
};

// The fourteen kinds, in this order; the index is the kind's index.
using ClientMessage = std::variant<Connect, ConnectUpdate, Sync, LocationChecks, LocationScouts, CreateHints,
                                   UpdateHint, StatusUpdate, Say, GetDataPackage, Bounce, Get, Set, SetNotify>;

// The "cmd" value of a message's kind.
std::string_view client_message_kind(const ClientMessage& message);

// A failure of the writer. No message value can make the writer fail today; the result keeps
// the send path honest should a form ever become unwritable.
struct WriteError {
    std::string message;
    const std::string& to_string() const { return message; }
};

// Appends the compact JSON object of one message ("cmd" first) to `out`. Does not write the
// surrounding "[" and "]".
std::expected<void, WriteError> write_client_message(const ClientMessage& message, std::string& out);

}  // namespace tessary_rs::protocol

template <>
struct fmt::formatter<tessary_rs::protocol::WriteError> : fmt::formatter<std::string> {
    auto format(const tessary_rs::protocol::WriteError& e, format_context& ctx) const {
        return fmt::formatter<std::string>::format(e.message, ctx);
    }
};
