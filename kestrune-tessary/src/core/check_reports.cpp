#include "kestrune_tessary/core/check_reports.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "kestrune_tessary/delivery/reconcile_io.hpp"
#include "ks_logic/checks/collect_cue.hpp"
#include "platform/os/sound.hpp"
#include "ks_base/log.hpp"
#include "tessary_rs/client/requests.hpp"

namespace kestrune_tessary::core {

void play_collect_cue(const TickContext& ctx, CheckState& checks, std::span<const std::int64_t> locations) {
    if (!locations.empty() && ctx.driver.config.sound_cue.value_or(false)) {
        auto decision = ks_logic::collect_cue::decide(checks.collect_cue, locations, core_clock_ms(ctx));
        if (decision.play) {
            platform::os::play_sound_alias(kCollectCueAlias, platform::os::kSoundAlias | platform::os::kSoundNoDefault |
                                                                 platform::os::kSoundAsync);
            if (decision.silenced > 0) {
                ks_base::log::info(kLogTarget, "collect-cue: {} pickup(s) silenced by the {}ms cooldown since the last cue",
                                  decision.silenced, ks_logic::collect_cue::kCooldownMs);
            }
        }
    }
    checks.pending_checks.insert(locations.begin(), locations.end());
}

namespace {

// A check counts as reported once the socket took its frame, but the connection can die before
// the frame leaves or before the server processes it, and nothing else would send it again (the
// goods of a synthetic pickup are gone). So on each new connection the reported checks the server
// does not list as checked go back to the pending set; a check sent twice is harmless there.
void requeue_unconfirmed_checks(const TickContext& ctx, CheckState& checks) {
    auto* client = connected_client(ctx);
    if (!client || checks.reported_checks_connection == ctx.driver.connections) return;
    checks.reported_checks_connection = ctx.driver.connections;
    for (auto it = checks.reported_checks.begin(); it != checks.reported_checks.end();) {
        auto known = client->location_checked.find(*it);
        if (known == client->location_checked.end() || known->second) {
            it = checks.reported_checks.erase(it);  // confirmed, or no location of this slot
            continue;
        }
        checks.pending_checks.insert(*it);
        ++it;
    }
}

}  // namespace

void report_checks(const TickContext& ctx, CheckState& checks) {
    requeue_unconfirmed_checks(ctx, checks);
    if (checks.pending_checks.empty() || reconcile_io::refusal_latched()) return;
    auto taken = std::exchange(checks.pending_checks, {});
    auto* client = connected_client(ctx);
    if (!client) {
        checks.pending_checks = std::move(taken);
        return;
    }

    // The client only answers for this slot's own locations (and refuses to send any other), so
    // an id from elsewhere -- a placeholder row that stands for no location of this seed -- would
    // hold every other check back for good.
    std::erase_if(taken, [&](std::int64_t id) {
        if (client->location_checked.contains(id)) return false;
        ks_base::log::warn(kLogTarget, "check report: location {} is not a location of this slot -- dropped, not reported",
                          id);
        return true;
    });
    tessary_rs::client::retain_unchecked(*client, taken);
    std::vector<std::int64_t> list(taken.begin(), taken.end());  // ascending: the set is ordered
    checks.pending_checks = std::move(taken);
    if (list.empty()) {
        checks.report_deferred = false;
        return;
    }

    if (auto sent = tessary_rs::client::mark_checked(*client, list); sent) {
        for (std::int64_t id : list) {
            checks.pending_checks.erase(id);
            checks.reported_checks.insert(id);
        }
        checks.report_deferred = false;
    } else if (!checks.report_deferred) {
        ks_base::log::warn(kLogTarget, "check report deferred: {} ({} check(s) pending; retrying)", sent.error(),
                          checks.pending_checks.size());
        checks.report_deferred = true;
    }
}

}  // namespace kestrune_tessary::core
