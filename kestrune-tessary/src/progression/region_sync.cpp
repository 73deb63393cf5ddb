/*
 * Shares region openings between players, in both directions. `queue_inbound` stores what peers
 * announce, and `tick` drains that queue: it opens each region through the region module, keeps
 * those that did not open for the next tick and returns the lines to show. In the other direction
 * `broadcast_tick` gathers the open locks and formats a batch, at most one per time window. The
 * two meet in the announced set, where `tick` enters regions opened on a peer's word and which
 * `broadcast_tick` passes to the formatter. Each piece of state has its own lock, and a poisoned
 * one makes the call do nothing instead of panicking.
 */
#include "kestrune_tessary/progression/region_sync.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "ks_logic/core/text.hpp"
#include "ks_base/log.hpp"
#include "ks_base/sync.hpp"

namespace kestrune_tessary::region_sync {

namespace {

using ks_logic::text::peer_log_text;

struct Queue {
    std::vector<InboundRecord> entries;
    // Limits the warning to one for each spell of a full queue; `tick` clears it when the queue is
    // empty again.
    bool overflow_warned = false;
};

std::atomic<bool>& switch_on() {
    static std::atomic<bool> on{false};
    return on;
}
ks_base::Poisonable<Queue>& queue() {
    static ks_base::Poisonable<Queue> q;
    return q;
}
// Empty until the first region is opened for a peer; readers treat that like an empty set.
ks_base::Poisonable<std::optional<AnnouncedSet>>& announced() {
    static ks_base::Poisonable<std::optional<AnnouncedSet>> a;
    return a;
}
ks_base::Poisonable<std::optional<ks_base::Clock::Monotonic>>& last_broadcast() {
    static ks_base::Poisonable<std::optional<ks_base::Clock::Monotonic>> t;
    return t;
}

// Both names come from outside, so they go through `peer_log_text` before they reach the log.
void warn_unknown(std::string_view region, std::string_view source) {
    ks_base::log::warn(kLogTarget, "RegionSync: '{}' from {} names no region in this seed -- ignored",
                      peer_log_text(region), peer_log_text(source));
}

}  // namespace

void set_enabled(bool on) { switch_on().store(on); }
bool enabled() { return switch_on().load(); }

void queue_inbound(InboundRecord record) {
    if (!enabled()) return;
    // A name this long is in no lock table; answered at once so the queue keeps small entries.
    if (record.region.size() > kRegionBytesLimit) return warn_unknown(record.region, record.source);
    auto q = queue().lock();
    if (!q) return;
    auto& entries = (*q)->entries;
    // Only the region is compared, so the first sender is the one named in the status line.
    // Testing this before the limit keeps a repeat from raising the overflow warning.
    if (std::any_of(entries.begin(), entries.end(), [&](const InboundRecord& e) { return e.region == record.region; })) {
        return;
    }
    if (entries.size() >= kQueueLimit) {
        // `exchange` returns the old value, so only the first drop gets past the test.
        if (!std::exchange((*q)->overflow_warned, true)) {
            ks_base::log::warn(kLogTarget, "RegionSync: inbound queue full ({} regions) -- dropping announcements until it drains",
                              kQueueLimit);
        }
        return;
    }
    entries.push_back(std::move(record));
}

std::vector<std::string> tick(const ks_logic::region::RegionLockConfig& config) {
    std::vector<std::string> lines;
    // Held until the end: a record queued between taking the entries and putting back the kept
    // ones would otherwise be overwritten.
    auto q = queue().lock();
    if (!q) return lines;
    auto taken = std::exchange((*q)->entries, {});
    std::vector<InboundRecord> kept;
    for (auto& entry : taken) {
        const std::string lock_name = fmt::format("{} Lock", entry.region);
        const auto found = config.region_open_flags.find(lock_name);
        if (found == config.region_open_flags.end()) {
            warn_unknown(entry.region, entry.source);
            continue;
        }
        // A region that is already open is dropped without a line and without an entry in the
        // announced set.
        if (event_flags::get_flag(found->second)) continue;
        (void)region::apply_region_lock(config, lock_name);
        // The flag read back decides, not the result of the call above. A region that stays shut
        // keeps its place in the queue and counts towards the limit.
        if (!event_flags::get_flag(found->second)) {
            kept.push_back(std::move(entry));
            continue;
        }
        // Taken while the queue lock is held, as `broadcast_tick` takes it under the timer lock.
        // Code holding the announced lock must therefore not take either of the others.
        if (auto a = announced().lock()) {
            if (!a->get()) a->get().emplace();
            a->get()->insert(entry.region);
        }
        lines.push_back(ks_logic::region_sync::status_line(entry.region, entry.source));
    }
    (*q)->entries = std::move(kept);
    if ((*q)->entries.empty()) (*q)->overflow_warned = false;
    return lines;
}

// Undoes the naming used in `tick`: "Foo Lock" has 8 characters, the suffix 5, which leaves "Foo".
// Sorting makes the result independent of the table's order.
std::vector<std::string> collect_open_lock_names(const ks_logic::region::FlagTable& lock_table) {
    constexpr std::string_view suffix = " Lock";
    std::vector<std::string> names;
    for (const auto& [name, flag] : lock_table) {
        if (name.size() < suffix.size() || !name.ends_with(suffix)) continue;
        if (!event_flags::get_flag(flag)) continue;
        names.emplace_back(name.substr(0, name.size() - suffix.size()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> broadcast_tick(const ks_logic::region::RegionLockConfig& config, ks_base::Clock::Monotonic now) {
    if (!enabled()) return {};
    auto timer = last_broadcast().lock();
    if (!timer) return {};
    // An empty timer means nothing has been sent yet, so the first batch need not wait.
    if (timer->get() && now - *timer->get() < kBroadcastWindow) return {};
    const auto open = collect_open_lock_names(config.region_open_flags);
    // Copied so that the announced lock is free again while the batch is formatted.
    AnnouncedSet snapshot;
    if (auto a = announced().lock(); a && a->get()) snapshot = *a->get();
    auto batch = ks_logic::region_sync::format_batch(true, open, snapshot);
    // An empty batch does not start the window, so a region opened just afterwards can go out at
    // once.
    if (!batch.empty()) timer->get() = now;
    return batch;
}

AnnouncedSet announced_names_snapshot() {
    auto a = announced().lock();
    if (!a || !a->get()) return {};
    return *a->get();
}

// Leaves the switch as it is and skips a cell whose lock is poisoned.
void reset() {
    if (auto q = queue().lock()) **q = Queue{};
    if (auto a = announced().lock()) a->get().reset();
    if (auto t = last_broadcast().lock()) t->get().reset();
}

namespace test_support {

std::size_t pending_count() {
    auto q = queue().lock();
    return q ? (*q)->entries.size() : 0;
}

void poison(Lock lock) {
    const auto unwind = [](auto& cell) {
        try {
            // Throwing while the guard is held is what poisons the cell. The ignoring lock lets
            // this work on a cell that is poisoned already.
            auto guard = cell.lock_ignore_poison();
            throw std::runtime_error("poison");
        } catch (const std::runtime_error&) {
        }
    };
    switch (lock) {
        case Lock::queue: return unwind(queue());
        case Lock::announced: return unwind(announced());
        case Lock::timer: return unwind(last_broadcast());
    }
}

// The poison has to go first, since `reset` passes over poisoned cells and would leave their old
// contents in place.
void reset_process_state() {
    queue().clear_poison();
    announced().clear_poison();
    last_broadcast().clear_poison();
    reset();
    set_enabled(false);
}

}  // namespace test_support

}  // namespace kestrune_tessary::region_sync
