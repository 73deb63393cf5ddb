/*
 * Talks to the map engine library loaded in the same process, and records one hovered map pin from
 * it. send_check_states and copy_hover look up the exports on each call and check the query record
 * before they go further. MapPinRecorder is a small state machine: start opens a recording,
 * pin_recording polls copy_hover and feeds pin_recorder_step, and the first accepted marker or a
 * 30-second limit closes it. The caller supplies the time in milliseconds and has to keep calling
 * pin_recording.
 */
#include "kestrune_tessary/integrations/map_engine.hpp"

#include "platform/os/library.hpp"

#include <fmt/format.h>

namespace kestrune_tessary::map_engine {

namespace {

using QueryFn = std::int32_t (*)(std::uint32_t abi, QueryRecord* out, std::uint32_t out_size);
using SetLotStylesFn = std::int32_t (*)(std::uint32_t abi, const LotStyleEntry* entries, std::uint64_t count,
                                        std::uint32_t ttl_ms);
using SetCheckStatesFn = std::int32_t (*)(std::uint32_t abi, const CheckStateEntry* entries, std::uint64_t count,
                                          std::uint32_t ttl_ms);
using CopyHoverFn = std::int32_t (*)(HoverRecord* out, std::uint32_t out_size);

// Capability bits in QueryRecord::flags. Hover copy and check states are required by the calls
// that use them; boss entries are optional and merely filter the list.
constexpr std::uint32_t kHoverCopy = 0x1, kLotStyles = 0x2, kCheckStates = 0x4, kBossEntries = 0x8;
constexpr std::uint32_t kFreshAgeMs = 300;
constexpr std::uint64_t kRecordingMs = 30000;
constexpr std::uint64_t kFirstSampleMs = 3000;
constexpr std::uint64_t kSampleEveryMs = 100;

template <class Fn>
Fn resolve(const platform::os::BoundLibrary& module, const char* name) {
    return reinterpret_cast<Fn>(module.symbol(name));
}

std::optional<QueryRecord> query(QueryFn fn) {
    QueryRecord record{};
    if (fn(1, &record, sizeof record) != 0) return std::nullopt;
    return record;
}

bool query_supports(const std::optional<QueryRecord>& record, std::uint32_t bit) {
    return record && record->version == 1 && record->size == sizeof(QueryRecord) && (record->flags & bit) != 0;
}

// The checks every consumer of a copied hover makes: the record's shape, then freshness and
// identity of a hovered marker. Nothing: the record shows no marker.
std::optional<HoverRefusal> malformed(const HoverRecord& hover) {
    if (hover.size != sizeof(HoverRecord) || hover.state > 1 || hover.generation == 0) {
        return HoverRefusal::MalformedSnapshot;
    }
    return std::nullopt;
}

std::optional<HoverRefusal> hovered_refusal(const HoverRecord& hover) {
    // Age is tested first, so an old marker is reported as stale even when its handle is bad too.
    // Lot tables 0 to 2 are accepted.
    if (hover.source_age > kFreshAgeMs) return HoverRefusal::StaleSnapshot;
    if (hover.handle == 0 || hover.lot_table >= 3) return HoverRefusal::MalformedSnapshot;
    return std::nullopt;
}

// A clock behind the start counts as expired, which also keeps the subtraction from wrapping.
// Started at 1000, a recording is live at 30999 and expired at 31000.
bool expired(const MapPinRecorder& r, std::uint64_t now_ms) {
    return now_ms < r.started_at_ms || now_ms - r.started_at_ms >= kRecordingMs;
}

// Leaves last_observation alone, since pin_recording puts it in its closing text, and keeps
// last_pin as the result. The epoch moves on, so a later identity differs from this recording's.
void end_recording(MapPinRecorder& r) {
    r.active = false;
    r.armed = false;
    r.epoch += 1;
    r.seen_generation.reset();
}

}  // namespace

std::string_view to_string(HoverRefusal reason) {
    switch (reason) {
        case HoverRefusal::UnsupportedAbi: return "UnsupportedAbi";
        case HoverRefusal::UnsupportedLayout: return "UnsupportedLayout";
        case HoverRefusal::MissingCapability: return "MissingCapability";
        case HoverRefusal::Disabled: return "Disabled";
        case HoverRefusal::MalformedSnapshot: return "MalformedSnapshot";
        case HoverRefusal::StaleSnapshot: return "StaleSnapshot";
    }
    return "MalformedSnapshot";
}

// Drops entries of kind 3 when the engine lacks boss support and keeps the order of the rest. A
// null pointer is allowed just with count 0.
std::vector<CheckStateEntry> collect_check_state_entries(const CheckStateEntry* entries, std::size_t count,
                                                         bool boss_support) {
    std::vector<CheckStateEntry> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (entries[i].kind == 3 && !boss_support) continue;
        out.push_back(entries[i]);
    }
    return out;
}

