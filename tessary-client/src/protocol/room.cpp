/*
 * Builds the records for joining a room and for later changes to it from buffered message bodies.
 * The member names of three messages sit in tables used twice: the lookup functions turn a name
 * into its position, and the record readers take names from the same positions. A position
 * therefore means the same on both sides as long as a table and its reader are changed together.
 * Values are read by the shared scalar and list readers, plus a few adapters here for maps and
 * optional fields.
 */
#include "tessary_rs/protocol/room.hpp"

#include "tessary_rs/protocol/free_value.hpp"

#include "protocol/record_rule.hpp"

#include <array>
#include <limits>

namespace tessary_rs::protocol {
namespace {

using detail::field;
using detail::Presence;

// Returns the first exact match, or nothing for an unknown name, leaving it to the caller whether
// that is an error.
template <std::size_t N>
std::optional<std::size_t> position_of(const std::array<std::string_view, N>& names, std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == key) return i;
    }
    return std::nullopt;
}

// read_room_info uses these names by number, so the order must agree with the members listed
// there. Swapping "games" and "seed_name" here alone would apply each one's reader to the other's
// value.
constexpr std::array<std::string_view, 11> room_info_names = {
    "version", "generator_version", "tags", "password", "permissions", "hint_cost",
    "location_check_points", "games", "datapackage_checksums", "seed_name", "time",
};
constexpr std::array<std::string_view, 8> connected_names = {
    "team", "slot", "players", "missing_locations", "checked_locations", "slot_data", "slot_info", "hint_points",
};
// A position is meaningful only together with its own table: "players" is 5 here but 2 in
// connected_names, and "hint_points" is 4 here but 7 there.
constexpr std::array<std::string_view, 7> room_update_names = {
    "tags", "permissions", "hint_cost", "location_check_points", "hint_points", "players", "checked_locations",
};

// Gives the time conversion the signature that a field reader needs.
Read<util::SystemTime> read_time(BufferedValue&& v) { return util::seconds_to_system_time(v); }

Read<std::unordered_map<InternedText, std::string>> read_checksums(BufferedValue&& v) {
    // The return type is spelled out so that the key conversion yields a Read, the same form as a
    // key parser that can fail, such as the one for slot numbers below.
    return detail::read_map<std::unordered_map<InternedText, std::string>>(
        std::move(v), [](std::string&& key) -> Read<InternedText> { return InternedText::intern(key); },
        read_string);
}

Read<std::map<std::uint32_t, NetworkSlot>> read_slot_table(BufferedValue&& v) {
    // JSON object keys are strings, so the slot number has to be parsed from the key: the member
    // "1" is stored under the integer 1. The ordered map then lists the slots by number and not by
    // their text, so 2 comes before 10.
    return detail::read_map<std::map<std::uint32_t, NetworkSlot>>(
        std::move(v), [](std::string&& key) { return parse_slot_key(key); }, read_network_slot);
}

// This and the wrappers below give each optional form a named function that can be passed to
// field(); read_room_update is where they are used.
Read<std::optional<std::set<InternedText>>> read_opt_interned_set(BufferedValue&& v) {
    return detail::read_opt<std::set<InternedText>, read_interned_set>(std::move(v));
}
Read<std::optional<PermissionMap>> read_opt_permission_map(BufferedValue&& v) {
    return detail::read_opt<PermissionMap, read_permission_map>(std::move(v));
}
Read<std::optional<std::uint8_t>> read_opt_u8(BufferedValue&& v) {
    return detail::read_opt<std::uint8_t, read_u8>(std::move(v));
}
Read<std::optional<std::uint64_t>> read_opt_u64(BufferedValue&& v) {
    return detail::read_opt<std::uint64_t, read_u64>(std::move(v));
}
Read<std::optional<std::vector<NetworkPlayer>>> read_opt_players(BufferedValue&& v) {
    return detail::read_opt<std::vector<NetworkPlayer>, read_network_player_seq>(std::move(v));
}
Read<std::optional<std::vector<std::int64_t>>> read_opt_i64_list(BufferedValue&& v) {
    return detail::read_opt<std::vector<std::int64_t>, read_i64_list>(std::move(v));
}

}  // namespace

std::optional<std::size_t> room_info_field(std::string_view key) { return position_of(room_info_names, key); }
std::optional<std::size_t> connected_field(std::string_view key) { return position_of(connected_names, key); }
std::optional<std::size_t> room_update_field(std::string_view key) { return position_of(room_update_names, key); }

