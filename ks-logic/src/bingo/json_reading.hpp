/*
 * Turns single JSON values into C++ values, or into a ReadFailure whose text says what was found
 * and what was expected. The integer readers test the kind first and the range second, so a wrong
 * kind gives "invalid type" and an integer that does not fit gives "invalid value". read_sequence
 * takes such a reader as its element function and hands the element's failure up unchanged, which
 * lets readers nest.
 */
#pragma once
// The value readers shared by the bingo records and the bingo save values: one wording for the
// value found (save_state::detail::describe) and the reader's templates for every failure.

#include "ks_logic/bingo/acquisitions.hpp"

#include "core/json_numbers.hpp"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace ks_logic::bingo::detail {

template <typename T>
using Read = std::expected<T, ReadFailure>;

inline std::unexpected<ReadFailure> fail(std::string text) {
    return std::unexpected(ReadFailure{std::move(text)});
}

inline std::unexpected<ReadFailure> invalid_type(const boost::json::value& found, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", save_state::detail::describe(found), expected));
}

inline std::unexpected<ReadFailure> invalid_value(const boost::json::value& found, std::string_view expected) {
    return fail(fmt::format("invalid value: {}, expected {}", save_state::detail::describe(found), expected));
}

// Members in ascending byte order of their keys, whatever order the document had.
inline std::vector<const boost::json::key_value_pair*> sorted_members(const boost::json::object& object) {
    // The pointers borrow from the object, so the result must not outlive it or any change to its
    // members.
    std::vector<const boost::json::key_value_pair*> members;
    members.reserve(object.size());
    for (const auto& member : object) {
        members.push_back(&member);
    }
    // Comparing as string_view orders by bytes, not by number or locale: "10" comes before "9",
    // and "Z" before "a".
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
    return members;
}

inline Read<std::uint32_t> read_u32(const boost::json::value& v) {
    if (!save_state::detail::is_integer(v)) {
        return invalid_type(v, "u32");
    }
    const auto n = save_state::detail::as_non_negative(v);
    // The test for an empty result must come first, since the range test dereferences it.
    // 4294967295 is the largest value accepted.
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) {
        return invalid_value(v, "u32");
    }
    return static_cast<std::uint32_t>(*n);
}

inline Read<std::uint64_t> read_u64(const boost::json::value& v) {
    if (!save_state::detail::is_integer(v)) {
        return invalid_type(v, "u64");
    }
    const auto n = save_state::detail::as_non_negative(v);
    if (!n) {
        return invalid_value(v, "u64");
    }
    return *n;
}

inline Read<std::int64_t> read_i64(const boost::json::value& v) {
    if (!save_state::detail::is_integer(v)) {
        return invalid_type(v, "i64");
    }
    const auto n = save_state::detail::as_i64(v);
    if (!n) {
        return invalid_value(v, "i64");
    }
    return *n;
}

inline Read<bool> read_bool(const boost::json::value& v) {
    if (!v.is_bool()) {
        return invalid_type(v, "a boolean");
    }
    return v.get_bool();
}

inline Read<std::string> read_string(const boost::json::value& v) {
    if (!v.is_string()) {
        return invalid_type(v, "a string");
    }
    // Copies the characters out, so the result stays valid after the document is gone.
    return std::string(v.get_string());
}

// A JSON array whose elements each read with `element`.
template <typename Reader>
auto read_sequence(const boost::json::value& v, Reader element)
    -> Read<std::vector<typename std::invoke_result_t<Reader, const boost::json::value&>::value_type>> {
    using T = typename std::invoke_result_t<Reader, const boost::json::value&>::value_type;
    if (!v.is_array()) {
        return invalid_type(v, "a sequence");
    }
    std::vector<T> out;
    out.reserve(v.get_array().size());
    // Stops at the first element that fails and drops those already read. An empty array succeeds
    // with an empty vector.
    for (const auto& item : v.get_array()) {
        auto read = element(item);
        if (!read) {
            // Rewrapping the error drops the element's type, so a failed Read of one element can
            // become a failed Read of the whole vector.
            return std::unexpected(std::move(read.error()));
        }
        out.push_back(std::move(*read));
    }
    return out;
}

}  // namespace ks_logic::bingo::detail
