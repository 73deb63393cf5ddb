/*
 * Keeps fast travel open by pointing the field's gate at an event flag already known to be on,
 * without setting any event flag. tick remembers the flag of each open gate it meets and writes
 * the remembered one into the field when the gate is closed. prime supplies a starting value until
 * a gate has been seen open.
 */
#include "kestrune_tessary/progression/fast_travel.hpp"

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "ks_logic/core/slot_data.hpp"
#include "platform/host/host.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::fast_travel {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::fast_travel";
namespace mem = platform::host::memory;

std::atomic<std::int32_t> g_known_good{0};
std::atomic<std::int32_t> g_last_seen{kUnseen};
std::atomic<std::uint32_t> g_runs{0};

bool switched_off() {
    const char* value = std::getenv("KS_NO_FASTTRAVEL_OVERRIDE");
    if (value == nullptr) return false;
    const std::string_view v(value);
    return v == "0" || v == "off" || v == "false";
}

}  // namespace

void tick() {
    if (switched_off()) return;
    // Runs 0, 5, 10 and so on go through; the counter also advances while there is no player.
    if (g_runs.fetch_add(1) % 5 != 0) return;
    if (game::main_player() == 0) return;
    const auto field = platform::host::current().find_singleton("FieldArea");
    if (!field || *field == 0) return;
    const std::int32_t gate = mem::read<std::int32_t>(*field + kGateFlag);
    if (gate <= 0) {
        g_last_seen.store(gate);
        return;
    }
    const bool open = event_flags::get_flag(static_cast<std::uint32_t>(gate));
    // The previous value limits the messages below to one per newly seen blocked gate.
    const std::int32_t previous_seen = g_last_seen.exchange(gate);
    if (open) {
        if (g_known_good.exchange(gate) != gate) {
            ks_base::log::info(kTarget, "fast-travel: gate open (field flag {}) — cached as known-good", gate);
        }
        // Forgetting the gate lets the same id be logged again if it closes later.
        g_last_seen.store(kUnseen);
        return;
    }
    const std::int32_t known = g_known_good.load();
    if (known > 0) {
        // For example, gate 500 is off and 300 is known: the field becomes 300, and the next pass
        // tests flag 300 instead.
        mem::write<std::int32_t>(*field + kGateFlag, known);
        if (gate != previous_seen) {
            ks_base::log::info(kTarget, "fast-travel: gate was blocked (field {}); redirected to known-good flag {}", gate,
                              known);
        }
        return;
    }
    if (gate != previous_seen) {
        ks_base::log::info(kTarget,
                          "fast-travel: gate blocked (field {}) and no known-good flag observed yet -- WAITING. We "
                          "will not set the field's flag: in a boss dungeon that flag is the boss's defeat flag. "
                          "Travel opens as soon as you reach anywhere it is legitimately allowed.",
                          gate);
    }
}

// Does nothing once a flag is known, so it cannot replace one observed in play. An open gate seen
// later does replace the primed flag.
void prime(std::span<const std::uint32_t> start_graces) {
    if (g_known_good.load() >= 1) return;
    const auto first = ks_logic::slot_data::first_nonzero_u32(start_graces);
    if (!first) return;
    g_known_good.store(static_cast<std::int32_t>(*first));
    ks_base::log::info(kTarget, "fast-travel: primed known-good flag {} from startGraces (no flag is ever SET)", *first);
}

namespace test_support {

std::int32_t known_good() { return g_known_good.load(); }

void reset_process_state() {
    g_known_good.store(0);
    g_last_seen.store(kUnseen);
    g_runs.store(0);
}

}  // namespace test_support

}  // namespace kestrune_tessary::fast_travel
