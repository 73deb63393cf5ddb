/*
 * Turns JSON values that are already parsed into buffered form into scalars, small records and
 * collections. A reader takes its value as an rvalue and returns the result or a ReadError, so
 * nothing is thrown for bad input here and no state is shared. The scalar readers check type and
 * range; the record and collection readers pass them to the detail templates as building blocks,
 * so a number or string obeys the same rule wherever it appears. Text enters through
 * parse_buffered, whose result can then be handed to one of the readers.
 */
#include "tessary_rs/protocol/records.hpp"

#include "protocol/buffered_builder.hpp"
#include "protocol/record_rule.hpp"

#include <limits>

namespace tessary_rs::protocol {
namespace {

using detail::field;

// The integer rule: a JSON integer inside [lo, hi]; an integer outside it is an invalid value,
// anything else (fractions and exponents included) an invalid type.
template <class T>
Read<T> read_integer(const BufferedValue& v, std::string_view kind) {
    if (auto* u = v.get_if<std::uint64_t>()) {
        // The comparison is made in 64 bits, before the narrowing cast, so no high bits can be
        // lost unnoticed. For u8, 255 passes and 300 is an invalid value instead of becoming 44.
        // For i64 the bound is 2^63 - 1, so 9223372036854775808 is refused here.
        if (*u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(*u);
        return std::unexpected(invalid_value(describe(v), kind));
    }
    if (auto* s = v.get_if<std::int64_t>()) {
        if constexpr (std::is_signed_v<T>) {
            // Just the lower bound is tested, so this branch relies on the signed alternative
            // holding negative numbers, larger ones having come through the unsigned branch. For
            // an unsigned T the test is compiled out and the value is refused: -1 read as u8 is an
            // invalid value, not an invalid type.
            if (*s >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(*s);
        }
        return std::unexpected(invalid_value(describe(v), kind));
    }
    return std::unexpected(invalid_type(describe(v), kind));
}

}  // namespace

Read<std::uint8_t> read_u8(BufferedValue&& v) { return read_integer<std::uint8_t>(v, "u8"); }
Read<std::uint16_t> read_u16(BufferedValue&& v) { return read_integer<std::uint16_t>(v, "u16"); }
Read<std::uint32_t> read_u32(BufferedValue&& v) { return read_integer<std::uint32_t>(v, "u32"); }
Read<std::uint64_t> read_u64(BufferedValue&& v) { return read_integer<std::uint64_t>(v, "u64"); }
Read<std::int64_t> read_i64(BufferedValue&& v) { return read_integer<std::int64_t>(v, "i64"); }

Read<std::optional<std::int64_t>> read_opt_i64(BufferedValue&& v) {
    return detail::read_opt<std::int64_t, read_i64>(std::move(v));
}

Read<bool> read_bool(BufferedValue&& v) {
    if (auto* b = v.get_if<bool>()) return *b;
    return std::unexpected(invalid_type(describe(v), "a boolean"));
}

Read<std::string> read_string(BufferedValue&& v) {
    // The text is moved out of the buffered value, which avoids copying long strings but leaves
    // `v` without its content.
    if (auto* s = v.get_if<std::string>()) return std::move(*s);
    return std::unexpected(invalid_type(describe(v), "a string"));
}

Read<InternedText> read_interned(BufferedValue&& v) {
    if (auto* s = v.get_if<std::string>()) return InternedText::intern(*s);
    return std::unexpected(invalid_type(describe(v), "an interned string"));
}

Read<SlotType> read_slot_type(BufferedValue&& v) {
    auto code = read_u8(std::move(v));
    if (!code) return std::unexpected(std::move(code.error()));
    // Two checks with different errors: 300 has already failed as a u8, while 3 fits a u8 and gets
    // the message listing 0, 1 and 2. The code is unsigned, so no lower bound is needed.
    if (*code <= 2) return SlotType{*code};
    return std::unexpected(
        ReadError(fmt::format("invalid value: {}, expected one of: {}, {}, {}", *code, 0, 1, 2)));
}

Read<Permission> read_permission(BufferedValue&& v) {
    auto code = read_u8(std::move(v));
    if (!code) return std::unexpected(std::move(code.error()));
    // The accepted codes have a gap, so a simple upper bound would not do: 2 and 6 are taken,
    // while 3, 4 and 5 fall to the default and are refused. A new code has to be added both as a
    // case and in the message below.
    switch (*code) {
        case 0:
        case 1:
        case 2:
        case 6:
        case 7: return Permission{*code};
        default:
            return std::unexpected(ReadError(fmt::format(
                "invalid value: {}, expected one of: {}, {}, {}, {}, {}", *code, 0, 1, 2, 6, 7)));
    }
}

Read<NetworkVersion> read_network_version(BufferedValue&& v) {
    using R = NetworkVersion;
    // Each entry ties a JSON name to a member and to the reader for its value. The name "class" is
    // a C++ keyword, hence the differently named member.
    return detail::read_record<R>(std::move(v), "NetworkVersion", field("major", &R::major, read_u16),
                                  field("minor", &R::minor, read_u16), field("build", &R::build, read_u16),
                                  field("class", &R::class_name, read_string));
}

Read<NetworkPlayer> read_network_player(BufferedValue&& v) {
    using R = NetworkPlayer;
    return detail::read_record<R>(std::move(v), "NetworkPlayer", field("team", &R::team, read_u32),
                                  field("slot", &R::slot, read_u32), field("alias", &R::alias, read_string),
                                  field("name", &R::name, read_interned));
}

Read<NetworkItem> read_network_item(BufferedValue&& v) {
    using R = NetworkItem;
    return detail::read_record<R>(std::move(v), "NetworkItem", field("item", &R::item, read_i64),
                                  field("location", &R::location, read_i64),
                                  field("player", &R::player, read_u32), field("flags", &R::flags, read_u8));
}

Read<NetworkSlot> read_network_slot(BufferedValue&& v) {
    using R = NetworkSlot;
    return detail::read_record<R>(std::move(v), "NetworkSlot", field("name", &R::name, read_interned),
                                  field("game", &R::game, read_interned),
                                  field("type", &R::type, read_slot_type),
                                  field("group_members", &R::group_members, read_u32_list));
}

Read<std::vector<std::string>> read_string_list(BufferedValue&& v) {
    // The element reader is a template argument, so an element is held to the same rule as a
    // single value read by that function.
    return detail::read_list<std::string, read_string>(std::move(v));
}
Read<std::vector<std::int64_t>> read_i64_list(BufferedValue&& v) {
    return detail::read_list<std::int64_t, read_i64>(std::move(v));
}
Read<std::vector<std::uint32_t>> read_u32_list(BufferedValue&& v) {
    return detail::read_list<std::uint32_t, read_u32>(std::move(v));
}
Read<std::vector<NetworkItem>> read_network_item_seq(BufferedValue&& v) {
    return detail::read_list<NetworkItem, read_network_item>(std::move(v));
}
Read<std::vector<NetworkPlayer>> read_network_player_seq(BufferedValue&& v) {
    return detail::read_list<NetworkPlayer, read_network_player>(std::move(v));
}
Read<std::set<InternedText>> read_interned_set(BufferedValue&& v) {
    // The result type holds each distinct element once and in sorted order, so the order of the
    // input list cannot be recovered from it.
    return detail::read_set<InternedText, read_interned>(std::move(v));
}
Read<std::set<std::string>> read_string_set(BufferedValue&& v) {
    return detail::read_set<std::string, read_string>(std::move(v));
}
Read<std::set<std::uint32_t>> read_u32_set(BufferedValue&& v) {
    return detail::read_set<std::uint32_t, read_u32>(std::move(v));
}

Read<BufferedValue> parse_buffered(std::string_view text) {
    detail::BufferedHandler handler;
    // The handler collects the value while the text is read, and its result is taken only after
    // the whole read succeeded. Text that breaks off halfway thus yields an error and not a
    // partial value.
    auto r = ks_base::json_text::read(text, handler, {});
    if (!r) return std::unexpected(detail::read_error(text, r.error()));
    // The result is a member of a local object, which a plain return would copy; the explicit move
    // hands over the whole tree instead.
    return std::move(handler.result);
}

}  // namespace tessary_rs::protocol
