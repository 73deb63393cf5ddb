/*
 * Turns a parsed JSON value into the short phrase that a reading failure quotes: scalars with
 * their value, containers by kind alone.
 */
#include "core/json_numbers.hpp"

#include <fmt/format.h>

#include <boost/json/serialize.hpp>

namespace ks_logic::save_state::detail {

namespace {

// Whole doubles still read as floating point, so show them that way ("7.0", not "7").
std::string float_text(double d) {
    std::string text = fmt::format("{}", d);
    // fmt prints 7.0 as "7", so ".0" is added; "7.5" has a point, "1e+20" an exponent, and "nan"
    // and "inf" an "n", so those stay as they are.
    if (text.find_first_of(".eEn") == std::string::npos) {
        text += ".0";
    }
    return text;
}

}  // namespace

std::string describe(const boost::json::value& v) {
    switch (v.kind()) {
    case boost::json::kind::null:
        return "null";
    case boost::json::kind::bool_:
        return fmt::format("boolean `{}`", v.get_bool());
    case boost::json::kind::int64:
        return fmt::format("integer `{}`", v.get_int64());
    case boost::json::kind::uint64:
        return fmt::format("integer `{}`", v.get_uint64());
    case boost::json::kind::double_:
        return fmt::format("floating point `{}`", float_text(v.get_double()));
    case boost::json::kind::string:
        // Serializing adds the quotes and escapes the content, so a line break inside the string
        // cannot split the message.
        return fmt::format("string {}", boost::json::serialize(v));
    case boost::json::kind::array:
        return "sequence";
    case boost::json::kind::object:
        return "map";
    }
    return "value";
}

}  // namespace ks_logic::save_state::detail
