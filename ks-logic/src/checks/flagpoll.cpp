/*
 * Reads the flag poll's tables from JSON and decides which locations the poll may report. Text
 * that does not parse gives no config at all, while a sweep table that is absent or not an object
 * just gives empty groups. The guard functions deal with locations tied to key-item flags: one
 * builds the sorted list, one words it for the log, and one tests a single location against a
 * guard map the caller passes in.
 */
#include "ks_logic/checks/flagpoll.hpp"

#include "core/json_view.hpp"
#include "ks_logic/core/slot_data.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace ks_logic::flagpoll {

namespace detail = ks_logic::slot_data::detail;
using boost::json::value;

namespace {

template <class Key, class Parse>
std::unordered_map<Key, std::vector<std::int64_t>> read_groups(const value* v, Parse parse) {
    std::unordered_map<Key, std::vector<std::int64_t>> out;
    const auto* obj = v == nullptr ? nullptr : v->if_object();
    if (obj == nullptr) return out;
    for (const auto* kv : detail::sorted_members(*obj)) {
        auto key = parse(kv->key());
        // A bad entry is skipped alone, so the other groups still load.
        if (!key || !kv->value().is_array()) continue;
        // Assigns rather than merges: should two keys parse to the same number, the later one in
        // sorted order wins.
        out[*key] = ks_logic::slot_data::collect_json_ints(&kv->value());
    }
    return out;
}

}  // namespace

FlagSweepGroups read_flag_groups(const value* object) {
    return read_groups<std::uint32_t>(object, detail::parse_u32_key);
}

LocationSweepGroups read_location_groups(const value* object) {
    return read_groups<std::int64_t>(object, detail::parse_i64_key);
}

FlagPollConfig read_config(const value& root) {
    FlagPollConfig out;
    out.location_flags = ks_logic::slot_data::slot_object_to_map(detail::member(root, "location_flags"));
    out.sweep_flags = read_flag_groups(detail::member(root, "sweep_flags"));
    return out;
}

std::optional<FlagPollConfig> parse_config(std::string_view text) {
    boost::system::error_code ec;
    auto root = boost::json::parse(text, ec);
    if (ec) return std::nullopt;
    return read_config(root);
}

bool is_new_check(std::int64_t id, const std::unordered_set<std::int64_t>& known, std::span<const std::int64_t> sorted) {
    if (!known.empty() && known.contains(id)) return false;
    // The binary search needs `sorted` in ascending order, or an id that is present could be
    // missed.
    return std::binary_search(sorted.begin(), sorted.end(), id);
}

std::vector<GuardedPair> key_item_guard(const LocationFlagTable& table,
                                        const std::unordered_set<std::uint32_t>& key_item_flags) {
    std::vector<GuardedPair> out;
    for (const auto& [location, flag] : table) {
        if (key_item_flags.contains(flag)) out.push_back({location, flag});
    }
    // Sorting makes the list, and so the log text, independent of the table's iteration order.
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<std::string> key_item_guard_text(std::span<const GuardedPair> guard) {
    if (guard.empty()) return std::nullopt;
    std::string pairs;
    for (const auto& pair : guard) {
        if (!pairs.empty()) pairs += ", ";
        pairs += fmt::format("{} (flag {})", pair.location, pair.flag);
    }
    return fmt::format("key-item poll guard: {} check(s) suppressed from the flag poll when their flag is set by a "
                       "receive: {}",
                       guard.size(), pairs);
}

bool is_guarded(std::int64_t location, std::uint32_t flag, const std::unordered_map<std::int64_t, std::uint32_t>& guard,
                const std::set<std::uint32_t>& newly_set) {
    auto it = guard.find(location);
    // All three tests must hold. With a guard of 7 -> 100, location 7 with flag 100 is guarded
    // only while newly_set holds 100, and location 7 with flag 101 is not guarded.
    return it != guard.end() && it->second == flag && newly_set.contains(flag);
}

}  // namespace ks_logic::flagpoll
