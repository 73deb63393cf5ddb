#pragma once
// The talk-command detour: every command a talk script (ESD) issues passes through one host
// handler, which the client detours once per process. Each command is recorded as the last talk
// command (other modules tell from it how long ago the player talked or shopped); the command
// that opens a merchant's buy menu hands its shelf of rows to the shop features before the host
// opens the menu; a diagnostic switch logs every distinct command once. The host's own handler
// then runs unchanged, whatever a shop feature did.
//
// The detour body runs on the host's talk-script thread; it takes only its own small locks.
//
// Talk-command records (host memory, read only):
//   context: talk id (u32) at 0x08.
//   command: command id (a value) at 0x00; argument array pointer at 0x10; argument count (u32)
//     at 0x18.
//   value (16 bytes): kind (u32) at 0x00 (1 Int32, 2 Float32, 3 String); at 0x08 the i32, the
//     f32, or a pointer to zero-terminated UTF-16 text.
//
// Log target: "kestrune_tessary::esd_probe".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace kestrune_tessary::esd_probe {

inline constexpr std::int32_t kShopBuyCommand = 22;
inline constexpr std::int32_t kShopSellCommand = 46;

// The handler's signature: (context, command) -> whether the host handled the command.
using TalkCommandFn = bool (*)(std::uintptr_t context, std::uintptr_t command);

// One talk-command value.
struct Int32 {
    std::int32_t value;
};
struct Float32 {
    float value;
};
struct String {
    std::string text;
};
using TalkValue = std::variant<Int32, Float32, String>;

// As a signed 32-bit number: Float32 truncated toward zero and saturated (NaN 0), String 0.
std::int32_t as_i32(const TalkValue& value);
// Int32(n), Float32(x) or String("text").
std::string written(const TalkValue& value);

// The range of ShopLineupParam rows a buy menu shows, forwarded unchecked.
struct ShopOpenSpan {
    std::int32_t start = 0;
    std::int32_t end = 0;
    friend bool operator==(const ShopOpenSpan&, const ShopOpenSpan&) = default;
};

struct LastTalkCommand {
    bool present = false;
    std::uint32_t talk_id = 0;
    std::int32_t command_id = 0;
    std::int32_t args[4] = {0, 0, 0, 0};
    friend bool operator==(const LastTalkCommand&, const LastTalkCommand&) = default;
};

// Installs the detour once per process; later calls do nothing.
void install();

// The detour body.
bool on_talk_command(std::uintptr_t context, std::uintptr_t command);

// The argument list for the "esd:" lines: at most twelve, then ", ... (N more)".
std::string format_args(std::uintptr_t command);

// Set when the detour could not be built or enabled.
bool hook_failed();

// A copy of the last talk command; nothing before the first (and nothing once its lock is poisoned).
LastTalkCommand last_talk_command();
// Milliseconds since the process's base instant plus 1 at the last recorded command; 0 = none.
std::uint64_t last_command_stamp();
// Commands recorded so far.
std::uint64_t command_count();
// Milliseconds on the host's clock since the process-wide base instant (taken at the first ask).
std::uint64_t ms_since_base();

// What a shop open calls, in this order. A receiver that is not built is empty. The hover
// probe's step answers whether its hook is active (it then started recording and said so).
struct ShopOpenReceivers {
    std::function<void(std::int32_t, std::int32_t)> shop_hints;
    std::function<void(std::int32_t, std::int32_t)> merchant_bells;
    std::function<bool(std::int32_t, std::int32_t)> hover_probe;
    std::function<void(std::int32_t, std::int32_t)> shop_preview;
};

namespace test_support {
// Replaces the receivers (the defaults are the modules' own steps).
void set_receivers(ShopOpenReceivers receivers);
void restore_receivers();
// A copy of the last shop open (the receivers are handed each span as it comes; this record is
// what a test reads back); nothing before the first or once its lock is poisoned.
std::optional<ShopOpenSpan> last_shop_open();
// The first-sighting set's overflow count.
std::uint64_t overflow_count();
// Back to not installed: no hook, no failure, no records, an empty first-sighting set, and a new
// base instant at the next ask.
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::esd_probe
