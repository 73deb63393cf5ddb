/*
 * Converts buffered values into boost::json values, for members whose shape is not fixed in
 * advance, and words such values for messages. The conversion walks the tree recursively and takes
 * the source apart as it goes; the two readers wrap it and differ only in how they treat null.
 */
#include "tessary_rs/protocol/free_value.hpp"

#include "protocol/text_escape.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <limits>

namespace tessary_rs::protocol {

boost::json::value to_free_value(BufferedValue&& v) {
    struct Visitor {
        boost::json::value operator()(BufferedValue::Null) const { return nullptr; }
        boost::json::value operator()(bool b) const { return b; }
        boost::json::value operator()(std::uint64_t n) const {
            // Whatever fits the signed range is stored as int64, so 5 has one kind however it
            // arrived; 9223372036854775808, one past that range, stays uint64.
            if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return static_cast<std::int64_t>(n);
            }
            return n;
        }
        boost::json::value operator()(std::int64_t n) const { return n; }
        boost::json::value operator()(double d) const { return d; }
        boost::json::value operator()(std::string& s) const { return boost::json::string(s); }
        boost::json::value operator()(BufferedList& list) const {
            boost::json::array out;
            out.reserve(list.size());
            for (auto& e : list) out.push_back(to_free_value(std::move(e)));
            return out;
        }
        boost::json::value operator()(BufferedObject& obj) const {
            boost::json::object out;
            out.reserve(obj.size());
            // A repeated key keeps its last value: {"a":1,"a":2} becomes {"a":2}.
            for (auto& [k, e] : obj) out.insert_or_assign(k, to_free_value(std::move(e)));
            return out;
        }
    };
    // The variant is visited as an lvalue, which lets the visitor take lists and objects by
    // reference and move their elements out.
    return std::visit(Visitor{}, v.v);
}

Read<boost::json::value> read_free_value(BufferedValue&& v) { return to_free_value(std::move(v)); }

Read<std::optional<boost::json::value>> read_opt_free_value(BufferedValue&& v) {
    // Null means no value here, whereas read_free_value keeps it as a JSON null.
    if (v.is_null()) return std::optional<boost::json::value>{};
    return std::optional<boost::json::value>(to_free_value(std::move(v)));
}

// Scalars are shown with their value, while arrays and objects are named by shape only, which
// keeps the message short for large ones. Both integer kinds read the same.
std::string describe(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: return "null";
        case boost::json::kind::bool_: return fmt::format("boolean `{}`", v.get_bool());
        case boost::json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
        case boost::json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
        case boost::json::kind::double_: return describe_float(v.get_double());
        case boost::json::kind::string: {
            std::string out = "string ";
            const auto& s = v.get_string();
            detail::append_quoted(out, std::string_view(s.data(), s.size()));
            return out;
        }
        case boost::json::kind::array: return "sequence";
        case boost::json::kind::object: return "map";
    }
    return "null";
}

}  // namespace tessary_rs::protocol
