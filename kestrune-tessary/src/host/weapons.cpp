/*
 * Works out which upgrade track a weapon is on, how many levels that track has, and the highest
 * level carried on each track. weapon_track_and_cap reads the game's param rows for one base id.
 * weapon_track_and_cap_locked runs it over the carried entries and keeps the two maxima in a
 * cache, guarded by a mutex, for 1.5 seconds.
 */
#include "kestrune_tessary/host/weapons.hpp"

#include "ks_logic/gameplay/upgrades.hpp"

#include <chrono>
#include <mutex>

#include "kestrune_tessary/host/inventory.hpp"
#include "host/held_levels.hpp"
#include "kestrune_tessary/host/param_guard.hpp"
#include "platform/host/host.hpp"
#include "platform/host/memory.hpp"

namespace kestrune_tessary::param_guard {

namespace {

constexpr std::string_view kContext = "weapon_track_and_cap";
constexpr std::int32_t kSomberMaterialSet = 2200;
constexpr std::uint32_t kMaxReinforceRows = 25;
constexpr std::uint32_t kSomberCap = 10;
constexpr std::chrono::milliseconds kCacheAge{1500};

// Gives 0 both for a singleton that is not found and for an implausible pointer, so callers need
// one test.
std::uintptr_t repository() {
    auto found = platform::host::current().find_singleton("SoloParamRepository");
    return found && platform::host::memory::plausible_pointer(*found) ? *found : 0;
}

// scanned_at stays empty until a scan succeeds; the two levels mean nothing before that.
struct HeldLevels {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> scanned_at;
    std::uint32_t regular = 0;
    std::uint32_t somber = 0;
};

HeldLevels& held_levels() {
    static HeldLevels v;
    return v;
}

}  // namespace

void test_support::reset_held_levels() {
    auto& cache = held_levels();
    std::lock_guard lock(cache.mutex);
    cache.scanned_at.reset();
    cache.regular = 0;
    cache.somber = 0;
}

std::optional<WeaponLevel> split_weapon_level(std::uint32_t id) {
    const auto split = ks_logic::upgrades::split_weapon_level(id);
    if (!split) return std::nullopt;
    return WeaponLevel{split->base, split->level};
}

WeaponTrack weapon_track_and_cap(std::uint32_t base) {
    const std::uintptr_t repo = repository();
    if (repo == 0) return {};
    auto weapon = row_equip_param_weapon(repo, base, kContext);
    if (!weapon) return {};
    const std::int16_t reinforce = weapon->get<std::int16_t>(218);
    // A negative value names no row to start counting from.
    if (reinforce < 0) return {};
    const auto r = static_cast<std::uint32_t>(reinforce);
    // The start row and its successor must both exist, which is why the count below can begin at
    // 1.
    if (!row_reinforce_param_weapon(repo, r, kContext) || !row_reinforce_param_weapon(repo, r + 1, kContext)) return {};
    // Probes r + 2, r + 3 and so on until the first gap or the limit. With rows r to r + 10
    // present it stops at 10 levels.
    std::uint32_t levels = 1;
    while (levels < kMaxReinforceRows && row_reinforce_param_weapon(repo, r + levels + 1, kContext)) ++levels;
    // A longer run of rows does not raise this track above its cap: 25 levels found still give 10.
    if (weapon->get<std::int32_t>(92) == kSomberMaterialSet) return {std::min(levels, kSomberCap), Track::Somber};
    return {levels, Track::Regular};
}

std::optional<std::uint32_t> weapon_track_and_cap_locked(Track track) {
    auto& cache = held_levels();
    std::lock_guard lock(cache.mutex);
    const auto now = platform::host::current().clock().now();
    // A clock that reads earlier than the last scan also makes the cache stale; otherwise the old
    // levels would stay until time caught up.
    const bool fresh = cache.scanned_at && now - *cache.scanned_at < kCacheAge && now >= *cache.scanned_at;
    if (!fresh) {
        // If the entries cannot be read, the old levels and their time stay, so the next call
        // tries again.
        if (auto entries = inventory::carried_entries()) {
            // Counting afresh from 0 lets a maximum fall when the weapon that set it is no longer
            // carried.
            std::uint32_t regular = 0;
            std::uint32_t somber = 0;
            for (const auto& e : *entries) {
                auto weapon = split_weapon_level(e.id);
                if (!weapon) continue;
                const auto kind = weapon_track_and_cap(weapon->base).track;
                if (kind == Track::Regular) regular = std::max(regular, weapon->level);
                if (kind == Track::Somber) somber = std::max(somber, weapon->level);
            }
            cache.regular = regular;
            cache.somber = somber;
            cache.scanned_at = now;
        }
    }
    // Empty means that no scan has succeeded yet. After one has, a track without a carried weapon
    // gives 0.
    if (!cache.scanned_at) return std::nullopt;
    switch (track) {
        case Track::Regular: return cache.regular;
        case Track::Somber: return cache.somber;
        default: return std::nullopt;
    }
}

}  // namespace kestrune_tessary::param_guard
