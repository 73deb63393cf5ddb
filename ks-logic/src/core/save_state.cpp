/*
 * Converts the save state to and from its JSON text. Reading is lenient: text that does not parse
 * gives a default state, while in a parsed document a member of the wrong type falls back on its
 * own. Writing emits keys in byte order and leaves out some members that hold nothing, which the
 * reader then takes as defaults. The receive cursors have to be read before the trap cursor, since
 * an absent trap cursor is derived from them.
 */
#include "ks_logic/core/save_state.hpp"

#include "core/json_numbers.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace ks_logic::save_state {

namespace json = boost::json;
using detail::as_i64;
using detail::as_non_negative;

namespace {

// Keeps the low 32 bits by going through unsigned types, so 4294967297 becomes 1 and 2147483648
// becomes -2147483648 instead of being rejected.
std::int32_t low_i32(std::int64_t n) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(n)));
}

// Returns pointers into the object, so it must outlive the result and stay unmodified while the
// result is in use.
std::vector<const json::key_value_pair*> sorted_members(const json::object& object) {
    std::vector<const json::key_value_pair*> members;
    members.reserve(object.size());
    for (const auto& member : object) {
        members.push_back(&member);
    }
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
    return members;
}

// A save-slot key: an optional sign, then one or more decimal digits, within the signed 32-bit
// range. No spaces, no other characters.
std::optional<std::int32_t> parse_slot_key(std::string_view key) {
    bool negative = false;
    if (!key.empty() && (key.front() == '+' || key.front() == '-')) {
        negative = key.front() == '-';
        key.remove_prefix(1);
    }
    // Catches both an empty key and a lone sign.
    if (key.empty()) {
        return std::nullopt;
    }
    std::int64_t magnitude = 0;
    for (const char c : key) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + (c - '0');
        // One past the positive limit is let through here because -2147483648 is a valid slot.
        // Testing after each digit also stops a long key before the 64-bit magnitude can overflow.
        if (magnitude > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) {
            return std::nullopt;
        }
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    // Only an unsigned or plus-signed 2147483648 can still fail at this point.
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

// Reads one cursor entry. The index and play time are required and a bad one drops the whole
// entry, whereas the two optional fields fall back without costing the entry.
std::optional<ReceiveCursor> read_cursor(const json::value& value) {
    const auto* fields = value.if_object();
    if (fields == nullptr) {
        return std::nullopt;
    }
    const auto* index = fields->if_contains("index");
    const auto* play_time = fields->if_contains("play_time_ms");
    if (index == nullptr || play_time == nullptr || !detail::is_integer(*index)) {
        return std::nullopt;
    }
    const auto index_value = as_i64(*index);  // above the signed range: the entry is dropped
    const auto play_time_value = as_non_negative(*play_time);
    if (!index_value || !play_time_value) {
        return std::nullopt;
    }
    // A negative index is pulled up to 0 rather than dropping the entry.
    ReceiveCursor cursor{std::max<std::int64_t>(*index_value, 0), static_cast<std::uint32_t>(*play_time_value)};
    if (const auto* reached = fields->if_contains("reached"); reached != nullptr && detail::is_integer(*reached)) {
        const std::int64_t furthest = as_i64(*reached).value_or(0);
        // Kept only when it lies beyond the index, the same condition under which cursor_object
        // writes it.
        if (furthest > cursor.index) cursor.reached = furthest;
    }
    if (const auto* left = fields->if_contains("goods_left"); left != nullptr && detail::is_integer(*left)) {
        cursor.goods_left = std::max<std::int64_t>(as_i64(*left).value_or(0), 0);
    }
    return cursor;
}

std::map<std::int32_t, ReceiveCursor> read_cursors(const json::value* member) {
    std::map<std::int32_t, ReceiveCursor> cursors;
    if (member == nullptr || !member->is_object()) {
        return cursors;
    }
    // Byte order of the key texts, so that of several texts naming one slot ("7", "+7", "07")
    // the one sorting last is the one that stays.
    for (const auto* entry : sorted_members(member->get_object())) {
        const auto slot = parse_slot_key(entry->key());
        if (!slot) {
            continue;
        }
        // An entry that cannot be read does not displace an earlier one for the same slot: if "07"
        // is good and "7" is broken, the cursor from "07" stays.
        if (const auto cursor = read_cursor(entry->value())) {
            cursors.insert_or_assign(*slot, *cursor);
        }
    }
    return cursors;
}

// Shared by both bingo members. A missing member and one the reader refuses both end as an empty
// map, so the caller cannot tell them apart.
template <typename Map, typename Reader>
Map read_bingo(const json::value* member, Reader reader) {
    if (member == nullptr) {
        return {};
    }
    auto read = reader(*member);  // a copy: the reader consumes its value
    return read ? std::move(*read) : Map{};
}

// Counterpart of read_cursor. The optional fields are written only when they say something, and
// the names go in by ascending byte order like those of the root.
json::object cursor_object(const ReceiveCursor& cursor) {
    json::object fields;
    fields.reserve(4);
    if (cursor.goods_left > 0) fields.emplace("goods_left", cursor.goods_left);
    fields.emplace("index", cursor.index);
    fields.emplace("play_time_ms", cursor.play_time_ms);
    if (cursor.reached > cursor.index) fields.emplace("reached", cursor.reached);
    return fields;
}

// Every member is read on its own, so one bad member leaves the others intact.
SaveState from_value(const json::value& document) {
    // Stands in for a document that is not an object, so each lookup below misses and the usual
    // fallbacks apply. It is static because root refers to it.
    static const json::object empty;
    const json::object& root = document.is_object() ? document.get_object() : empty;

    SaveState state;

    if (const auto* member = root.if_contains("notify_granted"); member != nullptr && member->is_array()) {
        for (const auto& element : member->get_array()) {
            if (const auto n = as_i64(element)) {
                // Integers beyond 32 bits are wrapped, not skipped; elements that are not integers
                // are passed over.
                state.notify_granted.insert(low_i32(*n));
            }
        }
    }

    if (const auto* member = root.if_contains("flag_poll_baseline"); member != nullptr && member->is_array()) {
        for (const auto& element : member->get_array()) {
            if (const auto n = as_non_negative(element)) {
                state.flag_poll_baseline.insert(static_cast<std::uint32_t>(*n));
            }
        }
    }

    if (const auto* member = root.if_contains("flag_poll_baseline_taken"); member != nullptr && member->is_bool()) {
        state.flag_poll_baseline_taken = member->get_bool();
    }

    if (const auto* member = root.if_contains("progressive_counter"); member != nullptr && member->is_object()) {
        for (const auto& entry : member->get_object()) {
            if (const auto n = as_i64(entry.value())) {
                state.progressive_counter[std::string(entry.key())] = low_i32(*n);
            }
        }
    }

    // Has to come before the trap cursor below, whose fallback looks through these entries.
    state.received_cursors = read_cursors(root.if_contains("received_cursors"));

    // Read ahead of its own assignment because the trap fallback needs it as well.
    std::optional<std::int64_t> legacy_index;
    if (const auto* member = root.if_contains("last_received_index")) {
        legacy_index = as_i64(*member);
    }

    std::optional<std::int64_t> traps;
    if (const auto* member = root.if_contains("traps_received_through")) {
        traps = as_i64(*member);
    }
    if (!traps) {
        // Files from before the trap cursor existed: traps below any recorded receive cursor
        // were already handled, so they must not fire again.
        std::int64_t migrated = legacy_index.value_or(0);
        // The highest position wins: a last_received_index of 12 with slot cursors at 9 and 15
        // gives 15.
        for (const auto& [slot, cursor] : state.received_cursors) {
            migrated = std::max(migrated, cursor.index);
        }
        traps = migrated;
    }
    // A stored negative value becomes 0. It does not trigger the fallback above, which runs only
    // when no integer could be read.
    state.traps_received_through = std::max<std::int64_t>(*traps, 0);

    state.bingo_acquired =
        read_bingo<bingo::AcquiredMap>(root.if_contains("bingo_acquired"), bingo::acquisitions_map_from_value);
    state.bingo_earned = read_bingo<bingo::EarnedMap>(root.if_contains("bingo_earned"), bingo::earned_map_from_value);

    // Not clamped, so a negative value in the file is carried over as it is.
    state.last_received_index = legacy_index.value_or(0);

    if (const auto* member = root.if_contains("starting_left_slots_normalized"); member != nullptr && member->is_bool()) {
        state.starting_left_slots_normalized = member->get_bool();
    }
    if (const auto* member = root.if_contains("starting_left_slots_pending"); member != nullptr && member->is_bool()) {
        state.starting_left_slots_pending = member->get_bool();
    }

    if (const auto* member = root.if_contains("progressive_high_index")) {
        // A member that is present but not a readable integer gives -1, while an absent one leaves
        // the default of the state.
        state.progressive_high_index = as_i64(*member).value_or(-1);
    }

    // Entries whose slot or count is not a whole number in range are left out.
    if (const auto* member = root.if_contains("withheld_runes"); member != nullptr && member->is_object()) {
        for (const auto& entry : member->as_object()) {
            const auto slot = parse_slot_key(entry.key());
            const auto runes = as_i64(entry.value());
            if (!slot || !runes || *runes < 0 || *runes > 0xFFFFFFFFll) continue;
            // The first entry for a slot wins here, in file order, unlike the receive cursors
            // where the last in key order does.
            state.withheld_runes.emplace(*slot, static_cast<std::uint32_t>(*runes));
        }
    }

    return state;
}

}  // namespace

