/*
 * Turns a slot's location keys and a JSON table of shop rows into maps that give a 32-bit flag for
 * a location id or a row. The two location readers walk the same locationIdsToKeys object and
 * split its members by one test, direct_key: a member whose key carries a usable number goes to
 * the first, the others to the second. That second reader gathers shop rows and looks them up in
 * the table that read_shoplineup_flags builds from a file. Malformed entries are skipped one by
 * one, while an unreadable or unparsable file yields an error text. Nothing is kept between calls.
 */
#include "kestrune_tessary/core/slot_data.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <climits>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "ks_base/json_text.hpp"

namespace kestrune_tessary::slot_data {

namespace {

// A row id in decimal with at most one leading "+", within 32 unsigned bits.
std::optional<std::uint32_t> row_name(std::string_view name) {
    if (!name.empty() && name.front() == '+') name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    // With digits alone left, a second sign, a blank or a decimal point has already been refused,
    // so "++5" and "5.0" give nothing.
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t row = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), row);
    // from_chars reports a value above 4294967295 as an error, so an oversized id is refused and
    // never wraps round to another row.
    if (ec != std::errc{} || end != name.data() + name.size()) return std::nullopt;
    return row;
}

// A positive integer, its low 32 bits kept.
std::optional<std::uint32_t> stock_flag(const boost::json::value& v) {
    std::uint64_t n = 0;
    if (v.is_int64()) {
        // Zero and negatives must go before the cast: -1 would otherwise become a huge unsigned
        // number and pass as a flag.
        if (v.get_int64() <= 0) return std::nullopt;
        n = static_cast<std::uint64_t>(v.get_int64());
    } else if (v.is_uint64()) {
        n = v.get_uint64();
    } else {
        return std::nullopt;
    }
    const auto flag = static_cast<std::uint32_t>(n);
    // The cut can itself leave zero: 4294967296 becomes 0 and is refused, while 4294967301 becomes
    // 5 and is kept.
    if (flag == 0) return std::nullopt;
    return flag;
}

}  // namespace

