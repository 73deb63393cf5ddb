/*
 * Moves death, trap and region messages between this game and its peers, in both directions. The
 * broadcast functions empty a batch into the connected client, while the inbound phase drains the
 * driver's event queue and routes what it finds by kind and tag. A death from a peer is only
 * admitted and announced on arrival. The death phase lets the kill go ahead once the withheld
 * runes are on the disk, and then looks for a local death to broadcast. The seed tables supply the
 * slot's name, and with the driver's override they decide whether deaths are linked at all.
 */
#include "kestrune_tessary/core/bounces.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <utility>
#include <variant>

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

// Goes out as the source when no seed config is loaded. is_own does not know this name, so it
// marks nothing as an echo.
constexpr std::string_view kSenderWithoutSlot = "Kestrune";

// Null means that no seed config is loaded yet, which callers must tell apart from a name. The
// pointer reaches into the seed tables and is good only while that config stays in place.
const std::string* slot_name(const SeedTables& seed) {
    return seed.seed_config ? &seed.seed_config->player_name : nullptr;
}

std::string sender(const SeedTables& seed) {
    const std::string* name = slot_name(seed);
    return name ? *name : std::string(kSenderWithoutSlot);
}

// Seconds with their fraction, so 1500 ms after the epoch gives 1.5. A clock set before the epoch
// gives 0 instead of a negative time.
double wall_seconds(const TickContext& ctx) {
    const auto since = ctx.clock.wall_now().time_since_epoch();
    if (since.count() < 0) return 0.0;
    return std::chrono::duration<double>(since).count();
}

// Sends one bounce under a single tag and consumes the data. The error is handed back so that each
// caller can log it under its own link's name.
std::expected<void, tessary_rs::error::Error> send_bounce(tc::Client& client, std::string_view tag,
                                                         boost::json::object data) {
    tp::Bounce bounce;
    bounce.tags = std::set<std::string>{std::string(tag)};
    bounce.data = std::optional<boost::json::value>(boost::json::value(std::move(data)));
    return client.send(tp::ClientMessage{std::move(bounce)});
}

// Exact, case-sensitive match. Without a slot name nothing counts as our own.
bool is_own(const SeedTables& seed, std::string_view source) {
    const std::string* name = slot_name(seed);
    return name != nullptr && *name == source;
}

// The order of the tests matters: our own echo is dropped without a word, then the setting is
// checked, and only a death that passes both reaches admit_inbound. A death ignored here therefore
// never touches the amnesty.
void on_death_link(const TickContext& ctx, const SeedTables& seed, const tc::event::DeathLink& event) {
    if (is_own(seed, event.source)) return;
    const std::string source = peer_log_text(event.source);
    if (!death_link_in_effect(ctx, seed)) {
        ks_base::log::info(kLogTarget, "DeathLink received from '{}' but disabled for this slot -- ignored", source);
        return;
    }
    ks_base::log::info(kLogTarget, "DeathLink received from '{}'", source);
    if (!deathlink::admit_inbound()) {
        ks_base::log::info(kLogTarget, "DeathLink received from '{}' but inbound amnesty pardoned it", source);
        return;
    }
    std::string notice = ks_logic::deathlink::incoming_notice_text(event.source, event.cause);
    // The console line is built first, because the next statement moves the text away into the
    // toast.
    shared::core::log_rich(ctx.driver, tc::rich_text_from_str(notice));
    ctx.toasts.push_owned(std::move(notice), core_clock_ms(ctx));
}

// A bounce with no data is dropped silently, but data of the wrong shape is logged. The source is
// checked before the trap name, so an echo of our own ends quietly even if its trap name is
// missing.
void on_trap_link(const TickContext& ctx, const SeedTables& seed, const std::optional<boost::json::value>& data) {
    if (!data) return;
    const auto* object = data->if_object();
    const auto* source = object ? object->if_contains("source") : nullptr;
    if (source == nullptr || !source->is_string()) {
        ks_base::log::warn(kLogTarget, "TrapLink: inbound bounce has no string source -- ignored");
        return;
    }
    // A view into the event's JSON, which the inbound phase keeps alive for the length of this
    // call.
    const std::string_view from(source->get_string());
    if (is_own(seed, from)) return;
    const auto* trap_name = object->if_contains("trap_name");
    if (trap_name == nullptr || !trap_name->is_string()) {
        ks_base::log::warn(kLogTarget, "TrapLink: inbound bounce from {} has no trap_name -- ignored",
                          peer_log_text(from));
        return;
    }
    traps::enqueue_from_trap_link(std::string_view(trap_name->get_string()), from, core_clock_ms(ctx));
}

