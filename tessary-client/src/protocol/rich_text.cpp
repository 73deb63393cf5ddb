/*
 * Reads the parts of a rich text message, trying the typed form first and falling back to plain
 * text. The typed attempt picks a kind from the "type" member, or from the first element of a
 * list, and reads the remaining fields by that kind's rules. Its failure reasons are dropped, so a
 * caller sees one fixed error when neither form fits. The two name tables are indexed by number,
 * which makes their order part of the format.
 */
#include "tessary_rs/protocol/rich_text.hpp"

#include "tessary_rs/protocol/records.hpp"

#include "protocol/record_rule.hpp"

#include <array>
#include <limits>

namespace tessary_rs::protocol {
namespace {

using detail::field;
using T = NetworkText;

// A name's position is cast to and from TextColor, so the order here must stay the same as the
// order of the enum's values. Inserting a name in the middle would shift the colours after it.
constexpr std::array<std::string_view, 18> color_names = {
    "bold",      "underline", "black",    "red",       "green",      "yellow",
    "blue",      "magenta",   "cyan",     "white",     "black_bg",   "red_bg",
    "green_bg",  "yellow_bg", "blue_bg",  "magenta_bg", "cyan_bg",   "white_bg",
};

// The positions are the case numbers in read_kind_fields and also the numbers accepted in place of
// a name, so "item_id" and 2 select the same kind.
constexpr std::array<std::string_view, 6> kind_names = {
    "player_id", "player_name", "item_id", "location_id", "entrance_name", "color",
};

// Every failure of the typed attempt is dropped, so its texts only need to be failures.
ReadError no_fit() { return ReadError("no fit"); }

// A decimal integer written in a string: optional sign (only '+' when `allow_minus` is false),
// one or more ASCII digits, nothing else, within [lo, hi].
Read<std::int64_t> parse_decimal(std::string_view s, bool allow_minus, std::int64_t lo, std::int64_t hi) {
    bool negative = false;
    std::size_t i = 0;
    // A '-' that is not allowed is left in place and then fails the digit test below, so it needs
    // no check of its own.
    if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
        negative = s[0] == '-';
        i = 1;
    }
    // Catches the empty string as well as a lone sign, both of which have no digits left to read.
    if (i == s.size()) return std::unexpected(no_fit());
    std::uint64_t magnitude = 0;
    // A negative number may reach a magnitude of 2^63, one more than the largest positive value,
    // so that the smallest 64-bit integer can be read. Otherwise `hi` is the limit and must not be
    // negative, because it is cast to unsigned.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(hi);
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return std::unexpected(no_fit());
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, and needs a limit of at least 9 so that the
        // subtraction cannot wrap. With limit 4294967295 and magnitude 429496729, a next digit 5
        // gives (limit - 5) / 10 = 429496729 and passes, while 6 gives 429496728 and is refused.
        if (magnitude > (limit - d) / 10) return std::unexpected(no_fit());
        magnitude = magnitude * 10 + d;
    }
    // The negation is done in unsigned arithmetic because 2^63 has no positive signed counterpart.
    // A magnitude of 5 becomes 2^64 - 5, which casts to -5, and "-0" comes out as 0.
    std::int64_t value = negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
    // The loop bounds a negative number only by 2^63, so a higher `lo` takes effect here.
    if (value < lo || value > hi) return std::unexpected(no_fit());
    return value;
}

// The number has to be written as a string: "3" gives 3, while a bare JSON 3 does not fit. The
// upper bound passed to parse_decimal is what makes the final narrowing cast lossless.
Read<std::uint32_t> read_slot_text(BufferedValue&& v) {
    auto* s = v.get_if<std::string>();
    if (!s) return std::unexpected(no_fit());
    auto n = parse_decimal(*s, false, 0, std::numeric_limits<std::uint32_t>::max());
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<std::uint32_t>(*n);
}

// Differs from the slot form in accepting a minus sign and the full signed 64-bit range, so "-2"
// is a valid id.
Read<std::int64_t> read_id_text(BufferedValue&& v) {
    auto* s = v.get_if<std::string>();
    if (!s) return std::unexpected(no_fit());
    return parse_decimal(*s, true, std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max());
}

// A colour name, or an object with exactly one member: a colour name whose value is null or an
// empty object.
Read<TextColor> read_color(BufferedValue&& v) {
    if (auto* s = v.get_if<std::string>()) {
        if (auto c = text_color_from_name(*s)) return *c;
        return std::unexpected(no_fit());
    }
    if (auto* obj = v.get_if<BufferedObject>()) {
        if (obj->size() != 1) return std::unexpected(no_fit());
        auto& [key, value] = obj->front();
        auto* inner = value.get_if<BufferedObject>();
        // {"red": null} and {"red": {}} both mean the same as "red", while {"red": 1} does not
        // fit. An unknown name with an acceptable value still fails at the end of the function.
        if (!value.is_null() && !(inner && inner->empty())) return std::unexpected(no_fit());
        if (auto c = text_color_from_name(key)) return *c;
    }
    return std::unexpected(no_fit());
}

// The kind selected by a "type" value: one of the six names, or an unsigned integer 0 to 5.
std::optional<std::size_t> select_kind(const BufferedValue& type) {
    if (auto* s = type.get_if<std::string>()) {
        for (std::size_t i = 0; i < kind_names.size(); ++i) {
            if (kind_names[i] == *s) return i;
        }
        return std::nullopt;
    }
    // A negative or fractional number is not held as an unsigned integer and so selects nothing,
    // and neither does 6. The digit string "3" was already compared with the names above and
    // refused.
    if (auto* n = type.get_if<std::uint64_t>(); n && *n < kind_names.size()) return static_cast<std::size_t>(*n);
    return std::nullopt;
}