namespace {

// The result is a view into the caller's text, so it is valid only as long as that text is. Empty
// or all-blank input gives an empty view.
std::string_view trim(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Decimal digits only, within 32 unsigned bits.
std::optional<std::uint32_t> digits_u32(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// A location id: decimal with an optional sign, within signed 64 bits.
std::optional<std::int64_t> location_id(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (negative) {
        // The negative side reaches one further than the positive: a magnitude of
        // 9223372036854775808 is allowed here and refused below. The subtraction is done unsigned,
        // where wrapping is defined, so that magnitude gives the smallest signed value without
        // overflow.
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// The fields of a location key: kind, the numeric id, the shop rows (the text after the second
// ':' up to a third one).
struct KeyFields {
    std::optional<std::string_view> id;
    std::optional<std::string_view> rows;
};
// Splits without copying, so both views point into the key. "a:12:3,4:x" gives id "12" and rows
// "3,4"; "a:12" gives an id but no rows; a key with no ':' gives neither.
KeyFields key_fields(std::string_view key) {
    KeyFields out;
    const auto first = key.find(':');
    if (first == std::string_view::npos) return out;
    std::string_view rest = key.substr(first + 1);
    const auto second = rest.find(':');
    // With no second ':' the position is npos, and substr then takes everything that remains.
    out.id = rest.substr(0, second);
    if (second != std::string_view::npos) {
        std::string_view rows = rest.substr(second + 1);
        out.rows = rows.substr(0, rows.find(':'));
    }
    return out;
}

// The direct key's flag: field 2 trimmed, an optional '+', decimal, 32 bits, not zero.
std::optional<std::uint32_t> direct_key(std::string_view key) {
    const auto fields = key_fields(key);
    if (!fields.id) return std::nullopt;
    std::string_view id = trim(*fields.id);
    if (!id.empty() && id.front() == '+') id.remove_prefix(1);
    const auto n = digits_u32(id);
    // Zero counts as no direct flag, which hands such a key over to the shop-row reader.
    if (!n || *n == 0) return std::nullopt;
    return n;
}

// The first row of `rows` whose stock flag the table holds and is not zero.
std::optional<std::uint32_t> first_stock_flag(const std::vector<std::uint32_t>& rows, const ShoplineupFlags& table) {
    for (const auto row : rows) {
        if (const auto it = table.find(row); it != table.end() && it->second != 0) return it->second;
    }
    return std::nullopt;
}

// Object members in ascending byte order of their keys.
std::vector<const boost::json::key_value_pair*> sorted_members(const boost::json::object& object) {
    std::vector<const boost::json::key_value_pair*> out;
    out.reserve(object.size());
    for (const auto& member : object) out.push_back(&member);
    std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
    return out;
}

// A null result covers a slot that is no object, a missing member and a member of another type;
// callers treat all three alike.
const boost::json::object* object_member(const boost::json::value& slot, std::string_view key) {
    const auto* o = slot.if_object();
    if (o == nullptr) return nullptr;
    const auto* v = o->if_contains(key);
    return v == nullptr ? nullptr : v->if_object();
}

}  // namespace

// Blanks are trimmed only around the whole key: " shop:+120 " gives 120, but "shop: 120" gives
// nothing because the blank after the prefix is no digit. Row 0 is accepted.
std::optional<std::uint32_t> parse_shop_key(std::string_view key) {
    key = trim(key);
    constexpr std::string_view kPrefix = "shop:";
    if (!key.starts_with(kPrefix)) return std::nullopt;
    key.remove_prefix(kPrefix.size());
    if (!key.empty() && key.front() == '+') key.remove_prefix(1);
    return digits_u32(key);
}

LocationFlags read_location_ids_to_keys(const boost::json::value& slot) {
    LocationFlags out;
    const auto* keys = object_member(slot, "locationIdsToKeys");
    if (keys == nullptr) return out;
    for (const auto* member : sorted_members(*keys)) {
        const auto location = location_id(member->key());
        const auto* text = member->value().if_string();
        if (!location || text == nullptr) continue;
        if (const auto flag = direct_key(*text)) out.insert_or_assign(*location, *flag);
    }
    return out;
}

// Tries two sources of shop rows for each location, the targets object first and then the row list
// inside the key text, and takes the first nonzero flag found. A location for which neither gives
// a flag is left out of the result.
LocationFlags read_location_ids_to_targets(const boost::json::value& slot, const ShoplineupFlags& table) {
    LocationFlags out;
    const auto* keys = object_member(slot, "locationIdsToKeys");
    if (keys == nullptr) return out;
    const auto* targets = object_member(slot, "locationIdsToTargets");
    // The name with a trailing space is tried only when the plain one is missing or is not an
    // object.
    if (targets == nullptr) targets = object_member(slot, "locationIdsToTargets ");
    for (const auto* member : sorted_members(*keys)) {
        const auto location = location_id(member->key());
        const auto* text = member->value().if_string();
        if (!location || text == nullptr || direct_key(*text)) continue;
        std::vector<std::uint32_t> rows;
        if (targets != nullptr) {
            // The lookup uses the member's original spelling, not the parsed id, so a key "+5"
            // finds only a target also written "+5".
            if (const auto* target = targets->if_contains(member->key())) {
                if (const auto* list = target->if_array()) {
                    for (const auto& e : *list) {
                        if (const auto* s = e.if_string()) {
                            if (auto row = parse_shop_key(*s)) rows.push_back(*row);
                        }
                    }
                } else if (const auto* one = target->if_string()) {
                    if (auto row = parse_shop_key(*one)) rows.push_back(*row);
                }
            }
        }
        auto flag = first_stock_flag(rows, table);
        // The key's own rows count only if no target row gave a flag, which includes targets whose
        // rows all parse but are not in the table.
        if (!flag) {
            rows.clear();
            const auto fields = key_fields(*text);
            if (fields.rows && !trim(*fields.rows).empty()) {
                std::string_view list = *fields.rows;
                while (true) {
                    const auto comma = list.find(',');
                    // A piece that is no plain number is skipped without ending the list: "12,
                    // ,x,40" gives rows 12 and 40. Unlike in a shop key, a leading '+' is not
                    // accepted here.
                    if (auto row = digits_u32(trim(list.substr(0, comma)))) rows.push_back(*row);
                    // The last piece has no comma after it; leaving here also keeps npos + 1,
                    // which wraps to 0, from removing nothing and looping forever.
                    if (comma == std::string_view::npos) break;
                    list.remove_prefix(comma + 1);
                }
                flag = first_stock_flag(rows, table);
            }
        }
        if (flag) out.insert_or_assign(*location, *flag);
    }
    return out;
}

std::expected<ShoplineupFlags, std::string> read_shoplineup_flags(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string("it could not be opened"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(std::string("it could not be read"));
    if (!ks_base::json_text::valid_utf8(text)) return std::unexpected(std::string("not UTF-8 text"));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // This runs after the trailing NULs are gone, so text ending in a newline and then NUL padding
    // loses both.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    auto parsed = ks_base::json_text::parse_value(text);
    // The error is rendered against the trimmed text, the same text the parser was given.
    if (!parsed) return std::unexpected("not JSON: " + ks_base::json_text::render(text, parsed.error()));
    if (!parsed->is_object()) return std::unexpected(std::string("not a JSON object"));
    ShoplineupFlags table;
    for (const auto& member : parsed->get_object()) {
        const auto row = row_name(member.key());
        const auto flag = stock_flag(member.value());
        // Both halves must parse or the member is dropped without failing the file. Members come
        // in file order here, so if "7" and "+7" both appear, the later one wins.
        if (row && flag) table.insert_or_assign(*row, *flag);
    }
    return table;
}

}  // namespace kestrune_tessary::slot_data
