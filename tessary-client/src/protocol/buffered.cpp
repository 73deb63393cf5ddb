/*
 * Produces the wording for JSON that can't be read as expected. The describe functions name the
 * value found, and that text goes with the expected one into invalid_type or invalid_value. The
 * resulting ReadError carries only a message until a position is filled in.
 */
#include "tessary_rs/protocol/buffered.hpp"

#include "protocol/text_escape.hpp"

#include <charconv>
#include <cmath>

namespace tessary_rs::protocol {

std::string ReadError::to_string() const {
    if (!has_position()) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::string describe_float(double value) {
    if (std::isnan(value)) return "floating point `NaN`";
    if (std::isinf(value)) return value > 0 ? "floating point `inf`" : "floating point `-inf`";
    // The shortest fixed form of any finite double stays below 400 characters, even near the
    // smallest exponents, so the conversion fits and its error code isn't checked.
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string digits(buf, res.ptr);
    // Keeps whole floats distinct from integers: 3 is shown as `3.0`.
    if (digits.find('.') == std::string::npos) digits += ".0";
    return fmt::format("floating point `{}`", digits);
}

std::string describe(const BufferedValue& value) {
    // Scalars are shown with their value, but lists and objects only by kind, so a message doesn't
    // grow with the size of the data.
    struct Visitor {
        std::string operator()(BufferedValue::Null) const { return "null"; }
        std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
        std::string operator()(std::uint64_t n) const { return fmt::format("integer `{}`", n); }
        std::string operator()(std::int64_t n) const { return fmt::format("integer `{}`", n); }
        std::string operator()(double d) const { return describe_float(d); }
        std::string operator()(const std::string& s) const {
            std::string out = "string ";
            detail::append_quoted(out, s);
            return out;
        }
        std::string operator()(const BufferedList&) const { return "sequence"; }
        std::string operator()(const BufferedObject&) const { return "map"; }
    };
    return std::visit(Visitor{}, value.v);
}

ReadError invalid_type(std::string_view found, std::string_view expected) {
    return ReadError(fmt::format("invalid type: {}, expected {}", found, expected));
}

ReadError invalid_value(std::string_view found, std::string_view expected) {
    return ReadError(fmt::format("invalid value: {}, expected {}", found, expected));
}

ReadError invalid_length(std::size_t length, std::string_view expected) {
    return ReadError(fmt::format("invalid length {}, expected {}", length, expected));
}

ReadError missing_field(std::string_view name) {
    return ReadError(fmt::format("missing field `{}`", name));
}

ReadError duplicate_field(std::string_view name) {
    return ReadError(fmt::format("duplicate field `{}`", name));
}

}  // namespace tessary_rs::protocol
