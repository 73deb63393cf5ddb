#pragma once
// What the host's weapon tables say about a weapon's upgrades: how far it goes and on which
// smithing track, and the highest level the player already holds on each track.

#include <cstdint>
#include <optional>

namespace kestrune_tessary::param_guard {

enum class Track : std::uint8_t { Regular = 0, Somber = 1, Unknown = 2 };

struct WeaponTrack {
    std::uint32_t cap = 0;  // meaningless while the track is unknown
    Track track = Track::Unknown;
    friend bool operator==(const WeaponTrack&, const WeaponTrack&) = default;
};

// Weapon ids are 1000000..89999999: the base is the id rounded down to a multiple of 100, the
// rest is the upgrade level.
struct WeaponLevel {
    std::uint32_t base = 0;
    std::uint32_t level = 0;
};
std::optional<WeaponLevel> split_weapon_level(std::uint32_t full_item_id);

// The highest upgrade level of the weapon whose base id is `base` and its track; unknown when a
// table is not resident or the weapon has no reinforcement rows.
WeaponTrack weapon_track_and_cap(std::uint32_t base);

// The highest upgrade level among the player's held weapons of one track (regular or somber),
// from a scan of the inventory at most 1.5 s old; nothing when the inventory has never been
// readable.
std::optional<std::uint32_t> weapon_track_and_cap_locked(Track track);

}  // namespace kestrune_tessary::param_guard