// Lifts one kind's record into the common NetworkText, passing an error through unchanged, so the
// cases below can share a single return type.
template <class K>
Read<NetworkText> wrap(Read<K>&& r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return NetworkText{std::move(*r)};
}

// Expects the fields without their kind: an object from which "type" was taken out, or a list
// without its first element. The kind decides how "text" is read, since it is a number in string
// form for ids and free text for names.
Read<NetworkText> read_kind_fields(std::size_t kind, BufferedValue&& fields) {
    switch (kind) {
        case 0: return wrap(detail::read_record<T::PlayerId>(std::move(fields), "PlayerId",
                                                             field("text", &T::PlayerId::text, read_slot_text)));
        case 1: return wrap(detail::read_record<T::PlayerName>(std::move(fields), "PlayerName",
                                                               field("text", &T::PlayerName::text, read_string)));
        case 2: return wrap(detail::read_record<T::ItemId>(std::move(fields), "ItemId",
                                                           field("text", &T::ItemId::text, read_id_text),
                                                           field("player", &T::ItemId::player, read_u32),
                                                           field("flags", &T::ItemId::flags, read_u8)));
        case 3: return wrap(detail::read_record<T::LocationId>(std::move(fields), "LocationId",
                                                               field("text", &T::LocationId::text, read_id_text),
                                                               field("player", &T::LocationId::player, read_u32)));
        case 4: return wrap(detail::read_record<T::EntranceName>(std::move(fields), "EntranceName",
                                                                 field("text", &T::EntranceName::text, read_string)));
        // Serves kind 5, because select_kind returns nothing above that.
        default: return wrap(detail::read_record<T::Color>(std::move(fields), "Color",
                                                           field("text", &T::Color::text, read_string),
                                                           field("color", &T::Color::color, read_color)));
    }
}

// The typed attempt works on its own copy of the members, leaving `v` for the plain attempt.
Read<NetworkText> read_typed(const BufferedValue& v) {
    if (auto* obj = v.get_if<BufferedObject>()) {
        const BufferedValue* type = nullptr;
        BufferedObject rest;
        rest.reserve(obj->size());
        for (const auto& member : *obj) {
            if (member.first == "type") {
                // An object is kept as a sequence of members, so a name can occur twice. A second
                // "type" ends the typed attempt even if both agree, though the plain attempt may
                // still succeed.
                if (type) return std::unexpected(no_fit());
                // Points into `v`, which stays unchanged during this function, so the pointer is
                // still good after the loop.
                type = &member.second;
            } else {
                rest.push_back(member);
            }
        }
        if (!type) return std::unexpected(no_fit());
        auto kind = select_kind(*type);
        if (!kind) return std::unexpected(no_fit());
        return read_kind_fields(*kind, BufferedValue(std::move(rest)));
    }
    if (auto* list = v.get_if<BufferedList>()) {
        if (list->empty()) return std::unexpected(no_fit());
        auto kind = select_kind(list->front());
        if (!kind) return std::unexpected(no_fit());
        // The emptiness check above keeps begin() + 1 within the list; a list with just a kind
        // passes on an empty list.
        return read_kind_fields(*kind, BufferedValue(BufferedList(list->begin() + 1, list->end())));
    }
    return std::unexpected(no_fit());
}

}  // namespace

std::string_view text_color_name(TextColor color) { return color_names[static_cast<std::size_t>(color)]; }

// The match is exact, case included, so "Red" yields nothing. A linear search is enough for so
// short a table.
std::optional<TextColor> text_color_from_name(std::string_view name) {
    for (std::size_t i = 0; i < color_names.size(); ++i) {
        if (color_names[i] == name) return static_cast<TextColor>(i);
    }
    return std::nullopt;
}

Read<NetworkText> read_network_text(BufferedValue&& v) {
    // This has to come first: a typed object with a string "text" would also pass as plain text
    // and lose its kind. An "item_id" part whose text is "abc" fails here and then ends up as the
    // plain text "abc".
    if (auto typed = read_typed(v)) return typed;
    // Plain text: an object with exactly one "text" string; everything else ignored.
    if (v.is_object()) {
        auto plain = detail::read_record<T::Text>(std::move(v), "Text", field("text", &T::Text::text, read_string));
        if (plain) return NetworkText{std::move(*plain)};
    }
    return std::unexpected(ReadError("data did not match any variant of untagged enum NetworkText"));
}

// The first part that fits neither form makes the whole list fail, and the parts read before it
// are discarded.
Read<std::vector<NetworkText>> read_network_text_list(BufferedValue&& v) {
    auto* list = v.get_if<BufferedList>();
    if (!list) return std::unexpected(invalid_type(describe(v), "a sequence"));
    std::vector<NetworkText> out;
    // The cap limits what is allocated up front for a very long list. A list of 100000 parts
    // reserves room for 32768 and grows from there as parts are added.
    out.reserve(std::min<std::size_t>(list->size(), 32768));
    for (auto& e : *list) {
        auto part = read_network_text(std::move(e));
        if (!part) return std::unexpected(std::move(part.error()));
        out.push_back(std::move(*part));
    }
    return out;
}

}  // namespace tessary_rs::protocol
