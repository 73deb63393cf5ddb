/*
 * Converts item ledgers and sets of earned ids between JSON and maps, and updates the ledgers as
 * items arrive. Reading stops at the first bad value and hands back its ReadFailure, so a caller
 * gets a whole map or none. A ledger needs ensure_initialized first: it stores the counts held at
 * the start, and the recording functions do nothing before that. From then on native credit is
 * measured against that baseline, remote credit grows with deliveries, and acquired_count takes
 * the larger of the two. Recording and lookup reduce item ids with base_id.
 */
#include "ks_logic/bingo/acquisitions.hpp"

#include "bingo/json_reading.hpp"
#include "ks_logic/bingo/board.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <string_view>
#include <vector>

namespace ks_logic::bingo {

namespace json = boost::json;
using detail::invalid_type;
using detail::Read;
using detail::read_bool;
using detail::read_i64;
using detail::read_u32;
using detail::sorted_members;

std::string to_string(const ReadFailure& failure) {
    return failure.text;
}

namespace {

// True when the whole text is one JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number_text(std::string_view s) {
    std::size_t i = 0;
    // The bounds check makes the end of the text count as "no digit". The cast is needed because
    // std::isdigit is undefined for negative char values.
    const auto digit = [&](std::size_t at) { return at < s.size() && std::isdigit(static_cast<unsigned char>(s[at])); };
    if (i < s.size() && s[i] == '-') {
        ++i;
    }
    if (!digit(i)) {
        return false;
    }
    // A leading zero stands alone: for "01" the cursor stops at 1 of 2 characters and the last
    // comparison fails.
    if (s[i] == '0') {
        ++i;
    } else {
        while (digit(i)) {
            ++i;
        }
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digit(i)) {
            return false;
        }
        while (digit(i)) {
            ++i;
        }
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            ++i;
        }
        if (!digit(i)) {
            return false;
        }
        while (digit(i)) {
            ++i;
        }
    }
    // Anything left over refuses the text. "12 " fails here, although the JSON parser would accept
    // the trailing space.
    return i == s.size();
}

// JSON object keys are strings, so the number has to be parsed out of the text. After that
// read_u32 judges it just as it judges a count.
Read<std::uint32_t> read_item_key(std::string_view key) {
    if (!is_json_number_text(key)) {
        return std::unexpected(ReadFailure{"invalid value: expected key to be a number in quotes"});
    }
    json::error_code ec;
    const json::value number = json::parse(key, ec);
    if (ec) {
        return std::unexpected(ReadFailure{"invalid value: expected key to be a number in quotes"});
    }
    return read_u32(number);
}

Read<CountMap> read_count_map(const json::value& v) {
    if (!v.is_object()) {
        return invalid_type(v, "a map");
    }
    CountMap counts;
    for (const auto* member : sorted_members(v.get_object())) {
        auto item = read_item_key(member->key());
        if (!item) {
            return std::unexpected(item.error());
        }
        auto count = read_u32(member->value());
        if (!count) {
            return std::unexpected(count.error());
        }
        // Assignment, not insertion: should two keys read as the same number, the one visited
        // later wins.
        counts[*item] = *count;
    }
    return counts;
}

Read<std::set<std::int64_t>> read_id_set(const json::value& v) {
    if (!v.is_array()) {
        return invalid_type(v, "a sequence");
    }
    std::set<std::int64_t> ids;
    for (const auto& element : v.get_array()) {
        auto id = read_i64(element);
        if (!id) {
            return std::unexpected(id.error());
        }
        // Repeated ids collapse into one without a failure.
        ids.insert(*id);
    }
    return ids;
}

// Field order of the array form, which is also the declared order.
constexpr std::array<std::string_view, 5> kAcquisitionFields = {"initial", "native", "remote", "receipts",
                                                                "initialized"};

