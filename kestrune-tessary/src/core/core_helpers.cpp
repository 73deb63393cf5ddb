/*
 * Answers questions about locations, event flags, text and key items for other code of the core.
 * The location helpers read the connected client's checked table through one three-way lookup, and
 * each decides for itself what a missing connection or an unknown location means, so their results
 * differ there. Two flag readers share one range walk over the live event flags. Lower-casing
 * decodes UTF-8, maps each code point and encodes it again. The key item planner tries its sources
 * in a fixed order and returns at the first that matches.
 */
#include "kestrune_tessary/core/core_helpers.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <locale>

#include "kestrune_tessary/core/tick_context.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "tessary_rs/client/client.hpp"

namespace kestrune_tessary::core {

namespace {

// The client's mark of a location: true checked, false unchecked; nothing when it does not know it.
std::optional<bool> checked_mark(const tessary_rs::client::Client& client, std::int64_t location) {
    auto it = client.location_checked.find(location);
    if (it == client.location_checked.end()) return std::nullopt;
    return it->second;
}

// Walks the half-open range [first, end) and reads flag `base + i` for each index. `keep` gets the
// bare index and the flag's state, while the result holds full flag numbers: index 2 with base 100
// yields 102. An empty or reversed range gives an empty list.
template <class Keep>
std::vector<std::uint32_t> marker_flags(std::uint32_t first, std::uint32_t end, std::uint32_t base, Keep keep) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = first; i < end; ++i) {
        if (keep(i, event_flags::get_flag(base + i))) out.push_back(base + i);
    }
    return out;
}

// The locale's case mapping; the classic locale (ASCII only) where C.UTF-8 is not installed.
const std::ctype<wchar_t>& wide_ctype() {
    // Built once, on the first call. The facet reference handed out stays valid because this
    // static keeps its locale alive.
    static const std::locale locale = [] {
        try {
            return std::locale("C.UTF-8");
        } catch (const std::runtime_error&) {
            return std::locale::classic();
        }
    }();
    return std::use_facet<std::ctype<wchar_t>>(locale);
}

// The code point of the well-formed sequence at the start of `s` and its length; 0 length when
// the bytes there are no valid UTF-8 (stray continuation, overlong, surrogate, past U+10FFFF).
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s) {
    // Bytes are read as unsigned; with a signed char, any byte from 0x80 up would be negative and
    // pass the ASCII test below. `s` must not be empty, since byte 0 is read at once.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = b(0);
    if (lead < 0x80) return {lead, 1};
    std::size_t len;
    char32_t cp;
    char32_t min;
    if ((lead & 0xE0) == 0xC0) {
        len = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return {0, 0};
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (s.size() < len) return {0, 0};
    for (std::size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80) return {0, 0};
        // Each continuation byte adds six bits. For E2 82 AC the lead leaves 0x2, then 0x82, then
        // 0x20AC, the euro sign.
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    // `min` is the smallest value that needs this length, which catches overlong forms: C0 80
    // decodes to 0, below 0x80, and is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, len};
}

// Appends without checking, so the caller must pass an encodable code point. U+00E9 becomes C3 A9:
// 0xC0 | 3, then 0x80 | 0x29.
void encode_utf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// Lower-cases one code point at a time, so the result can differ in byte length from the input.
std::string lower_case(std::string_view text) {
    const auto& ctype = wide_ctype();
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto [cp, len] = decode_utf8(text);
        // A byte that starts no valid sequence is copied as it stands, and decoding resumes at the
        // very next byte. Damaged text thus loses nothing and the loop still advances.
        if (len == 0) {
            out += text.front();
            text.remove_prefix(1);
            continue;
        }
        text.remove_prefix(len);
        if (cp < 0x80) {
            out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
            continue;
        }
        const auto lowered = static_cast<char32_t>(ctype.tolower(static_cast<wchar_t>(cp)));
        // A mapping result that UTF-8 cannot hold is dropped in favour of the original code point,
        // which the decoder has already validated.
        const bool valid = lowered <= 0x10FFFF && !(lowered >= 0xD800 && lowered <= 0xDFFF);
        encode_utf8(valid ? lowered : cp, out);
    }
    return out;
}

