#include "kestrune_tessary/core/bounces.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <utility>
#include <variant>

#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/core/save_persistence.hpp"
#include "kestrune_tessary/gameplay/deathlink.hpp"
#include "kestrune_tessary/gameplay/traps.hpp"
#include "kestrune_tessary/progression/region_sync.hpp"
#include "ks_logic/progression/region_sync.hpp"
#include "ks_logic/core/text.hpp"
#include "ks_logic/gameplay/deathlink.hpp"
#include "shared/core_driver.hpp"
#include "ks_base/log.hpp"
#include "tessary_rs/client.hpp"

namespace kestrune_tessary::core {

namespace {

namespace tc = tessary_rs::client;
namespace tp = tessary_rs::protocol;
using ks_logic::text::peer_log_text;

constexpr std::string_view kSenderWithoutSlot = "Kestrune";

const std::string* slot_name(const CoreState& state) {
    return state.seed.seed_config ? &state.seed.seed_config->player_name : nullptr;
}

std::string sender(const CoreState& state) {
    const std::string* name = slot_name(state);
    return name ? *name : std::string(kSenderWithoutSlot);
}

double wall_seconds(const CoreState& state) {
    const auto since = state.clock.wall_now().time_since_epoch();
    if (since.count() < 0) return 0.0;
    return std::chrono::duration<double>(since).count();
}

std::expected<void, tessary_rs::error::Error> send_bounce(tc::Client& client, std::string_view tag,
                                                         boost::json::object data) {
    tp::Bounce bounce;
    bounce.tags = std::set<std::string>{std::string(tag)};
    bounce.data = std::optional<boost::json::value>(boost::json::value(std::move(data)));
    return client.send(tp::ClientMessage{std::move(bounce)});
}

bool is_own(const CoreState& state, std::string_view source) {
    const std::string* name = slot_name(state);
    return name != nullptr && *name == source;
}

void on_death_link(CoreState& state, const tc::event::DeathLink& event) {
    if (is_own(state, event.source)) return;
    const std::string source = peer_log_text(event.source);
    if (!death_link_in_effect(state)) {
        ks_base::log::info(kLogTarget, "DeathLink received from '{}' but disabled for this slot -- ignored", source);
        return;
    }
    ks_base::log::info(kLogTarget, "DeathLink received from '{}'", source);
    if (!deathlink::admit_inbound()) {
        ks_base::log::info(kLogTarget, "DeathLink received from '{}' but inbound amnesty pardoned it", source);
        return;
    }
    std::string notice = ks_logic::deathlink::notice_text(event.source, event.cause);
    shared::core::log_rich(state.driver, tc::rich_text_from_str(notice));
    state.toasts.push_owned(std::move(notice), core_clock_ms(state));
}

void on_trap_link(CoreState& state, const std::optional<boost::json::value>& data) {
    if (!data) return;
    const auto* object = data->if_object();
    const auto* source = object ? object->if_contains("source") : nullptr;
    if (source == nullptr || !source->is_string()) {
        ks_base::log::warn(kLogTarget, "TrapLink: inbound bounce has no string source -- ignored");
        return;
    }
    const std::string_view from(source->get_string());
    if (is_own(state, from)) return;
    const auto* trap_name = object->if_contains("trap_name");
    if (trap_name == nullptr || !trap_name->is_string()) {
        ks_base::log::warn(kLogTarget, "TrapLink: inbound bounce from {} has no trap_name -- ignored",
                          peer_log_text(from));
        return;
    }
    traps::enqueue_from_trap_link(std::string_view(trap_name->get_string()), from, core_clock_ms(state));
}

void on_bounced(CoreState& state, const tc::event::Bounced& event) {
    if (!state.seed.slot_data_applied || !event.tags) return;
    if (traps::trap_link() && event.tags->contains("TrapLink")) {
        on_trap_link(state, event.data);
        return;
    }
    if (!region_sync::enabled() || !event.tags->contains("RegionSync")) return;
    const boost::json::value data = event.data.value_or(boost::json::value());
    const std::string* own = slot_name(state);
    auto record = ks_logic::region_sync::read_bounce(data, own ? std::optional<std::string_view>(*own) : std::nullopt);
    if (!record) {
        ks_base::log::debug(kLogTarget, "RegionSync: inbound bounce not applicable (own echo or malformed)");
        return;
    }
    region_sync::queue_inbound(std::move(*record));
}

}  // namespace

std::string default_death_cause() { return "A Drevish died in the Hallowreach."; }

bool death_link_in_effect(const CoreState& state) {
    if (state.driver.death_link_override) return *state.driver.death_link_override;
    return state.seed.slot_data_applied && state.seed.tag_options && state.seed.tag_options->death_link;
}

void broadcast_region_sync(CoreState& state, std::vector<std::string>& batch) {
    auto regions = std::exchange(batch, {});
    auto* client = connected_client(state);
    if (client == nullptr) return;
    for (auto& region : regions) {
        auto data = ks_logic::region_sync::build_message(sender(state), region, wall_seconds(state));
        if (auto sent = send_bounce(*client, "RegionSync", std::move(data)); !sent) {
            ks_base::log::warn(kLogTarget, "RegionSync: broadcast failed: {}", tessary_rs::error::to_string(sent.error()));
        }
    }
}

PhaseResult trap_link_broadcast_phase(CoreState& state, TickFrame&) {
    auto names = std::exchange(state.receive.trap_link_names, {});
    auto* client = connected_client(state);
    if (client == nullptr) return PhaseResult::next();
    for (auto& name : names) {
        boost::json::object data;
        data["time"] = wall_seconds(state);
        data["source"] = sender(state);
        data["trap_name"] = name;
        if (auto sent = send_bounce(*client, "TrapLink", std::move(data)); !sent) {
            ks_base::log::warn(kLogTarget, "TrapLink: broadcast failed: {}", tessary_rs::error::to_string(sent.error()));
        }
    }
    return PhaseResult::next();
}

// The driver's queue is taken whole every tick, so that events nobody handles do not pile up.
PhaseResult inbound_events_phase(CoreState& state, TickFrame&) {
    auto events = std::exchange(state.driver.events, {});
    for (const auto& event : events) {
        if (const auto* death = std::get_if<tc::event::DeathLink>(&event)) {
            on_death_link(state, *death);
        } else if (const auto* bounced = std::get_if<tc::event::Bounced>(&event)) {
            on_bounced(state, *bounced);
        }
    }
    return PhaseResult::next();
}

PhaseResult death_link_phase(CoreState& state, TickFrame&) {
    const bool in_effect = death_link_in_effect(state);
    // The withheld runes reach the save before the kill writes 0: a restart before the respawn
    // still gives them back. The frame never waits for the disk: the kill stays pending until
    // the writer has put down a text that carries them.
    deathlink::apply_incoming_kill(in_effect, [&state](std::uint32_t runes) {
        if (!state.receive.bound_character || !state.save.save_path) return true;
        const auto kept = state.save.withheld_runes.find(*state.receive.bound_character);
        if (kept == state.save.withheld_runes.end() || kept->second != runes || !state.save.withheld_runes_write) {
            state.save.withheld_runes.insert_or_assign(*state.receive.bound_character, runes);
            write_save_state(state.save, state.receive, state.bingo, state.checks, state.session_start);
            state.save.withheld_runes_write = state.save.save_writes_submitted;
            return false;
        }
        // Any write from that one on carries the runes; only one that reached the disk lets the
        // kill go ahead.
        if (state.save.save_writes_landed->load(std::memory_order_acquire) >= *state.save.withheld_runes_write) return true;
        if (state.save.save_writes_failed->load(std::memory_order_acquire) < state.save.save_writes_submitted) return false;
        // The last write failed and none is under way: the kill waits, and the write is tried
        // again now and then (each failure logs its own error line).
        const auto now = state.clock.now();
        if (!state.save.withheld_runes_failure_told) {
            state.save.withheld_runes_failure_told = true;
            ks_base::log::warn(kLogTarget,
                              "DeathLink: incoming kill on hold -- the save state that keeps the {} withheld runes "
                              "could not be written; it is written again every {} s and the kill goes ahead once it "
                              "is on the disk",
                              runes, kWithheldRunesRetry.count());
            state.toasts.push_str(kKillOnHoldToast, core_clock_ms(state));
        }
        if (!state.save.withheld_runes_retry_at) state.save.withheld_runes_retry_at = now + kWithheldRunesRetry;
        if (now >= *state.save.withheld_runes_retry_at) {
            write_save_state(state.save, state.receive, state.bingo, state.checks, state.session_start);
            state.save.withheld_runes_retry_at = now + kWithheldRunesRetry;
        }
        return false;
    });
    if (!deathlink::withholding() && !deathlink::kill_pending()) {
        state.save.withheld_runes_write.reset();
        state.save.withheld_runes_retry_at.reset();
        state.save.withheld_runes_failure_told = false;
        if (state.receive.bound_character && state.save.withheld_runes.erase(*state.receive.bound_character) > 0) write_save_state(state.save, state.receive, state.bingo, state.checks, state.session_start);
    }

    // Detection that did not run on the frames before (DeathLink was out of effect, or the tick
    // was held back while the connection was down) must not mistake a death already under way
    // for a fresh one.
    if (!in_effect) {
        state.ticks.death_detection_running = false;
        return PhaseResult::next();
    }
    auto* client = connected_client(state);
    const std::uint64_t connection = state.driver.connections;
    if (!state.ticks.death_detection_running) {
        deathlink::resume_detection(false);
    } else if (client != nullptr && connection != state.ticks.death_detection_connection) {
        deathlink::resume_detection(true);
    }
    state.ticks.death_detection_running = true;
    if (client != nullptr) state.ticks.death_detection_connection = connection;

    if (!deathlink::detect_local_death() || client == nullptr) return PhaseResult::next();
    ks_base::log::info(kLogTarget, "DeathLink: local death detected -> broadcasting");
    const std::string* name = slot_name(state);
    tc::DeathLinkRequest request;
    request.cause = name ? fmt::format("{} died in the Hallowreach.", *name) : default_death_cause();
    if (auto sent = tc::send_death_link(*client, std::move(request)); !sent) {
        ks_base::log::warn(kLogTarget, "DeathLink: broadcast failed: {}", tessary_rs::error::to_string(sent.error()));
    }
    return PhaseResult::next();
}

}  // namespace kestrune_tessary::core