// Nothing is handled before the slot data is applied. A bounce with both tags goes to the trap
// link alone while that is on; with it off, the same bounce can still count as a region message.
void on_bounced(const TickContext& ctx, const SeedTables& seed, const tc::event::Bounced& event) {
    if (!seed.slot_data_applied || !event.tags) return;
    if (traps::trap_link() && event.tags->contains("TrapLink")) {
        on_trap_link(ctx, seed, event.data);
        return;
    }
    if (!region_sync::enabled() || !event.tags->contains("RegionSync")) return;
    // Missing data becomes a JSON null, which leaves read_bounce to judge every case in one place.
    const boost::json::value data = event.data.value_or(boost::json::value());
    const std::string* own = slot_name(seed);
    auto record = ks_logic::region_sync::read_bounce(data, own ? std::optional<std::string_view>(*own) : std::nullopt);
    if (!record) {
        ks_base::log::debug(kLogTarget, "RegionSync: inbound bounce not applicable (own echo or malformed)");
        return;
    }
    region_sync::queue_inbound(std::move(*record));
}

}  // namespace

std::string default_death_cause() { return "A Drevish died in the Hallowreach."; }

// The override wins in both directions, even before any slot data: set to false, it turns the link
// off for a slot whose options ask for it. Without an override, slot data, tag options and the
// option itself must all be there.
bool death_link_in_effect(const TickContext& ctx, const SeedTables& seed) {
    if (ctx.driver.death_link_override) return *ctx.driver.death_link_override;
    return seed.slot_data_applied && seed.tag_options && seed.tag_options->death_link;
}

// The batch is emptied before the client is looked up, so regions gathered without a connection
// are dropped, not sent late. A failed send is logged and the loop goes on to the next region.
void broadcast_region_sync(const TickContext& ctx, const SeedTables& seed, std::vector<std::string>& batch) {
    auto regions = std::exchange(batch, {});
    auto* client = connected_client(ctx);
    if (client == nullptr) return;
    for (auto& region : regions) {
        auto data = ks_logic::region_sync::build_message(sender(seed), region, wall_seconds(ctx));
        if (auto sent = send_bounce(*client, "RegionSync", std::move(data)); !sent) {
            ks_base::log::warn(kLogTarget, "RegionSync: broadcast failed: {}", tessary_rs::error::to_string(sent.error()));
        }
    }
}

// Follows the same rule as the region broadcast: names taken without a connection are not kept.
// Each trap goes out as its own bounce, with the source and trap_name keys that on_trap_link reads
// on the other side.
PhaseResult trap_link_broadcast_phase(const TickContext& ctx, const SeedTables& seed, ReceiveState& receive) {
    auto names = std::exchange(receive.trap_link_names, {});
    auto* client = connected_client(ctx);
    if (client == nullptr) return PhaseResult::next();
    for (auto& name : names) {
        boost::json::object data;
        data["time"] = wall_seconds(ctx);
        data["source"] = sender(seed);
        data["trap_name"] = name;
        if (auto sent = send_bounce(*client, "TrapLink", std::move(data)); !sent) {
            ks_base::log::warn(kLogTarget, "TrapLink: broadcast failed: {}", tessary_rs::error::to_string(sent.error()));
        }
    }
    return PhaseResult::next();
}

// The driver's queue is taken whole every tick, so that events nobody handles do not pile up.
PhaseResult inbound_events_phase(const TickContext& ctx, const SeedTables& seed) {
    // The handlers walk a local list, so an event queued while they run lands in the fresh queue
    // and waits for the next call.
    auto events = std::exchange(ctx.driver.events, {});
    for (const auto& event : events) {
        if (const auto* death = std::get_if<tc::event::DeathLink>(&event)) {
            on_death_link(ctx, seed, *death);
        } else if (const auto* bounced = std::get_if<tc::event::Bounced>(&event)) {
            on_bounced(ctx, seed, *bounced);
        }
    }
    return PhaseResult::next();
}