// Without a connection every id counts as unchecked and the list comes back whole. Order and
// duplicates are kept.
std::vector<std::int64_t> unchecked_locations(const std::vector<std::int64_t>& ids, const TickContext& ctx) {
    const auto* client = connected_client(ctx);
    if (client == nullptr) return ids;
    std::vector<std::int64_t> out;
    for (auto id : ids) {
        // An id the client does not know compares unequal to true, so it stays in the list along
        // with those marked false.
        if (checked_mark(*client, id) != std::optional<bool>(true)) out.push_back(id);
    }
    return out;
}

// `marks` runs parallel to the rows by index, and a row past its end counts as unmarked. With a
// connection the client must know the location and hold it as unchecked; an unknown one is dropped
// here, unlike in `unchecked_locations`.
bool keep_row_filter(std::size_t index, const LocationRow& row, const std::vector<bool>& marks,
                     const TickContext& ctx) {
    if (index >= marks.size() || !marks[index]) return false;
    const auto* client = connected_client(ctx);
    if (client == nullptr) return true;
    return checked_mark(*client, row.location) == std::optional<bool>(false);
}

std::vector<std::int64_t> unchecked_marked_locations(const std::vector<LocationRow>& rows,
                                                     const std::vector<bool>& marks, const TickContext& ctx) {
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (keep_row_filter(i, rows[i], marks, ctx)) out.push_back(rows[i].location);
    }
    return out;
}

std::vector<std::uint32_t> markerprobe_set_flags(std::uint32_t first, std::uint32_t end, std::uint32_t base) {
    return marker_flags(first, end, base, [](std::uint32_t, bool set) { return set; });
}

// Expects a flag to be set exactly when its index, not its flag number, divides by 3. Over indices
// 0 to 3 with only 0 and 1 set, it returns base + 1 (set, should be clear) and base + 3 (clear,
// should be set).
std::vector<std::uint32_t> markerprobe_mismatches(std::uint32_t first, std::uint32_t end, std::uint32_t base) {
    return marker_flags(first, end, base, [](std::uint32_t i, bool set) { return set != (i % 3 == 0); });
}

std::vector<std::pair<std::int64_t, std::uint32_t>> flag_poll_entries(
    const std::unordered_map<std::int64_t, std::uint32_t>& table) {
    return {table.begin(), table.end()};
}

// Without a connection nothing counts as checked, so the set is empty. Repeated ids collapse into
// one.
std::unordered_set<std::int64_t> checked_among(std::vector<std::int64_t> ids, const TickContext& ctx) {
    std::unordered_set<std::int64_t> out;
    const auto* client = connected_client(ctx);
    if (client == nullptr) return out;
    for (auto id : ids) {
        if (checked_mark(*client, id) == std::optional<bool>(true)) out.insert(id);
    }
    return out;
}

// Adds to `start` the ids that are in both sets and checked. With start 5, sets {1, 2, 3} and {2,
// 3}, and only 2 checked, the result is 6.
std::uint64_t count_checked_among(const std::unordered_set<std::int64_t>& a, const std::unordered_set<std::int64_t>& b,
                                  std::uint64_t start, const TickContext& ctx) {
    const auto* client = connected_client(ctx);
    if (client == nullptr) return start;
    // Both choices use the same comparison, so sets of equal size still give two different
    // references. Walking the smaller set keeps the number of lookups low.
    const auto& smaller = a.size() <= b.size() ? a : b;
    const auto& larger = a.size() <= b.size() ? b : a;
    for (auto id : smaller) {
        if (larger.contains(id) && checked_mark(*client, id) == std::optional<bool>(true)) ++start;
    }
    return start;
}

// Appends to `out` without clearing it, in table order; two checked locations that share a flag
// add it twice.
void flags_of_checked(std::span<const std::pair<std::int64_t, std::uint32_t>> table,
                      const std::unordered_set<std::int64_t>& among, std::vector<std::uint32_t>& out,
                      const TickContext& ctx) {
    const auto* client = connected_client(ctx);
    if (client == nullptr) return;
    for (const auto& [location, flag] : table) {
        if (among.contains(location) && checked_mark(*client, location) == std::optional<bool>(true)) out.push_back(flag);
    }
}

namespace {

// Takes the marks from the given table rather than from the client. An id without an entry is left
// out, a name already held for an id is overwritten, and other entries in `out` remain.
void collect_marked(const std::unordered_map<std::int64_t, bool>& table, const tessary_rs::data::game::GameIndex& game,
                    bool checked, LocationEntries& out) {
    for (const auto& [id, mark] : table) {
        if (mark != checked) continue;
        if (auto entry = tessary_rs::data::game::location_name_or_placeholder(game, id)) {
            out.insert_or_assign(id, entry->name.str());
        }
    }
}

}  // namespace

