/*
 * Parses the check lots table from JSON into maps keyed by flag. parse_table is strict about the
 * document as a whole, which must be a JSON object, but lenient inside it: a bad key, entry or
 * number is skipped without an error. The section parsers share for_each_flag to walk the keys and
 * read_entry to read one lot with its slots.
 */
#include "ks_logic/checks/check_lots.hpp"

#include "core/json_view.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <optional>

namespace ks_logic::check_lots {

namespace {

namespace sd = ks_logic::slot_data::detail;
using boost::json::value;

std::optional<CheckLotsTableEntry> read_entry(const value& v) {
    const auto* lot = sd::member(v, "lot");
    const auto* slots = sd::member(v, "slots");
    if (lot == nullptr || slots == nullptr || !slots->is_array()) return std::nullopt;
    const auto n = sd::as_unsigned(*lot);
    // The low 32 bits are tested as well because that is what gets stored: 4294967296 would become
    // lot 0.
    if (!n || static_cast<std::uint32_t>(*n) == 0 || *n == 0) return std::nullopt;
    CheckLotsTableEntry entry{static_cast<std::uint32_t>(*n), collect_small_counts(slots)};
    // An entry whose slot values were all filtered out is dropped, so a stored entry has at least
    // one slot.
    if (entry.slots.empty()) return std::nullopt;
    return entry;
}

// Visits the members of an object keyed by u32 flags, in key order.
template <typename F>
void for_each_flag(const value* v, F&& f) {
    // A null pointer or a non-object visits nothing, so an absent section reads as an empty map.
    const auto* obj = v == nullptr ? nullptr : v->if_object();
    if (obj == nullptr) return;
    for (const auto* kv : sd::sorted_members(*obj)) {
        if (const auto flag = sd::parse_u32_key(kv->key())) f(*flag, kv->value());
    }
}

}  // namespace

std::vector<std::uint8_t> collect_small_counts(const value* v) {
    std::vector<std::uint8_t> out;
    const auto* arr = v == nullptr ? nullptr : v->if_array();
    if (arr == nullptr) return out;
    for (const auto& e : *arr) {
        const auto n = sd::as_unsigned(e);
        // Keeps order and duplicates and drops what is out of range: [0, 3, 9, 3] gives [3, 3].
        if (n && *n >= 1 && *n <= 8) out.push_back(static_cast<std::uint8_t>(*n));
    }
    return out;
}

LotMap parse_lot_map(const value* v) {
    LotMap out;
    for_each_flag(v, [&](std::uint32_t flag, const value& e) {
        // Should two keys parse to the same flag, the later one in key order replaces the earlier.
        if (auto entry = read_entry(e)) out[flag] = std::move(*entry);
    });
    return out;
}

LotMapV2 parse_lot_map_v2(const value* v) {
    LotMapV2 out;
    for_each_flag(v, [&](std::uint32_t flag, const value& e) {
        const auto* arr = e.if_array();
        if (arr == nullptr) return;
        std::vector<CheckLotsTableEntry> entries;
        for (const auto& element : *arr) {
            if (auto entry = read_entry(element)) entries.push_back(std::move(*entry));
        }
        // One bad element does not cost the flag its good ones, but a flag with none left gets no
        // key. A flag found in the map therefore has a non-empty list.
        if (!entries.empty()) out[flag] = std::move(entries);
    });
    return out;
}

ItemIds collect_lot_ids(const value* v) {
    ItemIds out;
    for_each_flag(v, [&](std::uint32_t flag, const value& e) {
        const auto* arr = e.if_array();
        if (arr == nullptr) return;
        std::vector<std::uint32_t> ids;
        for (const auto& element : *arr) {
            const auto n = sd::as_unsigned(element);
            if (n && *n > 0) ids.push_back(static_cast<std::uint32_t>(*n));
        }
        if (!ids.empty()) out[flag] = std::move(ids);
    });
    return out;
}

std::expected<CheckLotsTable, std::string> parse_table(std::string_view text) {
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    boost::json::error_code ec;
    // With an error code passed in, malformed text is reported through ec rather than thrown, so
    // ec has to be checked before doc is used.
    const value doc = boost::json::parse(text, ec);
    CheckLotsTable table;
    if (ec) return std::unexpected("not JSON: " + ec.message());
    if (!doc.is_object()) return std::unexpected(std::string("not a JSON object"));
    table.map = parse_lot_map(sd::member(doc, "map"));
    table.enemy = parse_lot_map(sd::member(doc, "enemy"));
    table.map_v2 = parse_lot_map_v2(sd::member(doc, "map_v2"));
    table.enemy_v2 = parse_lot_map_v2(sd::member(doc, "enemy_v2"));
    table.items = collect_lot_ids(sd::member(doc, "items"));
    if (const auto* p = sd::member(doc, "placeholder_goods")) {
        // When the member is missing or does not read as an integer, the table keeps its default
        // value.
        if (const auto n = sd::as_i64(*p)) table.placeholder_goods = static_cast<std::uint32_t>(*n);
    }
    return table;
}

}  // namespace ks_logic::check_lots