// Runs in a fixed order: the pending kill, the clean-up of its save state, then the search for a
// local death. The callback answers whether the kill may go ahead now; false keeps it pending.
PhaseResult death_link_phase(const TickContext& ctx, const SeedTables& seed, const ReceiveState& receive,
                             SaveFileState& save, const std::function<void()>& write_save) {
    const bool in_effect = death_link_in_effect(ctx, seed);
    // The withheld runes reach the save before the kill writes 0: a restart before the respawn
    // still gives them back. The frame never waits for the disk: the kill stays pending until
    // the writer has put down a text that carries them.
    deathlink::apply_incoming_kill(in_effect, [&](std::uint32_t runes) {
        // With no bound character or no save path there is nowhere to keep the runes, so the kill
        // is not held back.
        if (!receive.bound_character || !save.save_path) return true;
        const auto kept = save.withheld_runes.find(*receive.bound_character);
        // A write is needed when the entry is missing, holds another amount, or has no write noted
        // for it yet.
        if (kept == save.withheld_runes.end() || kept->second != runes || !save.withheld_runes_write) {
            save.withheld_runes.insert_or_assign(*receive.bound_character, runes);
            write_save();
            // Read after write_save, so the number covers that write. With 7 noted, a landed count
            // of 6 keeps the kill waiting and 7 or more releases it.
            save.withheld_runes_write = save.save_writes_submitted;
            return false;
        }
        // Any write from that one on carries the runes; only one that reached the disk lets the
        // kill go ahead.
        if (save.save_writes_landed->load(std::memory_order_acquire) >= *save.withheld_runes_write) return true;
        // Failed at 7 against 8 submitted returns here, since the newer write may still land; 8
        // against 8 goes on to the retry.
        if (save.save_writes_failed->load(std::memory_order_acquire) < save.save_writes_submitted) return false;
        // The last write failed and none is under way: the kill waits, and the write is tried
        // again now and then (each failure logs its own error line).
        const auto now = ctx.clock.now();
        if (!save.withheld_runes_failure_told) {
            save.withheld_runes_failure_told = true;
            ks_base::log::warn(kLogTarget,
                              "DeathLink: incoming kill on hold -- the save state that keeps the {} withheld runes "
                              "could not be written; it is written again every {} s and the kill goes ahead once it "
                              "is on the disk",
                              runes, kWithheldRunesRetry.count());
            ctx.toasts.push_str(kKillOnHoldToast, core_clock_ms(ctx));
        }
        // The first pass only sets the deadline, so the first rewrite comes a full interval after
        // the failure was noticed. The noted write number stays as it is, because a later write
        // also meets the test above.
        if (!save.withheld_runes_retry_at) save.withheld_runes_retry_at = now + kWithheldRunesRetry;
        if (now >= *save.withheld_runes_retry_at) {
            write_save();
            save.withheld_runes_retry_at = now + kWithheldRunesRetry;
        }
        return false;
    });
    if (!deathlink::withholding() && !deathlink::kill_pending()) {
        save.withheld_runes_write.reset();
        save.withheld_runes_retry_at.reset();
        save.withheld_runes_failure_told = false;
        // Only an entry that was really removed causes a write; otherwise every quiet tick would
        // submit one.
        if (receive.bound_character && save.withheld_runes.erase(*receive.bound_character) > 0) write_save();
    }

    // Detection that did not run on the frames before (DeathLink was out of effect, or the tick
    // was held back while the connection was down) must not mistake a death already under way
    // for a fresh one.
    if (!in_effect) {
        ctx.ticks.death_detection_running = false;
        return PhaseResult::next();
    }
    auto* client = connected_client(ctx);
    const std::uint64_t connection = ctx.driver.connections;
    if (!ctx.ticks.death_detection_running) {
        // False marks a gap in detection, true a new connection while detection kept running.
        // After a gap, false is passed even if the connection is new as well.
        deathlink::resume_detection(false);
    } else if (client != nullptr && connection != ctx.ticks.death_detection_connection) {
        deathlink::resume_detection(true);
    }
    ctx.ticks.death_detection_running = true;
    // Kept unchanged while there is no client, so the next connection is compared with the last
    // one that was up.
    if (client != nullptr) ctx.ticks.death_detection_connection = connection;

    // Detection stands first in the test so that it also runs on frames without a client. A death
    // seen on such a frame is not broadcast later.
    if (!deathlink::detect_local_death() || client == nullptr) return PhaseResult::next();
    ks_base::log::info(kLogTarget, "DeathLink: local death detected -> broadcasting");
    const std::string* name = slot_name(seed);
    tc::DeathLinkRequest request;
    request.cause = name ? fmt::format("{} died in the Hallowreach.", *name) : default_death_cause();
    if (auto sent = tc::send_death_link(*client, std::move(request)); !sent) {
        ks_base::log::warn(kLogTarget, "DeathLink: broadcast failed: {}", tessary_rs::error::to_string(sent.error()));
    }
    return PhaseResult::next();
}

}  // namespace kestrune_tessary::core