// On success the value tells whether the engine takes boss entries; false means those were left
// out of what was sent.
std::expected<bool, std::string> send_check_states(const CheckStateEntry* entries, std::size_t count, bool live) {
    if (count > kMaxEntries) return std::unexpected(std::string("Too many check states; nothing was sent."));
    auto module = platform::os::bind_loaded_library(kModuleName);
    if (!module) return std::unexpected(std::string("Map engine is not loaded."));
    const auto query_fn = resolve<QueryFn>(*module, "MFG_TY_QUERY_V1");
    const auto set_fn = resolve<SetCheckStatesFn>(*module, "MFG_TY_SET_CHECK_STATES_V1");
    if (query_fn == nullptr || set_fn == nullptr) {
        return std::unexpected(std::string("Update the source-built map engine to enable check filters."));
    }
    const auto record = query(query_fn);
    if (!query_supports(record, kCheckStates)) {
        return std::unexpected(std::string("Map check filters are waiting for the supported map engine."));
    }
    const bool boss_support = (record->flags & kBossEntries) != 0;
    const auto list = collect_check_state_entries(entries, entries ? count : 0, boss_support);
    if (set_fn(1, list.empty() ? nullptr : list.data(), list.size(), live ? kLiveTtlMs : 0) != 0) {
        return std::unexpected(std::string("The map engine could not accept these check states."));
    }
    return boss_support;
}

std::expected<HoverRecord, std::string> copy_hover() {
    auto module = platform::os::bind_loaded_library(kModuleName);
    if (!module) return std::unexpected(std::string("MapForGleaners.dll is not loaded"));
    const auto query_fn = resolve<QueryFn>(*module, "MFG_TY_QUERY_V1");
    const auto copy_fn = resolve<CopyHoverFn>(*module, "MFG_TY_COPY_HOVER_V1");
    if (query_fn == nullptr || copy_fn == nullptr) {
        return std::unexpected(std::string("loaded; no complete read-only v1 API (stock builds are unsupported)"));
    }
    QueryRecord record{};
    if (const std::int32_t result = query_fn(1, &record, sizeof record); result != 0) {
        return std::unexpected(fmt::format("read-only query refused ({})", static_cast<std::uint32_t>(result)));
    }
    std::optional<HoverRefusal> refusal;
    // Version is judged before size and size before flags, since a later field means something
    // only when the earlier ones match. The hover size is compared here so that copy_fn is not
    // called with a different layout.
    if (record.version != 1) {
        refusal = HoverRefusal::UnsupportedAbi;
    } else if (record.size != sizeof(QueryRecord) || record.hover_size != sizeof(HoverRecord)) {
        refusal = HoverRefusal::UnsupportedLayout;
    } else if ((record.flags & kHoverCopy) == 0) {
        refusal = HoverRefusal::MissingCapability;
    }
    if (refusal) return std::unexpected(fmt::format("read-only API refused ({})", to_string(*refusal)));
    HoverRecord hover{};
    if (const std::int32_t result = copy_fn(&hover, sizeof hover); result != 0) {
        return std::unexpected(
            fmt::format("read-only API ready; hover unavailable ({})", static_cast<std::uint32_t>(result)));
    }
    return hover;
}

std::string probe() {
    const auto hover = copy_hover();
    if (!hover) return fmt::format("mfgprobe: {}", hover.error());
    if (auto reason = malformed(*hover)) return fmt::format("mfgprobe: hover refused ({})", to_string(*reason));
    // Shape first, then state, then the marker fields: with state 0 there is no marker whose age
    // or handle could be judged.
    if (hover->state == 0) return "mfgprobe: read-only API ready; no hovered marker";
    if (auto reason = hovered_refusal(*hover)) return fmt::format("mfgprobe: hover refused ({})", to_string(*reason));
    return fmt::format(
        "mfgprobe: hover generation={} handle={} original-flag={} lot-table={} lot-row={} (identity only; TY binding "
        "not established)",
        hover->generation, hover->handle, hover->original_flag, hover->lot_table, hover->lot_row);
}

