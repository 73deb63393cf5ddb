/*
 * Turns the tables of the slot data into typed maps and lists, and answers questions about regions
 * from them. A missing member or one of the wrong type reads as empty, and an unusable entry is
 * skipped without failing the rest. Large keyed tables can be read in one call or in slices, where
 * the caller passes the same read object until the function returns true. The region functions
 * build on each other: read_region_tables yields the tables that goal_region_lock looks in, and
 * outstanding_regions groups locations by region before region_has_outstanding tests each group.
 */
#include "ks_logic/core/slot_data.hpp"

#include "core/json_view.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <limits>

namespace ks_logic::slot_data {

using boost::json::value;

namespace {

// A null pointer passes through, so callers handle a missing member and a wrong type with a single
// check.
const boost::json::object* as_object(const value* v) { return v == nullptr ? nullptr : v->if_object(); }
const boost::json::array* as_array(const value* v) { return v == nullptr ? nullptr : v->if_array(); }

// Whether a decimal key (already known to parse) is its number's own form: no "+", no leading
// zero, no "-0". A number has exactly one such key; it is what a held winner is, unless noted.
bool plain_decimal(std::string_view key) {
    // front() needs a non-empty key, which holds because a key that parsed has at least one digit.
    const char first = key.front();
    if (first >= '1' && first <= '9') return true;
    if (key == "0") return true;
    return first == '-' && key.size() > 1 && key[1] >= '1' && key[1] <= '9';
}

// The members keyed by a signed 64-bit decimal whose value `read` accepts. Several keys can name
// the same number ("12", "+12", "012"); the one that is last in byte order wins, as if the keys
// were read sorted. A seed's tables hold tens of thousands of keys and almost never such a pair,
// so they are read in one pass and only the rare non-plain winners are remembered beside.
// The members [first, last) of a walk that may be spread over several calls: `odd_winners`
// carries the non-plain winners from one range to the next.
template <class V, class Read, class Odd>
void read_numeric_range(const boost::json::key_value_pair* first, const boost::json::key_value_pair* last,
                        std::unordered_map<std::int64_t, V>& out, Odd& odd_winners, Read read) {
    // With "012" read first, 12 is held and "012" noted as its winner. "12" is later in byte
    // order, so it replaces the value and clears the note. In the other order, "012" sorts before
    // "12" and is skipped. A key whose value is rejected takes no part in this.
    for (const auto* member = first; member != last; ++member) {
        const auto& kv = *member;
        const std::string_view key = kv.key();
        const auto number = detail::parse_i64_key(key);
        if (!number) continue;
        const std::optional<V> n = read(kv.value());
        if (!n) continue;
        const bool plain = plain_decimal(key);
        auto [it, inserted] = out.try_emplace(*number, *n);
        if (!inserted) {
            // Long enough for any signed 64-bit decimal, the longest being 20 characters with its
            // minus. `held` may point into this buffer, so both live in the same scope.
            char digits[24];
            std::string_view held;
            if (auto odd = odd_winners.find(*number); odd != odd_winners.end()) {
                held = odd->second;
            } else {
                // Without a note the winner was the plain key, so its text can be rebuilt from the
                // number instead of being stored for each entry.
                const auto written = std::to_chars(digits, digits + sizeof digits, *number);
                held = std::string_view(digits, static_cast<std::size_t>(written.ptr - digits));
            }
            if (key < held) continue;
            it->second = *n;
        }
        if (plain) {
            // A newly inserted number cannot have a note yet, so the erase is needed only when an
            // entry was replaced.
            if (!inserted) odd_winners.erase(*number);
        } else {
            odd_winners.insert_or_assign(*number, key);
        }
    }
}

template <class V, class Read>
void read_numeric_members(const boost::json::object& obj, std::unordered_map<std::int64_t, V>& out, Read read) {
    out.reserve(obj.size());
    // The views point at keys inside `obj`, which is enough because the notes are dropped when
    // this call returns.
    std::unordered_map<std::int64_t, std::string_view> odd_winners;
    read_numeric_range(obj.begin(), obj.end(), out, odd_winners, read);
}

// Keeps the low 32 bits of a non-negative integer, so 4294967301 gives 5. Negative numbers are
// refused, unlike in detail::low32.
std::optional<std::uint32_t> low_u32(const value& n) {
    const auto u = detail::as_unsigned(n);
    if (!u) return std::nullopt;
    return static_cast<std::uint32_t>(*u);
}

}  // namespace

std::unordered_map<std::int64_t, std::uint32_t> slot_object_to_map(const value* v) {
    std::unordered_map<std::int64_t, std::uint32_t> out;
    if (const auto* obj = as_object(v)) read_numeric_members(*obj, out, low_u32);
    return out;
}

// Reads up to `count` further members and returns true once the end is reached, or at once when
// there is no object. `read.next` is a position in the object, so the object must stay unchanged
// between calls, and `count` must be at least 1 for the read to advance. It counts members
// visited, including skipped ones.
bool slot_object_to_map_slice(const value* v, SlicedObjectRead& read, std::size_t count) {
    const auto* obj = as_object(v);
    if (obj == nullptr || read.next >= obj->size()) return true;
    // Done on the first slice alone, so the table is sized once for all the members to come.
    if (read.next == 0) read.out.reserve(obj->size());
    const std::size_t end = std::min(obj->size(), read.next + count);
    // The notes travel in `read`, so two keys for one number resolve the same way when they fall
    // into different slices.
    read_numeric_range(obj->begin() + read.next, obj->begin() + end, read.out, read.odd_winners, low_u32);
    read.next = end;
    return end == obj->size();
}

// Same key rules as slot_object_to_map, but values keep their sign and full width; an unsigned
// value past the signed range is left out.
std::unordered_map<std::int64_t, std::int64_t> slot_object_to_map_int(const value* v) {
    std::unordered_map<std::int64_t, std::int64_t> out;
    if (const auto* obj = as_object(v)) {
        read_numeric_members(*obj, out, [](const value& n) { return detail::as_i64(n); });
    }
    return out;
}

bool read_lot_slot_lists(const value& slot, std::string_view key, LotSlotListsRead& read, std::size_t count) {
    return detail::read_u32_keyed_slice(as_object(detail::member(slot, key)), read, count,
                                        [](const value& v) -> std::optional<std::vector<std::uint8_t>> {
                                            if (!v.is_array()) return std::nullopt;
                                            auto slots = collect_slot_numbers(&v);
                                            // An empty list counts as no entry, so it neither
                                            // appears in the result nor replaces a list already
                                            // held for the same number.
                                            if (slots.empty()) return std::nullopt;
                                            return slots;
                                        });
}

// Elements that are not integers in the signed range are skipped, so positions in the result need
// not match those in the array. Order and duplicates are kept.
std::vector<std::int64_t> collect_json_ints(const value* array) {
    std::vector<std::int64_t> out;
    if (const auto* arr = as_array(array)) {
        for (const auto& e : *arr) {
            if (const auto n = detail::as_i64(e)) {
                out.push_back(*n);
            }
        }
    }
    return out;
}

std::vector<std::string> collect_json_strings(const value* array) {
    std::vector<std::string> out;
    if (const auto* arr = as_array(array)) {
        for (const auto& e : *arr) {
            // Copied by length, so a string with an embedded zero character stays whole.
            if (const auto* text = e.if_string()) out.emplace_back(text->data(), text->size());
        }
    }
    return out;
}

std::vector<std::uint32_t> collect_nonzero_u32_array(const value* array) {
    std::vector<std::uint32_t> out;
    if (const auto* arr = as_array(array)) {
        for (const auto& e : *arr) {
            const auto n = ks_logic::detail::as_non_negative(e);
            // The range is tested before the cast, so an oversized number is dropped rather than
            // cut down to some other value.
            if (n && *n != 0 && *n <= std::numeric_limits<std::uint32_t>::max()) {
                out.push_back(static_cast<std::uint32_t>(*n));
            }
        }
    }
    return out;
}

std::vector<std::int32_t> collect_i32_array(const value* array) {
    std::vector<std::int32_t> out;
    if (const auto* arr = as_array(array)) {
        for (const auto& e : *arr) {
            const auto n = detail::as_i64(e);
            // Out-of-range numbers are dropped here, not wrapped: 2147483647 is kept and
            // 2147483648 is skipped.
            if (n && *n >= std::numeric_limits<std::int32_t>::min() && *n <= std::numeric_limits<std::int32_t>::max()) {
                out.push_back(static_cast<std::int32_t>(*n));
            }
        }
    }
    return out;
}

std::vector<std::uint8_t> collect_slot_numbers(const value* array) {
    std::vector<std::uint8_t> out;
    if (const auto* arr = as_array(array)) {
        for (const auto& e : *arr) {
            if (const auto n = detail::low32(e)) {
                // Keeps the low 8 bits of any integer: 257 gives 1 and -1 gives 255.
                out.push_back(static_cast<std::uint8_t>(*n));
            }
        }
    }
    return out;
}

// Keys are cut to their low 32 bits, so -1 becomes 4294967295, and two keys that differ only above
// bit 31 both appear with the same number. The order of the pairs is that of the hash map, which
// is unspecified.
std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_from_u32_map(
    std::unordered_map<std::int64_t, std::uint32_t> map) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    out.reserve(map.size());
    for (const auto& [k, v] : map) {
        out.emplace_back(static_cast<std::uint32_t>(static_cast<std::uint64_t>(k)), v);
    }
    return out;
}

