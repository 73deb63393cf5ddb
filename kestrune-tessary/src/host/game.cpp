/*
 * Reads and changes the running game's state by following pointers out of its singletons, and
 * registers the client's per-frame task. The accessors look the singleton up again on each call
 * instead of caching an address, and a step that yields 0 ends in an empty result, false or no
 * write. The GameAccess methods mostly forward to the free functions here or to the event flag,
 * item and param modules. register_frame_task stands apart: it polls for the task singleton until
 * an instance appears or the deadline passes.
 */
#include "kestrune_tessary/host/game.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "kestrune_tessary/host/item_grant.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/host_slots.hpp"
#include "platform/host/host.hpp"
#include "platform/host/memory.hpp"
#include "shared/lib.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::game {

namespace {
constexpr std::string_view kTarget = "kestrune_tessary::game";
// Limit on the whole retry loop in register_frame_task; retry_wait turns it into the stop signal.
constexpr std::chrono::seconds kDeadline{30};
constexpr std::chrono::milliseconds kStep{50};
}  // namespace

namespace mem = platform::host::memory;

namespace {

// A singleton's instance when it is one that may be followed, otherwise 0.
std::uintptr_t singleton(std::string_view class_name) {
    auto found = platform::host::current().find_singleton(class_name);
    // A failed lookup and an implausible address both become 0, so callers have a single value to
    // test.
    if (!found || !mem::plausible_pointer(*found)) return 0;
    return *found;
}

// The main player's data module (where its hit points are), or 0.
std::uintptr_t data_module(std::uintptr_t player) {
    // Two hops: the player points to a holder, and the holder's first field, at offset 0, points
    // to the module.
    const std::uintptr_t holder = mem::follow(player + kPlayerModuleHolder);
    return holder == 0 ? 0 : mem::follow(holder);
}

}  // namespace

std::uintptr_t main_player() {
    const std::uintptr_t world = singleton("WorldChrMan");
    return world == 0 ? 0 : mem::follow(world + kWorldChrManMainPlayer);
}

std::uintptr_t player_game_data() {
    const std::uintptr_t game_data = singleton("GameDataMan");
    return game_data == 0 ? 0 : mem::follow(game_data + kGameDataManPlayerData);
}

std::optional<std::uint32_t> play_region_id() {
    const std::uintptr_t player = main_player();
    if (player == 0) return std::nullopt;
    return mem::read<std::uint32_t>(player + kPlayerPlayRegion);
}

std::optional<std::uint32_t> game_data_word_cc() {
    const std::uintptr_t game_data = singleton("GameDataMan");
    if (game_data == 0) return std::nullopt;
    return mem::read<std::uint32_t>(game_data + kGameDataManBossWord);
}

std::optional<float> max_equip_load() {
    const std::uintptr_t data = player_game_data();
    if (data == 0) return std::nullopt;
    return mem::read<float>(data + kPlayerDataMaxEquipLoad);
}

// The two writes are independent, so a missing singleton skips its own byte and the other is still
// set.
void set_overlay_cursor() {
    if (const std::uintptr_t menu = singleton("CSMenuMan")) mem::write<std::uint8_t>(menu + kMenuManCursorByte, 0);
    if (const std::uintptr_t mouse = singleton("CSMouseMan")) mem::write<std::uint8_t>(mouse + kMouseManCursorByte, 1);
}

bool GameAccess::get_event_flag(std::uint32_t flag) const { return event_flags::get_flag_thunk(nullptr, flag); }

bool GameAccess::set_event_flag(std::uint32_t flag, bool value) const { return event_flags::set_flag(flag, value); }

bool GameAccess::player_present() const { return game::player_present(); }

std::optional<std::uint32_t> GameAccess::play_region_id() const { return game::play_region_id(); }

bool GameAccess::grant_item(std::uint32_t full_item_id, std::uint32_t quantity) const {
    // The quantity is capped before the cast: 3,000,000,000 becomes 2,147,483,647 instead of a
    // negative count.
    const auto q = static_cast<std::int32_t>(std::min<std::uint32_t>(quantity, std::numeric_limits<std::int32_t>::max()));
    return detour::grant_item(full_item_id, q) != detour::GrantOutcome::Unavailable;
}

// An empty result means the player or the data module could not be reached, which callers must
// keep apart from 0 hit points.
std::optional<std::int32_t> GameAccess::player_hp() const {
    const std::uintptr_t player = main_player();
    if (player == 0) return std::nullopt;
    const std::uintptr_t data = data_module(player);
    if (data == 0) return std::nullopt;
    return mem::read<std::int32_t>(data + kDataModuleHp);
}

bool GameAccess::player_dead() const {
    auto hp = player_hp();
    // Unknown hit points count as not dead, so false does not prove that a living player is
    // present.
    return hp && *hp <= 0;
}