// Reads a decimal slot number with an optional leading '+' and reports why a key is refused,
// unlike the string numbers in rich text, whose reasons are dropped. Leading zeros are accepted,
// so "1", "+1" and "01" all give 1 and different keys can name the same slot.
Read<std::uint32_t> parse_slot_key(std::string_view key) {
    if (key.empty()) return std::unexpected(ReadError("cannot parse integer from empty string"));
    std::size_t i = 0;
    if (key[0] == '+') {
        i = 1;
        // A lone '+' would otherwise skip the loop and be returned as 0.
        if (key.size() == 1) return std::unexpected(ReadError("invalid digit found in string"));
    }
    std::uint64_t value = 0;
    for (; i < key.size(); ++i) {
        char c = key[i];
        // A minus sign is not a digit and ends up here, so "-1" is reported as an invalid digit
        // and not as out of range.
        if (c < '0' || c > '9') return std::unexpected(ReadError("invalid digit found in string"));
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit keeps the 64-bit value far from overflow, since it is at most
        // 4294967295 before the next step and so at most 42949672959 after it. The key
        // "4294967296" fails on its last digit. A long key is given up as soon as it is too large,
        // so "99999999999x" is reported as too large, not for its letter.
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(ReadError("number too large to fit in target type"));
        }
    }
    return static_cast<std::uint32_t>(value);
}

Read<PermissionMap> read_permission_map(BufferedValue&& v) {
    using R = PermissionMap;
    // The three settings are read independently by the same rule, so a code such as 5 is refused
    // in whichever of them it appears.
    return detail::read_record<R>(std::move(v), "PermissionMap", field("release", &R::release, read_permission),
                                  field("collect", &R::collect, read_permission),
                                  field("remaining", &R::remaining, read_permission));
}

Read<RoomInfo> read_room_info(BufferedValue&& body) {
    using R = RoomInfo;
    const auto& n = room_info_names;
    // The readers also set the ranges: "hint_cost" must fit a u8, so 256 is refused, while
    // "location_check_points" may use the full unsigned 64 bits.
    return detail::read_record<R>(
        std::move(body), "RoomInfo", field(n[0], &R::version, read_network_version),
        field(n[1], &R::generator_version, read_network_version), field(n[2], &R::tags, read_interned_set),
        field(n[3], &R::password, read_bool), field(n[4], &R::permissions, read_permission_map),
        field(n[5], &R::hint_cost, read_u8), field(n[6], &R::location_check_points, read_u64),
        field(n[7], &R::games, read_interned_set), field(n[8], &R::datapackage_checksums, read_checksums),
        field(n[9], &R::seed_name, read_string), field(n[10], &R::time, read_time));
}

Read<ConnectionRefused> read_connection_refused(BufferedValue&& body) {
    using R = ConnectionRefused;
    // The one field in these room records marked Defaulted; the others are either unmarked or, in
    // RoomUpdate, Optional.
    return detail::read_record<R>(std::move(body), "ConnectionRefused",
                                  field("errors", &R::errors, read_string_list, Presence::Defaulted));
}

Read<Connected> read_connected(BufferedValue&& body) {
    using R = Connected;
    const auto& n = connected_names;
    // "slot_data" goes through the free value reader because it has no fixed record here, whereas
    // "slot_info" must be an object keyed by slot number. "hint_points" is signed, so a negative
    // count is accepted.
    return detail::read_record<R>(
        std::move(body), "Connected", field(n[0], &R::team, read_u32), field(n[1], &R::slot, read_u32),
        field(n[2], &R::players, read_network_player_seq), field(n[3], &R::missing_locations, read_i64_list),
        field(n[4], &R::checked_locations, read_i64_list), field(n[5], &R::slot_data, read_free_value),
        field(n[6], &R::slot_info, read_slot_table), field(n[7], &R::hint_points, read_i64));
}

Read<RoomUpdate> read_room_update(BufferedValue&& body) {
    using R = RoomUpdate;
    const auto& n = room_update_names;
    // An update carries just what changed, so each field gets this marking together with an
    // optional reader. The optional result keeps a field that was not given apart from a zero or
    // an empty list, which are values in their own right.
    constexpr auto opt = Presence::Optional;
    return detail::read_record<R>(
        std::move(body), "RoomUpdate", field(n[0], &R::tags, read_opt_interned_set, opt),
        field(n[1], &R::permissions, read_opt_permission_map, opt), field(n[2], &R::hint_cost, read_opt_u8, opt),
        field(n[3], &R::location_check_points, read_opt_u64, opt), field(n[4], &R::hint_points, read_opt_i64, opt),
        field(n[5], &R::players, read_opt_players, opt), field(n[6], &R::checked_locations, read_opt_i64_list, opt));
}

}  // namespace tessary_rs::protocol