// Here the key keeps its 64 bits and the value is cut to its low 32, so a value of -1 becomes
// 4294967295. The order is unspecified again.
std::vector<std::pair<std::int64_t, std::uint32_t>> pairs_from_int_map(
    std::unordered_map<std::int64_t, std::int64_t> map) {
    std::vector<std::pair<std::int64_t, std::uint32_t>> out;
    out.reserve(map.size());
    for (const auto& [k, v] : map) {
        out.emplace_back(k, static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
    }
    return out;
}

// Equal values under different keys are all kept, and their order is unspecified.
std::vector<std::uint32_t> map_values_u32(const std::unordered_map<std::int64_t, std::uint32_t>& map) {
    std::vector<std::uint32_t> out;
    out.reserve(map.size());
    for (const auto& [k, v] : map) {
        out.push_back(v);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

std::vector<U32Triple> parse_u32_triples(const value* v) {
    std::vector<U32Triple> out;
    const auto* arr = as_array(v);
    if (arr == nullptr) {
        return out;
    }
    for (const auto& row : *arr) {
        const auto* r = row.if_array();
        // A row needs exactly three elements, so the indexing below stays in bounds.
        if (r == nullptr || r->size() != 3) {
            continue;
        }
        const auto a = detail::as_i64((*r)[0]);
        const auto b = detail::as_i64((*r)[1]);
        const auto c = detail::as_i64((*r)[2]);
        // One element that is not a signed 64-bit integer drops the whole row. Accepted numbers
        // are cut to 32 bits, negative ones wrapping.
        if (a && b && c) {
            out.push_back({static_cast<std::uint32_t>(*a), static_cast<std::uint32_t>(*b),
                           static_cast<std::uint32_t>(*c)});
        }
    }
    return out;
}

std::unordered_map<std::string, LockHintPlacement> parse_lock_hint_placements(const value* v) {
    std::unordered_map<std::string, LockHintPlacement> out;
    const auto* obj = as_object(v);
    if (obj == nullptr) {
        return out;
    }
    for (const auto* kv : detail::sorted_members(*obj)) {
        const auto* player = detail::member(kv->value(), "player");
        const auto* location = detail::member(kv->value(), "location");
        if (player == nullptr || location == nullptr) {
            continue;
        }
        const auto p = detail::as_unsigned(*player);
        const auto l = detail::as_i64(*location);
        // Player and location both start at 1, and the player must fit 32 bits before it is
        // narrowed. An entry failing any of this is left out, so its key is absent from the
        // result.
        if (p && *p >= 1 && *p <= std::numeric_limits<std::uint32_t>::max() && l && *l >= 1) {
            out[std::string(kv->key())] = {*l, static_cast<std::uint32_t>(*p)};
        }
    }
    return out;
}

RegionTables read_region_tables(const value& slot) {
    RegionTables out;
    const auto* root = slot.if_object();
    const auto* regions_value = root ? root->if_contains("locationRegions") : nullptr;
    const auto* regions = regions_value ? regions_value->if_object() : nullptr;
    if (regions == nullptr) return out;
    const auto* keys_value = root->if_contains("regionCoarseKeys");
    const auto* keys = keys_value ? keys_value->if_object() : nullptr;
    for (const auto& kv : *regions) {
        const std::string region(kv.key());
        const auto* key = keys ? keys->if_contains(kv.key()) : nullptr;
        // A region without a string in "regionCoarseKeys" stands for itself. This is set before
        // the id list is looked at, so a region whose value is not an array still gets a coarse
        // key.
        out.coarse_keys[region] = key && key->is_string() ? std::string(key->get_string()) : region;
        if (const auto* ids = kv.value().if_array()) {
            for (const auto& id : *ids) {
                // Negative ids are skipped. When two regions list the same id, the one later in
                // the document keeps it, because the walk follows document order.
                if (const auto n = ks_logic::detail::as_i64(id); n && *n >= 0) out.location_regions[*n] = region;
            }
        }
    }
    return out;
}

// Gives the coarse key of the region that holds all the goal locations. One location without a
// region, or two in different regions, gives nothing, as do an empty goal list and empty tables.
std::optional<std::string> goal_region_lock(const RegionTables& regions, std::span<const std::int64_t> goal_locations) {
    if (goal_locations.empty() || regions.location_regions.empty()) {
        return std::nullopt;
    }
    const std::string* common = nullptr;
    for (const auto location : goal_locations) {
        const auto it = regions.location_regions.find(location);
        if (it == regions.location_regions.end() || it->second.empty()) {
            return std::nullopt;
        }
        if (common == nullptr) {
            // Points into `regions`, which is not changed here, so the name need not be copied.
            common = &it->second;
        } else if (*common != it->second) {
            return std::nullopt;
        }
    }
    const auto key = regions.coarse_keys.find(*common);
    if (key == regions.coarse_keys.end()) {
        return std::nullopt;
    }
    return key->second;
}

// A location is done when either set holds it. An empty list has nothing outstanding and gives
// false.
bool region_has_outstanding(std::span<const std::int64_t> locations, const LocationSet& done1, const LocationSet& done2) {
    for (const auto location : locations) {
        if (!done1.contains(location) && !done2.contains(location)) {
            return true;
        }
    }
    return false;
}

// Names the regions where at least one counted location is in neither done set. Locations without
// a region are ignored, and `left_out` takes one further region out of the result when it is set.
std::vector<std::string> outstanding_regions(const LocationSet& counted,
                                             const std::unordered_map<std::int64_t, std::string>& location_regions,
                                             const std::optional<std::string>& left_out, const LocationSet& done1,
                                             const LocationSet& done2) {
    // The hub region is never counted as outstanding.
    constexpr std::string_view kHub = "Hearthall Hold";
    std::unordered_map<std::string, std::vector<std::int64_t>> grouped;
    for (const auto location : counted) {
        const auto it = location_regions.find(location);
        if (it == location_regions.end() || it->second == kHub || (left_out && it->second == *left_out)) {
            continue;
        }
        grouped[it->second].push_back(location);
    }
    std::vector<std::string> out;
    for (const auto& [region, locations] : grouped) {
        if (region_has_outstanding(locations, done1, done2)) {
            out.push_back(region);
        }
    }
    // The hash map yields regions in no fixed order; sorting makes the result the same for the
    // same input.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace ks_logic::slot_data
