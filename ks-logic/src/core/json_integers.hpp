#pragma once
// Integer views of parsed JSON numbers, shared by every reader of ks-logic. Boost.JSON keeps a
// literal without fraction or exponent as int64 when it fits (negative ones always) and as uint64
// above that; anything with a fraction, an exponent or beyond 64 bits is a double and is never an
// integer here, even when its value is whole.

#include <boost/json/value.hpp>

#include <cstdint>
#include <limits>
#include <optional>

namespace ks_logic::detail {

inline bool is_integer(const boost::json::value& v) { return v.is_int64() || v.is_uint64(); }

// The value when it is an integer inside the signed 64-bit range.
inline std::optional<std::int64_t> as_i64(const boost::json::value& v) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(v.get_uint64());
    }
    return std::nullopt;
}

// The value when it is a non-negative integer (the whole unsigned 64-bit range).
inline std::optional<std::uint64_t> as_non_negative(const boost::json::value& v) {
    if (v.is_int64()) {
        if (v.get_int64() < 0) return std::nullopt;
        return static_cast<std::uint64_t>(v.get_int64());
    }
    if (v.is_uint64()) return v.get_uint64();
    return std::nullopt;
}

}  // namespace ks_logic::detail
