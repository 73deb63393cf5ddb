#pragma once
// The parsed form of one server message's body and the failure every reader returns.
//
// A message is parsed from the frame text once; its members are held here, in the order
// received and with repeated keys kept, so that the record readers can refuse a repeated member
// and the print reader can try two readings of the same body without parsing it again.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessary_rs::protocol {

struct BufferedValue;
using BufferedList = std::vector<BufferedValue>;
using BufferedMember = std::pair<std::string, BufferedValue>;
using BufferedObject = std::vector<BufferedMember>;

struct BufferedValue {
    struct Null {
        friend bool operator==(Null, Null) = default;
    };
    // Every non-negative integer is unsigned, every negative one signed, every other number a
    // double (fractions, exponents and integers beyond the 64-bit ranges).
    using Variant = std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string,
                                 BufferedList, BufferedObject>;
    Variant v;

    BufferedValue() = default;
    template <class T>
        requires std::is_constructible_v<Variant, T&&> &&
                 (!std::is_same_v<std::remove_cvref_t<T>, BufferedValue>)
    BufferedValue(T&& x) : v(std::forward<T>(x)) {}  // NOLINT(google-explicit-constructor)

    bool is_null() const { return std::holds_alternative<Null>(v); }
    bool is_object() const { return std::holds_alternative<BufferedObject>(v); }
    bool is_list() const { return std::holds_alternative<BufferedList>(v); }
    bool is_string() const { return std::holds_alternative<std::string>(v); }
    template <class T>
    T* get_if() { return std::get_if<T>(&v); }
    template <class T>
    const T* get_if() const { return std::get_if<T>(&v); }

    friend bool operator==(const BufferedValue&, const BufferedValue&) = default;
};

// A failure to read: the message text and, for failures tied to a text (a frame, a cache
// file), the line and column at which reading stopped. Readers of parsed values leave the
// position unset; the text reader adds it.
struct ReadError {
    std::string message;
    std::size_t line = 0;  // 0: no position
    std::size_t column = 0;

    ReadError() = default;
    explicit ReadError(std::string text) : message(std::move(text)) {}

    bool has_position() const { return line != 0; }
    // "{message} at line {line} column {column}", or the message alone without a position.
    std::string to_string() const;
};

template <class T>
using Read = std::expected<T, ReadError>;

// What a value is, as failure texts name it: "integer `5`", "floating point `1.0`",
// "boolean `true`", "string \"x\"", "null", "sequence", "map".
std::string describe(const BufferedValue& value);
std::string describe_float(double value);

// The failure texts shared by every reader.
ReadError invalid_type(std::string_view found, std::string_view expected);
ReadError invalid_value(std::string_view found, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected);
ReadError missing_field(std::string_view name);
ReadError duplicate_field(std::string_view name);

}  // namespace tessary_rs::protocol

template <>
struct fmt::formatter<tessary_rs::protocol::ReadError> : fmt::formatter<std::string> {
    auto format(const tessary_rs::protocol::ReadError& e, format_context& ctx) const {
        return fmt::formatter<std::string>::format(e.to_string(), ctx);
    }
};