// `field` is a position in kAcquisitionFields, so the cases must stay in step with that array.
// Both callers pass an index below its size, which leaves only 4, "initialized", for the default
// case.
std::expected<void, ReadFailure> read_acquisition_field(std::size_t field, const json::value& v, Acquisitions& out) {
    switch (field) {
    case 0:
    case 1:
    case 2: {
        auto counts = read_count_map(v);
        if (!counts) {
            return std::unexpected(counts.error());
        }
        (field == 0 ? out.initial : field == 1 ? out.native : out.remote) = std::move(*counts);
        return {};
    }
    case 3: {
        auto receipts = read_id_set(v);
        if (!receipts) {
            return std::unexpected(receipts.error());
        }
        out.receipts = std::move(*receipts);
        return {};
    }
    default: {
        auto initialized = read_bool(v);
        if (!initialized) {
            return std::unexpected(initialized.error());
        }
        out.initialized = *initialized;
        return {};
    }
    }
}

// Accepts a map form, matched by name, and an array form, matched by position. Fields that are
// absent, or beyond the end of a short array, keep the defaults of Acquisitions.
Read<Acquisitions> read_acquisitions(const json::value& v) {
    Acquisitions out;
    if (v.is_object()) {
        // Unknown members (a version number, say) are skipped: they vanish on the next write.
        for (const auto* member : sorted_members(v.get_object())) {
            const auto found = std::find(kAcquisitionFields.begin(), kAcquisitionFields.end(),
                                         std::string_view(member->key()));
            if (found == kAcquisitionFields.end()) {
                continue;
            }
            auto read = read_acquisition_field(static_cast<std::size_t>(found - kAcquisitionFields.begin()),
                                               member->value(), out);
            if (!read) {
                return std::unexpected(read.error());
            }
        }
        return out;
    }
    if (v.is_array()) {
        const auto& elements = v.get_array();
        const std::size_t fields = std::min(elements.size(), kAcquisitionFields.size());
        for (std::size_t i = 0; i < fields; ++i) {
            auto read = read_acquisition_field(i, elements[i], out);
            if (!read) {
                return std::unexpected(read.error());
            }
        }
        // Checked after the first five elements are read, so a bad element among them is reported
        // before the length. Six good ones give "invalid length 6".
        if (elements.size() > kAcquisitionFields.size()) {
            return std::unexpected(
                ReadFailure{fmt::format("invalid length {}, expected fewer elements in array", elements.size())});
        }
        return out;
    }
    return invalid_type(v, "struct Acquisitions");
}

// Builds an object whose members stand in ascending byte order of their keys.
json::object ordered_object(std::vector<std::pair<std::string, json::value>> members) {
    // Byte order differs from numeric order: items 9 and 10 are written as "10", then "9". The
    // object keeps insertion order, so sorting first fixes the written order.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::object object;
    object.reserve(members.size());
    for (auto& [key, value] : members) {
        object.emplace(key, std::move(value));
    }
    return object;
}

json::value count_map_to_value(const CountMap& counts) {
    std::vector<std::pair<std::string, json::value>> members;
    members.reserve(counts.size());
    for (const auto& [item, count] : counts) {
        members.emplace_back(std::to_string(item), json::value(count));
    }
    return ordered_object(std::move(members));
}

json::value id_set_to_value(const std::set<std::int64_t>& ids) {
    json::array array;
    array.reserve(ids.size());
    // The set iterates in ascending order, so equal sets give equal arrays.
    for (const auto id : ids) {
        array.emplace_back(id);
    }
    return array;
}

}  // namespace

json::value earned_map_to_value(const EarnedMap& earned) {
    json::object object;
    object.reserve(earned.size());
    for (const auto& [key, ids] : earned) {
        object.emplace(key, id_set_to_value(ids));
    }
    return object;
}

json::value acquisitions_map_to_value(const AcquiredMap& acquired) {
    json::object object;
    object.reserve(acquired.size());
    for (const auto& [key, record] : acquired) {
        // Members are added in byte order of their names, not in the order of kAcquisitionFields.
        // The reader finds them by name, so the difference does no harm in the map form.
        json::object fields;
        fields.reserve(kAcquisitionFields.size());
        fields.emplace("initial", count_map_to_value(record.initial));
        fields.emplace("initialized", record.initialized);
        fields.emplace("native", count_map_to_value(record.native));
        fields.emplace("receipts", id_set_to_value(record.receipts));
        fields.emplace("remote", count_map_to_value(record.remote));
        object.emplace(key, std::move(fields));
    }
    return object;
}

namespace {

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    // Unsigned addition wraps, and a wrapped sum is smaller than either operand: 4294967295 + 2
    // gives 1, which is below 4294967295, so the maximum is returned.
    const std::uint32_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint32_t>::max() : sum;
}