void collect_checked_ids(const std::unordered_map<std::int64_t, bool>& table,
                         const tessary_rs::data::game::GameIndex& game, LocationEntries& out) {
    collect_marked(table, game, true, out);
}

void collect_missing_ids(const std::unordered_map<std::int64_t, bool>& table,
                         const tessary_rs::data::game::GameIndex& game, LocationEntries& out) {
    collect_marked(table, game, false, out);
}

std::string_view warp_unavailable_text() { return "; warp unavailable (BonfireWarpParam not ready/no row)"; }

bool name_set_contains(const keyitems::ReceivedNameSet& names, std::string_view name) {
    return names.find(name) != names.end();
}

// Hands out the one process-wide instance by mutable reference, so functions assigned through it
// serve every later plan. Until then no name has flags and none is a honeblade.
KeyItemLookups& key_item_lookups() {
    static KeyItemLookups lookups{
        .key_item_flag_ids = [](std::string_view) { return std::vector<std::uint32_t>{}; },
        .is_honeblade = [](std::string_view) { return false; },
    };
    return lookups;
}

// Order decides when several sources know the item: records by name, region locks by name, the id
// list by key, honeblades by name, then the item map by key. `byte` reaches the plan only for
// plain goods.
KeyItemPlan split_honeblade_checks(const SeedTables& seed, std::string_view name, std::int64_t key,
                                   std::uint8_t byte) {
    const KeyItemTables& tables = seed.key_item_tables;
    const std::string name_text(name);
    KeyItemPlan plan;

    if (auto it = tables.name_records.find(name_text); it != tables.name_records.end()) {
        plan.kind = KeyItemPlan::kRecords;
        plan.host_item = kRecordsGoods;
        plan.ids = it->second;
        return plan;
    }
    // The name-to-flag table is the region configuration's, read as it stands (a baked lock armed
    // later adds to it): a lock opens its region's flag, then the flags revealed with it. There is
    // none before the slot data is applied.
    if (seed.seed_config) {
        const auto& regions = seed.seed_config->region_locks;
        if (auto it = regions.region_open_flags.find(name_text); it != regions.region_open_flags.end()) {
            plan.kind = KeyItemPlan::kFlags;
            plan.flags.push_back(it->second);
            if (auto more = regions.lock_reveal_flags.find(name_text); more != regions.lock_reveal_flags.end()) {
                plan.flags.insert(plan.flags.end(), more->second.begin(), more->second.end());
            }
            return plan;
        }
    }
    if (auto it = tables.key_list.find(key); it != tables.key_list.end()) {
        plan.kind = KeyItemPlan::kIdList;
        plan.ids = it->second;
        return plan;
    }
    const auto& lookups = key_item_lookups();
    // Fetched before the honeblade test because both that branch and the item map branch use them.
    // Flags alone select no plan: without either match they are discarded.
    std::vector<std::uint32_t> key_flags;
    if (lookups.key_item_flag_ids) key_flags = lookups.key_item_flag_ids(name);
    if (lookups.is_honeblade && lookups.is_honeblade(name)) {
        plan.kind = KeyItemPlan::kHoneblade;
        plan.flags = std::move(key_flags);
        return plan;
    }
    if (seed.item_map) {
        if (auto it = seed.item_map->find(key); it != seed.item_map->end()) {
            plan.host_item = it->second;
            if (!key_flags.empty()) {
                plan.kind = KeyItemPlan::kUniqueGoods;
                plan.flags = std::move(key_flags);
            } else {
                // The seed's copies per grant: 1 when it names none, or none that is whole.
                plan.kind = KeyItemPlan::kGoods;
                plan.count = 1;
                if (auto count = seed.item_counts.find(key); count != seed.item_counts.end() && count->second >= 1) {
                    // Capped to the largest signed 32-bit value before narrowing, so a count of
                    // 3,000,000,000 becomes 2,147,483,647 instead of wrapping.
                    plan.count = static_cast<std::uint32_t>(std::min<std::int64_t>(count->second, 0x7FFFFFFF));
                }
                plan.byte = byte;
            }
            return plan;
        }
    }
    // No source matched, so the plan leaves with its default values.
    return plan;
}

}  // namespace kestrune_tessary::core
