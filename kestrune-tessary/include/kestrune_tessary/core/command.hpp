#pragma once
// The console command handler: the sixteen "!" commands the player types in the overlay's command
// line or addresses to their own slot in chat, to inspect and repair the session by hand. Replies
// go to the connection log, one plain line each; nothing is sent to the server. Both callers hold
// the session lock for the whole call.
//
// A command whose feature is not in this build answers one line saying so, never a report of its
// own making.
//
// Log target: "kestrune_tessary::core".

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune_tessary/core/progression_state.hpp"
#include "kestrune_tessary/core/seed_tables.hpp"
#include "kestrune_tessary/core/tick_context.hpp"
#include "kestrune_tessary/host/item_grant.hpp"

namespace kestrune_tessary::core {

// The command words and their usage texts, in table order.
struct CommandEntry {
    std::string_view word;
    std::string_view usage;
};
inline constexpr std::array<CommandEntry, 16> kCommandTable{{
    {"!flag", "!flag <id>"},
    {"!setflag", "!setflag <id> [0|1]"},
    {"!region", "!region"},
    {"!warp", "!warp <grace entity id>"},
    {"!grace", "!grace <name substring>"},
    {"!check", "!check <name substring>"},
    {"!unlockgrace", "!unlockgrace <unique name substring|flag>"},
    {"!markerprobe", "!markerprobe [set|verify|clear]"},
    {"!mfgprobe", "!mfgprobe"},
    {"!give", "!give <fullId> [qty]"},
    {"!tandemprobe", "!tandemprobe [start|stop]"},
    {"!ability", "!ability [lock|unlock <name|all>]"},
    {"!scaling", "!scaling [seed|off|0..19]"},
    {"!autoequip", "!autoequip [off|seed]"},
    {"!help", "!help"},
    {"!respec", "!respec (experimental native rebirth)"},
}};

// Runs one command: `command` is the first word with its "!" (matched byte for byte),
// `arguments` the rest of the line (absent or present, possibly empty). True when the word is a
// command, whatever it then did; false, with nothing touched, for any other word.
// Replies go to the connection log of `ctx`; the seed's tables and the region locks are only read.
bool handle_command(const TickContext& ctx, const SeedTables& seed, const ProgressionState& progression,
                    std::string_view command, std::optional<std::string_view> arguments);

// A signed 32-bit number in base 10 or 16 with an optional leading sign; nothing when the text
// is not one or the value does not fit.
std::optional<std::int32_t> parse_int_radix(std::string_view text, unsigned radix);

// An unsigned 32-bit decimal number: an optional "+", then digits only; nothing otherwise.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// The item grant as "!give" reaches it. By default: the host's item grant, its add-item probe and
// the reconciler's observation report.
struct GiveBackend {
    std::function<detour::GrantOutcome(std::uint32_t full_id, std::int32_t quantity)> grant_item;
    std::function<std::string(std::uint32_t full_id)> add_item_probe_report;
    std::function<std::string(std::uint32_t full_id)> report_observation;
};

namespace test_support {
// Replaces the process's backend; members left empty fall back to the default.
void set_give_backend(GiveBackend backend);
}  // namespace test_support

// The usage reply of "!give".
inline constexpr std::string_view kGiveUsage =
    "usage: !give <fullId> [qty]  -- fullId = category nibble | raw, so goods row R                          is "
    "0x40000000|R -- PREFER HEX: goods 8853 = 0x40002295 (decimal 1073750677); hex needs no arithmetic";

// "!check" lists at most this many matches.
inline constexpr std::size_t kCheckListLimit = 25;

}  // namespace kestrune_tessary::core
