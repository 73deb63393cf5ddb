#pragma once
// How the slot-data readers see parsed JSON. The reader keeps a non-negative literal without
// fraction or exponent as int64 while it fits and as uint64 above that, a negative one as int64,
// and everything else (fractions, exponents, literals past 64 bits) as a double. So "unsigned
// integer" below means int64 >= 0 or uint64, and a double is never an integer, even when whole.

#include <boost/json/object.hpp>

#include "ks_logic/core/slot_data.hpp"

#include "core/json_integers.hpp"
#include <boost/json/value.hpp>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace ks_logic::slot_data::detail {

using ks_logic::detail::as_i64;
using ks_logic::detail::is_integer;
inline std::optional<std::uint64_t> as_unsigned(const boost::json::value& v) {
    return ks_logic::detail::as_non_negative(v);
}

// The low 32 bits of any integer, negative ones in two's complement.
inline std::optional<std::uint32_t> low32(const boost::json::value& v) {
    if (v.is_int64()) {
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v.get_int64()));
    }
    if (v.is_uint64()) {
        return static_cast<std::uint32_t>(v.get_uint64());
    }
    return std::nullopt;
}

// The member `key` of an object; nothing when the value is not an object or lacks the key.
inline const boost::json::value* member(const boost::json::value& v, std::string_view key) {
    const auto* obj = v.if_object();
    if (obj == nullptr) {
        return nullptr;
    }
    return obj->if_contains(key);
}

// "options".<key>: reached the same way as the pointer "/options/<key>".
inline const boost::json::value* option(const boost::json::value& slot, std::string_view key) {
    const auto* options = member(slot, "options");
    return options == nullptr ? nullptr : member(*options, key);
}

// The members of an object in ascending byte order of their keys, which is the order every
// reader here visits them in (the parser keeps document order instead).
std::vector<const boost::json::key_value_pair*> sorted_members(const boost::json::object& obj);

// Decimal object keys: an optional sign and at least one digit, nothing else, no overflow.
std::optional<std::int64_t> parse_i64_key(std::string_view key);
// As above, but only "+" is allowed as a sign and the value must fit 32 bits unsigned.
std::optional<std::uint32_t> parse_u32_key(std::string_view key);

// One call's share of a sliced read of an object keyed by unsigned 32-bit decimals (see
// SlicedKeyedRead): `entry(value)` gives a member's entry, or nothing to leave the member out. A
// key naming a number already read replaces that entry only when it is later in byte order than
// the key that holds it, which is the held number's own decimal unless `odd_winners` says
// otherwise. True once every member is read.
template <class V, class Entry>
bool read_u32_keyed_slice(const boost::json::object* obj, SlicedKeyedRead<V>& read, std::size_t count, Entry entry) {
    if (obj == nullptr || read.next >= obj->size()) return true;
    if (read.next == 0) read.out.reserve(obj->size());
    const std::size_t end = obj->size() - read.next > count ? read.next + count : obj->size();
    for (auto member = obj->begin() + static_cast<std::ptrdiff_t>(read.next),
              last = obj->begin() + static_cast<std::ptrdiff_t>(end);
         member != last; ++member) {
        const std::string_view key = member->key();
        const auto number = parse_u32_key(key);
        if (!number) continue;
        std::optional<V> value = entry(member->value());
        if (!value) continue;
        auto held = read.out.find(*number);
        if (held != read.out.end()) {
            char digits[16];
            std::string_view held_key;
            if (const auto odd = read.odd_winners.find(*number); odd != read.odd_winners.end()) {
                held_key = odd->second;
            } else {
                const auto written = std::to_chars(digits, digits + sizeof digits, *number);
                held_key = std::string_view(digits, static_cast<std::size_t>(written.ptr - digits));
            }
            if (key < held_key) continue;
            held->second = std::move(*value);
        } else {
            read.out.emplace(*number, std::move(*value));
        }
        // The number's own decimal: no sign and no leading zero.
        const bool plain = key.front() != '+' && (key.size() == 1 || key.front() != '0');
        if (plain) {
            read.odd_winners.erase(*number);
        } else {
            read.odd_winners.insert_or_assign(*number, std::string(key));
        }
    }
    read.next = end;
    return end == obj->size();
}

// Unicode white space (the White_Space property), decoded from UTF-8.
std::vector<std::string_view> split_whitespace(std::string_view text);
std::string_view trim_whitespace(std::string_view text);

}  // namespace ks_logic::slot_data::detail