// Returns false and writes nothing when there is no player, no data module or no hit points left,
// so a repeated call on a dead player does not notify or set the flag again.
bool GameAccess::kill_player() const {
    const std::uintptr_t player = main_player();
    if (player == 0) return false;
    const std::uintptr_t data = data_module(player);
    if (data == 0) return false;
    if (mem::read<std::int32_t>(data + kDataModuleHp) <= 0) return false;
    mem::write<std::int32_t>(data + kDataModuleHp, 0);
    // The callback is optional. It runs after the hit points are zeroed and before the death flag
    // is set, so it can rely on the first but not the second.
    if (const auto killed = host_slots::get(host_slots::slots().player_killed)) killed();
    event_flags::set_flag(kPlayerDeathFlag, true);
    return true;
}

param_guard::WeaponTrack GameAccess::weapon_track_and_cap(std::uint32_t weapon_base_id) const {
    return param_guard::weapon_track_and_cap(weapon_base_id);
}

std::optional<std::uint32_t> GameAccess::blessing_level_cap(bool somber) const {
    // A filled slot decides the cap alone, even when it returns an empty value; the param guard
    // lookup is used when the slot is empty.
    if (const auto cap = host_slots::get(host_slots::slots().blessing_level_cap)) return cap(somber);
    return param_guard::weapon_track_and_cap_locked(somber ? param_guard::Track::Somber : param_guard::Track::Regular);
}

std::optional<std::uint8_t> GameAccess::blessing_level() const {
    const std::uintptr_t data = player_game_data();
    if (data == 0) return std::nullopt;
    return mem::read<std::uint8_t>(data + kPlayerDataBlessingLevel);
}

void GameAccess::set_blessing_level(std::int32_t level) const {
    const std::uintptr_t data = player_game_data();
    if (data == 0) return;
    // The clamp must come before the narrowing cast: 300 is stored as 20, where the bare cast
    // would give 44, and -1 is stored as 0 instead of 255.
    mem::write<std::uint8_t>(data + kPlayerDataBlessingLevel, static_cast<std::uint8_t>(std::clamp(level, 0, 20)));
}

bool player_present() {
    const std::uintptr_t world = singleton("WorldChrMan");
    if (world == 0) return false;
    // The raw pointer is compared with 0 and goes no further, whereas main_player uses follow
    // because its result is read through.
    return mem::read_pointer(world + kWorldChrManMainPlayer) != 0;
}

std::optional<std::chrono::nanoseconds> retry_wait(std::chrono::nanoseconds elapsed) {
    if (elapsed >= kDeadline) return std::nullopt;
    return std::min<std::chrono::nanoseconds>(kStep, kDeadline - elapsed);
}

std::string tasks_not_registered_text(std::uint64_t attempts, double seconds, std::string_view last_error) {
    return fmt::format(
        "The game did not finish registering its internal objects, so the Tessary client could not start. "
        "Tried {} times over {:.1f}s. This is a startup timing problem rather than a broken install -- "
        "quitting and launching the game again usually clears it. If it happens on every launch, please "
        "report it with your tessary-<date>.log and the list of other DLL mods you load. Underlying error: {}",
        attempts, seconds, last_error);
}

// Blocks the calling thread while it retries. Only the lookup is retried: an error from
// register_task is returned at once.
std::expected<void, std::string> register_frame_task(shared::CoreHandle handle) {
    auto& host = platform::host::current();
    const auto start = host.clock().now();
    for (std::uint64_t attempt = 1;; ++attempt) {
        auto task_system = host.find_singleton("CSTask");
        // Stays empty when the lookup gives a non-zero instance, and that emptiness is the success
        // test below.
        std::string error;
        if (!task_system) {
            error = task_system.error().message;
        } else if (*task_system == 0) {
            error = "CSTask is registered but has no instance yet";
        }
        if (error.empty()) {
            auto elapsed = host.clock().now() - start;
            if (attempt >= 2) {
                ks_base::log::info(kTarget, "CSTask was not registered yet on startup; got it on attempt {} after {}.",
                                  attempt,
                                  fmt::format("{}s", std::chrono::duration<double>(elapsed).count()));
            }
            // The callable holds the closure through a shared_ptr, so the closure lives as long as
            // the callable does and copies of it share one state.
            auto closure = std::make_shared<shared::GameTaskClosure>(std::move(handle));
            auto registered = host.register_task(*task_system, 0, [closure] { shared::game_task_tick(*closure); });
            if (!registered) return std::unexpected(registered.error().message);
            return {};
        }
        // Only the first failure is logged, since a 30s wait in 50ms steps can mean about 600
        // attempts.
        if (attempt == 1) {
            ks_base::log::warn(kTarget, "CSTask lookup failed on the first attempt ({}); retrying.", error);
        }
        auto elapsed = host.clock().now() - start;
        auto wait = retry_wait(elapsed);
        if (!wait) {
            // Nothing will use the handle after this point, so it is released before the error
            // text is built.
            handle.reset();
            return std::unexpected(tasks_not_registered_text(
                attempt, std::chrono::duration<double>(elapsed).count(), error));
        }
        host.sleep_for(*wait);
    }
}

}  // namespace kestrune_tessary::game