// Uses find rather than the subscript, so asking for an absent item gives 0 and adds no entry.
std::uint32_t count_of(const CountMap& counts, std::uint32_t key) {
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}

}  // namespace

// The baseline is taken once; later calls change nothing. `held` is stored as given while lookups
// use base_id, so its keys have to be base ids already.
void ensure_initialized(Acquisitions& ledger, const CountMap& held) {
    if (ledger.initialized) {
        return;
    }
    ledger.initial = held;
    ledger.initialized = true;
}

void record_native_acquisition(Acquisitions& ledger, std::uint32_t item, std::uint32_t held_now, bool count_mode) {
    if (!ledger.initialized) {
        return;
    }
    const std::uint32_t key = base_id(item);
    std::uint32_t credit = 0;
    // Count mode credits what is held above the baseline: baseline 3 and 5 held give 2, while 2
    // held give 0 instead of wrapping.
    if (count_mode) {
        const std::uint32_t baseline = count_of(ledger.initial, key);
        credit = held_now > baseline ? held_now - baseline : 0;
    } else {
        // Presence in the baseline decides here, not its count: an entry of 0 still blocks the
        // credit.
        credit = held_now > 0 && !ledger.initial.contains(key) ? 1 : 0;
    }
    auto& entry = ledger.native[key];  // present afterwards even without credit
    // Credit never falls when items are used up. With baseline 3, holding 5 gives 2, and a later 3
    // held gives 0 but leaves the entry at 2.
    entry = std::max(entry, credit);
}

void record_remote_acquisition(Acquisitions& ledger, std::int64_t index, std::uint32_t item, std::uint32_t before,
                               std::uint32_t after) {
    // Tested before the receipt is stored, so a delivery that raised nothing leaves its index free
    // to be counted later.
    if (after <= before || !ledger.initialized) {
        return;
    }
    // The index identifies the delivery: a second report of the same one is not added again.
    if (!ledger.receipts.insert(index).second) {
        return;
    }
    // A negative index raises the baseline instead of the remote count, so those items earn no
    // native credit. With an empty baseline, index -1 going from 1 to 3 sets it to 2, and 3 held
    // then credit 1 in count mode.
    auto& counts = index >= 0 ? ledger.remote : ledger.initial;
    auto& entry = counts[base_id(item)];
    entry = saturating_add(entry, after - before);
}

void record_unindexed_grant(Acquisitions& ledger, std::uint32_t item, std::uint32_t before, std::uint32_t after) {
    if (before >= after || !ledger.initialized) {
        return;
    }
    // Without an index repeats cannot be told apart, so the item is marked with 1 at most, and a
    // remote count already there stays as it is.
    ledger.remote.try_emplace(base_id(item), 1);
}

// Takes the maximum, not the sum: deliveries with an index of 0 or more leave the baseline alone,
// so the held count behind the native credit may include them. Native 3 and remote 2 give 3.
std::uint32_t acquired_count(const Acquisitions& ledger, std::uint32_t item) {
    const std::uint32_t key = base_id(item);
    return std::max(count_of(ledger.native, key), count_of(ledger.remote, key));
}

std::expected<EarnedMap, ReadFailure> earned_map_from_value(json::value value) {
    if (!value.is_object()) {
        return invalid_type(value, "a map");
    }
    EarnedMap earned;
    for (const auto* member : sorted_members(value.get_object())) {
        auto ids = read_id_set(member->value());
        if (!ids) {
            return std::unexpected(ids.error());
        }
        earned[std::string(member->key())] = std::move(*ids);
    }
    return earned;
}

// One bad record refuses the whole map, so no ledger is silently dropped and then missing from the
// next write.
std::expected<AcquiredMap, ReadFailure> acquisitions_map_from_value(json::value value) {
    if (!value.is_object()) {
        return invalid_type(value, "a map");
    }
    AcquiredMap acquired;
    for (const auto* member : sorted_members(value.get_object())) {
        auto record = read_acquisitions(member->value());
        if (!record) {
            return std::unexpected(record.error());
        }
        acquired[std::string(member->key())] = std::move(*record);
    }
    return acquired;
}

}  // namespace ks_logic::bingo