// Opens a fresh recording and drops the result of an earlier one. Started at 1000, it takes its
// first sample no sooner than 4000.
void MapPinRecorder::start(std::uint64_t now_ms) {
    epoch += 3;
    armed = true;
    active = true;
    seen_generation.reset();
    last_pin.reset();
    last_observation.reset();
    status.reset();
    started_at_ms = now_ms;
    next_sample = now_ms + kFirstSampleMs;
}

void MapPinRecorder::stop() {
    epoch += 1;
    armed = false;
    active = false;
    seen_generation.reset();
    last_pin.reset();
    last_observation.reset();
    status.reset();
}

// Judges one hover without reading the engine. A refusal or NoMarker leaves the recording open,
// except on expiry; an accepted marker closes it, so one recording yields at most one pin.
PinStep pin_recorder_step(MapPinRecorder& r, std::uint64_t now_ms, const HoverRecord& hover) {
    if (!r.active) return Refused{HoverRefusal::Disabled};
    if (expired(r, now_ms)) {
        end_recording(r);
        return Refused{HoverRefusal::StaleSnapshot};
    }
    if (!r.armed) return Refused{HoverRefusal::Disabled};
    if (auto reason = malformed(hover)) return Refused{*reason};
    if (r.seen_generation && hover.generation < *r.seen_generation) return Refused{HoverRefusal::StaleSnapshot};
    // Stored before the marker checks, so a hover refused by them also raises the floor. An equal
    // generation passes, a lower one is stale.
    r.seen_generation = hover.generation;
    if (hover.state == 0) return NoMarker{};
    if (auto reason = hovered_refusal(hover)) return Refused{*reason};
    // Built before end_recording, which raises the epoch: the pin must carry the epoch it was
    // recorded in.
    r.working = PinIdentity{r.epoch, hover.generation, hover.handle, hover.original_flag, hover.lot_table, hover.lot_row};
    RecordedPin pin{r.working, now_ms, now_ms - r.started_at_ms, hover.source_age};
    r.last_pin = pin;
    end_recording(r);
    return pin;
}

// Returns text once per recording, when it closes by a pin or by expiry; in the meantime the
// latest failure is kept in last_observation.
std::optional<std::string> pin_recording(MapPinRecorder& r, std::uint64_t now_ms, bool may_sample) {
    if (!r.active) return std::nullopt;
    if (expired(r, now_ms)) {
        end_recording(r);
        std::string text = fmt::format(
            "Map pin recording ended after 30 seconds without a fresh hover. Last observation: {}",
            r.last_observation ? *r.last_observation : std::string("none; close F6 and release client input"));
        r.status = text;
        return text;
    }
    if (!may_sample) {
        // While sampling is barred the wait starts over: barred at 5000, the next sample is due at
        // 8000. The 30-second limit keeps running.
        r.next_sample = now_ms + kFirstSampleMs;
        return std::nullopt;
    }
    if (now_ms < r.next_sample) return std::nullopt;
    // Moved before the copy, so a failed read also waits 100 ms.
    r.next_sample = now_ms + kSampleEveryMs;
    const auto hover = copy_hover();
    if (!hover) {
        // After a failed copy the remembered generation is dropped, so a later hover with a lower
        // number is not refused as stale.
        r.epoch += 1;
        r.armed = true;
        r.seen_generation.reset();
        r.last_observation = hover.error();
        return std::nullopt;
    }
    const PinStep step = pin_recorder_step(r, now_ms, *hover);
    if (std::holds_alternative<NoMarker>(step)) {
        r.last_observation = "no hovered marker";
        return std::nullopt;
    }
    if (const auto* refused = std::get_if<Refused>(&step)) {
        r.last_observation = fmt::format("hover refused ({})", to_string(refused->reason));
        return std::nullopt;
    }
    const auto& pin = std::get<RecordedPin>(step);
    std::string text = fmt::format(
        "Recorded map pin at client +{} ms, {} ms after starting (source age {} ms): generation={} handle={} "
        "original-flag={} lot-table={} lot-row={}. Historical observation, not a live hover; TY binding not "
        "established.",
        pin.recorded_at_ms, pin.since_start_ms, pin.source_age_ms, pin.pin.generation, pin.pin.handle,
        pin.pin.original_flag, pin.pin.lot_table, pin.pin.lot_row);
    r.status = text;
    return text;
}

}  // namespace kestrune_tessary::map_engine
