#pragma once
// The console command handler: the "!" commands the player types in the overlay's command line or
// addresses to their own slot in chat. Replies go to the connection log; nothing is sent to the
// server.
//
// Only "!give" is answered so far; every other word reads as "not a command", so the overlay
// sends it on as chat and the chat relay logs it as unknown.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrune_tessary/host/item_grant.hpp"

namespace kestrune_tessary::core {

class CoreState;

// Runs one command: `command` is the first word with its "!", `arguments` the rest of the line
// (absent or present, possibly empty). True when the word is a command, whatever it then did.
bool handle_command(CoreState& core, std::string_view command, std::optional<std::string_view> arguments);

// A signed 32-bit number in base 10 or 16 with an optional leading sign; nothing when the text
// is not one or the value does not fit.
std::optional<std::int32_t> parse_int_radix(std::string_view text, unsigned radix);

// The item grant as "!give" reaches it. By default: the host's item grant and its add-item probe;
// the reconciler's observation report is not wired yet and reads "observation: none".
struct GiveBackend {
    std::function<detour::GrantOutcome(std::uint32_t full_id, std::int32_t quantity)> grant_item;
    std::function<std::string(std::uint32_t full_id)> add_item_probe_report;
    std::function<std::string(std::uint32_t full_id)> report_observation;
};

// Replaces the process's backend (tests); members left empty fall back to the default.
void set_give_backend(GiveBackend backend);

// The usage reply of "!give".
inline constexpr std::string_view kGiveUsage =
    "usage: !give <fullId> [qty]  -- fullId = category nibble | raw, so goods row R                          is "
    "0x40000000|R -- PREFER HEX: goods 8853 = 0x40002295 (decimal 1073750677); hex needs no arithmetic";

}  // namespace kestrune_tessary::core
