/*
 * Applies two trap effects on request, outside the trap queue, and takes the blackout off again by
 * timer. apply_effect writes a midnight request into the host's area time, or darkens the fade
 * plates through traps::blackout and arms the timer; tick lifts the darkness once the deadline has
 * passed. Both must be given the same millisecond clock. The timer is separate from the one in
 * traps.cpp, although both drive the same plates.
 */
#include "kestrune_tessary/gameplay/trap_feel_probe.hpp"

#include <atomic>
#include <limits>
#include <mutex>

#include "kestrune_tessary/gameplay/traps.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "platform/host/host.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/log.hpp"
#include "shared/probes.hpp"

namespace kestrune_tessary::trap_feel_probe {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::trap_feel_probe";
// Counted from the request, so the 0.4 s fade-out is part of it.
constexpr std::uint64_t kBlackoutMs = 2'500;
namespace mem = platform::host::memory;

// The mutex guards both fields, and restore_at_ms has a meaning only while armed is true.
struct Timer {
    std::mutex mutex;
    bool armed = false;
    std::uint64_t restore_at_ms = 0;
};

Timer g_blackout;
std::atomic<bool> g_banner_logged{false};

std::string_view name(Effect e) { return e == Effect::Nightfall ? "nightfall" : "blackout"; }

// Returns 0 for a missing singleton and for an implausible pointer alike, so the caller needs one
// check.
std::uintptr_t world_area_time() {
    auto found = platform::host::current().find_singleton("WorldAreaTime");
    if (!found || !mem::plausible_pointer(*found)) return 0;
    return *found;
}

}  // namespace

bool enabled() { return shared::probes::is_enabled_env_first("KS_TRAP_FEEL_PROBE", "trap_feel"); }

void tick(std::uint64_t now_ms) {
    if (!g_banner_logged.exchange(true)) {
        if (enabled()) {
            ks_base::log::info(
                kTarget,
                "trap-feel probe: ON (default). F9 = nightfall (instant midnight) unless ks_tobbin.dll is loaded (F9 "
                "belongs to Tobbin's camera). F11 = blackout for 2s. Both wear off on their own and none of them "
                "touches your save. If F11 does nothing visible, SAY SO -- that is a fade-plate reading, not a "
                "broken timer. Set KS_TRAP_FEEL_PROBE=0, or \"probes\": {{\"trap_feel\": false}} in tyconfig.json, "
                "to silence it");
        } else {
            ks_base::log::info(kTarget, "trap-feel probe: SILENCED by KS_TRAP_FEEL_PROBE=0 / probes.trap_feel=false");
        }
    }
    std::unique_lock l(g_blackout.mutex);
    if (!g_blackout.armed || now_ms < g_blackout.restore_at_ms) return;
    // Disarmed before the attempt, so a failed fade-in is warned about once and not retried on
    // each tick.
    g_blackout.armed = false;
    l.unlock();
    if (traps::blackout(false)) {
        ks_base::log::info(kTarget, "trap-feel blackout: faded back in");
    } else {
        ks_base::log::warn(kTarget,
                          "trap-feel blackout: could not reach CSFade to fade back in -- a load or a grace rest will "
                          "clear it");
    }
}

// Returns the text to show when the effect was requested, or nullopt when nothing was applied.
std::optional<std::string> apply_effect(Effect effect, std::uint64_t now_ms) {
    if (game::main_player() == 0) {
        ks_base::log::info(kTarget, "trap-feel {}: not in world -- skipped", name(effect));
        return std::nullopt;
    }
    if (effect == Effect::Nightfall) {
        const std::uintptr_t time = world_area_time();
        if (time == 0) {
            ks_base::log::info(kTarget, "trap-feel nightfall: WorldAreaTime unavailable -- skipped");
            return std::nullopt;
        }
        // Three adjacent 32-bit fields take the requested hour, minute and second; zeros ask for
        // 00:00:00.
        for (std::uintptr_t i = 0; i < 3; ++i) mem::write<std::uint32_t>(time + game::kAreaTimeRequested + i * 4, 0);
        ks_base::log::info(kTarget, "trap-feel nightfall: requested {:02}:{:02}:{:02}", 0, 0, 0);
        return "PROBE: Nightfall -- it is suddenly midnight";
    }
    if (!traps::blackout(true)) {
        ks_base::log::info(kTarget, "trap-feel blackout: CSFade unavailable -- skipped");
        return std::nullopt;
    }
    ks_base::log::info(kTarget,
                      "trap-feel blackout: faded out over {}s on all 9 plates -- if nothing went dark, the plate is "
                      "the finding",
                      0.4);
    {
        std::lock_guard l(g_blackout.mutex);
        // Clamped at the maximum, because a wrapped sum would be a deadline in the past and the
        // next tick would lift the darkness at once.
        const std::uint64_t at = now_ms > std::numeric_limits<std::uint64_t>::max() - kBlackoutMs
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : now_ms + kBlackoutMs;
        // A repeat while armed extends the blackout: requests at 10,000 and 11,000 ms give 12,500
        // and then 13,500. An earlier now_ms cannot shorten it.
        g_blackout.restore_at_ms = g_blackout.armed ? std::max(g_blackout.restore_at_ms, at) : at;
        g_blackout.armed = true;
    }
    return "PROBE: Blackout -- the lights go out for 2s";
}

namespace test_support {
void reset_process_state() {
    g_banner_logged.store(false);
    std::lock_guard l(g_blackout.mutex);
    g_blackout.armed = false;
    g_blackout.restore_at_ms = 0;
}
}  // namespace test_support

}  // namespace kestrune_tessary::trap_feel_probe
