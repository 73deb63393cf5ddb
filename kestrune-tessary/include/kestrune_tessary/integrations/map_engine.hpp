#pragma once
// The map-engine library (MapForGleaners.dll) when the mod loader has loaded a build with the
// client's interface: check states for its filters, the hovered marker, the "!mfgprobe" report,
// and the map pin recorder that writes down one hovered marker. Each operation binds to the
// loaded module, calls its exports and releases it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrune_tessary::map_engine {

inline constexpr const char* kModuleName = "MapForGleaners.dll";
inline constexpr std::size_t kMaxEntries = 8192;
inline constexpr std::uint32_t kLiveTtlMs = 3000;

struct QueryRecord {
    std::uint32_t version = 0, size = 0, flags = 0, hover_size = 0;
};
struct LotStyleEntry {
    std::uint32_t lot_table = 0, lot_row = 0, style = 0;
};
struct CheckStateEntry {
    std::uint32_t kind = 0, target = 0, state_bits = 0;
    bool operator==(const CheckStateEntry&) const = default;
};
struct HoverRecord {
    std::uint32_t size = 0;
    std::uint32_t state = 0;
    std::uint64_t generation = 0;
    std::uint64_t handle = 0;
    std::uint32_t original_flag = 0;
    std::uint32_t lot_table = 0;
    std::uint32_t lot_row = 0;
    std::uint32_t source_age = 0;
};
static_assert(sizeof(QueryRecord) == 16 && sizeof(LotStyleEntry) == 12 && sizeof(CheckStateEntry) == 12);
static_assert(sizeof(HoverRecord) == 40 && alignof(LotStyleEntry) == 4);

enum class HoverRefusal { UnsupportedAbi, UnsupportedLayout, MissingCapability, Disabled, MalformedSnapshot, StaleSnapshot };
std::string_view to_string(HoverRefusal reason);

// Sends the check states (ttl 3000 ms when live, 0 to clear); on success whether the library
// takes boss entries (kind 3), which are left out otherwise.
std::expected<bool, std::string> send_check_states(const CheckStateEntry* entries, std::size_t count, bool live);
// The entries in their order, kind-3 entries only with boss support.
std::vector<CheckStateEntry> collect_check_state_entries(const CheckStateEntry* entries, std::size_t count,
                                                         bool boss_support);
std::expected<HoverRecord, std::string> copy_hover();
// The text of the "!mfgprobe" report.
std::string probe();

// ---- The map pin recorder.

struct PinIdentity {
    std::uint64_t sequence = 0;
    std::uint64_t generation = 0;
    std::uint64_t handle = 0;
    std::uint32_t original_flag = 0;
    std::uint32_t lot_table = 0;
    std::uint32_t lot_row = 0;
    bool operator==(const PinIdentity&) const = default;
};

struct RecordedPin {
    PinIdentity pin;
    std::uint64_t recorded_at_ms = 0;
    std::uint64_t since_start_ms = 0;
    std::uint32_t source_age_ms = 0;
    bool operator==(const RecordedPin&) const = default;
};

struct MapPinRecorder {
    std::optional<std::uint64_t> seen_generation;
    PinIdentity working;
    std::uint64_t epoch = 0;
    bool armed = false;
    bool active = false;
    std::uint64_t started_at_ms = 0;
    std::optional<RecordedPin> last_pin;
    std::uint64_t next_sample = 0;
    std::optional<std::string> last_observation;
    std::optional<std::string> status;

    // The tracker window's start and stop.
    void start(std::uint64_t now_ms);
    void stop();
};

struct NoMarker {};
struct Refused {
    HoverRefusal reason;
};
using PinStep = std::variant<NoMarker, Refused, RecordedPin>;

// Once per overlay frame; `may_sample` is false while the tracker window is open. A text is a
// line for the client log.
std::optional<std::string> pin_recording(MapPinRecorder& recorder, std::uint64_t now_ms, bool may_sample);
PinStep pin_recorder_step(MapPinRecorder& recorder, std::uint64_t now_ms, const HoverRecord& hover);

}  // namespace kestrune_tessary::map_engine