// Any parse error, including nesting beyond the limit, discards the whole text and yields a
// default state. Nothing is reported to the caller, so a result of defaults can mean either an
// empty document or a broken one.
SaveState from_json(std::string_view text) {
    // As deep as the client's own reader of the file's text goes: what it takes for JSON is read.
    json::parse_options options;
    options.max_depth = 128;
    json::error_code ec;
    json::value document = json::parse(text, ec, json::storage_ptr(), options);
    if (ec) return SaveState{};
    return from_value(document);
}

// Writes the state so that from_json can read it back. The explicit ordering matters because the
// serializer does not sort: a new member has to be inserted at its place in byte order.
std::string to_json(const SaveState& state) {
    json::object root;
    // Eleven members are written unconditionally. The baseline flag and the withheld runes are
    // extra when present, and the object grows for them.
    root.reserve(11);
    // Inserted in ascending byte order of the keys; the text keeps insertion order.
    root.emplace("bingo_acquired", bingo::acquisitions_map_to_value(state.bingo_acquired));
    root.emplace("bingo_earned", bingo::earned_map_to_value(state.bingo_earned));

    json::array baseline;
    baseline.reserve(state.flag_poll_baseline.size());
    for (const auto flag : state.flag_poll_baseline) {
        baseline.emplace_back(flag);
    }
    root.emplace("flag_poll_baseline", std::move(baseline));
    // Written only when true; on reading, a missing member leaves the default.
    if (state.flag_poll_baseline_taken) root.emplace("flag_poll_baseline_taken", true);

    root.emplace("last_received_index", state.last_received_index);

    json::array notify;
    notify.reserve(state.notify_granted.size());
    for (const auto n : state.notify_granted) {
        notify.emplace_back(n);
    }
    root.emplace("notify_granted", std::move(notify));

    json::object counters;
    counters.reserve(state.progressive_counter.size());
    for (const auto& [name, count] : state.progressive_counter) {
        counters.emplace(name, count);
    }
    root.emplace("progressive_counter", std::move(counters));

    root.emplace("progressive_high_index", state.progressive_high_index);

    // Slot keys sort as text ("10" before "2"), not as numbers.
    std::vector<std::pair<std::string, const ReceiveCursor*>> slots;
    slots.reserve(state.received_cursors.size());
    for (const auto& [slot, cursor] : state.received_cursors) {
        // Stores the address of the cursor inside the state, which is not modified here, so the
        // pointers hold until the objects are built.
        slots.emplace_back(std::to_string(slot), &cursor);
    }
    std::sort(slots.begin(), slots.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::object cursors;
    cursors.reserve(slots.size());
    for (const auto& [key, cursor] : slots) {
        cursors.emplace(key, cursor_object(*cursor));
    }
    root.emplace("received_cursors", std::move(cursors));

    root.emplace("starting_left_slots_normalized", state.starting_left_slots_normalized);
    root.emplace("starting_left_slots_pending", state.starting_left_slots_pending);
    root.emplace("traps_received_through", state.traps_received_through);

    if (!state.withheld_runes.empty()) {
        std::vector<std::pair<std::string, std::uint32_t>> withheld;
        withheld.reserve(state.withheld_runes.size());
        for (const auto& [slot, runes] : state.withheld_runes) withheld.emplace_back(std::to_string(slot), runes);
        // Orders by key text as for the cursors. The keys are distinct, so the rune counts never
        // decide the order.
        std::sort(withheld.begin(), withheld.end());
        json::object runes;
        runes.reserve(withheld.size());
        for (const auto& [key, value] : withheld) runes.emplace(key, value);
        root.emplace("withheld_runes", std::move(runes));
    }

    return json::serialize(root);
}

}  // namespace ks_logic::save_state
