/*
 * Wraps another logger and holds back repeats of the same line, writing a count in their place.
 * The first occurrence goes through at once; later ones only raise counters in a small table, and
 * a summary is written when an entry expires, is pushed out, passes the count limit or has gone a
 * minute without one. There is no timer: due summaries are found when another line is logged or
 * the logger is flushed. Summaries are gathered under the state lock and written after it is
 * released.
 */
#include "shared/log_collapse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace shared::log_collapse {

namespace {

constexpr auto kExpiry = std::chrono::seconds(30);
constexpr auto kSummaryInterval = std::chrono::seconds(60);
// The limit has to be passed, not reached, so the 1000th held-back repeat triggers "... repeated
// 1000 times (1001 total)".
constexpr std::uint64_t kPendingLimit = 999;

// Whole seconds from `since` to `now`; an instant after `now` counts as no time at all.
std::chrono::seconds elapsed(ks_base::Clock::Monotonic since, ks_base::Clock::Monotonic now) {
    if (since > now) return std::chrono::seconds(0);
    // Rounds down: 29.9 seconds count as 29, so an entry expires only once a full 30 have passed.
    return std::chrono::duration_cast<std::chrono::seconds>(now - since);
}

// FNV-1a over the level, the target and the text; only a quick first comparison.
std::uint64_t line_hash(ks_base::log::Level level, std::string_view target, std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&](std::string_view bytes) {
        for (unsigned char c : bytes) {
            h ^= c;
            h *= 0x100000001b3ull;
        }
    };
    const char lv = static_cast<char>(level);
    mix(std::string_view(&lv, 1));
    mix(target);
    mix(std::string_view("\0", 1));  // keeps ("ab", "c") apart from ("a", "bc")
    mix(text);
    return h;
}

}  // namespace

CollapsingLogger::CollapsingLogger(std::unique_ptr<ks_base::log::Logger> inner, ClockFn clock)
    : inner_(std::move(inner)), clock_(std::move(clock)) {}

bool CollapsingLogger::enabled(ks_base::log::Level level, std::string_view target) const {
    return inner_->enabled(level, target);
}

// Reads the pending count, so callers build the summary before they reset the count or erase the
// entry.
CollapsingLogger::Summary CollapsingLogger::summary_of(const RepeatEntry& e) {
    return Summary{e.level, e.target, fmt::format("... repeated {} times ({} total): {}", e.pending, e.total, e.text)};
}

void CollapsingLogger::log(const ks_base::log::Record& record) {
    if (!inner_->enabled(record.level, record.target)) return;

    std::vector<Summary> queued;
    bool write_record = false;
    {
        bool poisoned = false;
        auto guard = state_.try_lock_ignore_poison(&poisoned);
        // A busy or poisoned lock costs only the collapsing: the line is written directly instead
        // of waiting.
        if (!guard || poisoned) {
            guard.reset();
            inner_->log(record);
            return;
        }
        State& s = **guard;
        const auto now = clock_();
        s.scratch.assign(record.message);
        const std::uint64_t hash = line_hash(record.level, record.target, s.scratch);

        // Expiry keeps the order of the entries that stay.
        std::erase_if(s.table, [&](const RepeatEntry& e) {
            if (elapsed(e.last_seen, now) < kExpiry) return false;
            if (e.pending > 0) queued.push_back(summary_of(e));
            return true;
        });

        auto found = std::find_if(s.table.begin(), s.table.end(), [&](const RepeatEntry& e) {
            // The hash rules out most entries cheaply; the full comparison keeps two lines with
            // equal hashes apart.
            return e.hash == hash && e.level == record.level && e.target == record.target && e.text == s.scratch;
        });
        if (found != s.table.end()) {
            ++found->total;
            ++found->pending;
            found->last_seen = now;
            // A line logged every second from time 0 has 60 repeats pending at second 60 and
            // yields "... repeated 60 times (61 total)".
            if (found->pending > kPendingLimit || elapsed(found->last_summary, now) >= kSummaryInterval) {
                queued.push_back(summary_of(*found));
                found->pending = 0;
                found->last_summary = now;
            }
        } else {
            if (s.table.size() >= kCapacity) {
                // min_element keeps the first of equal candidates: the earlier in table order.
                auto oldest = std::min_element(s.table.begin(), s.table.end(), [](const RepeatEntry& a, const RepeatEntry& b) {
                    return a.last_seen < b.last_seen;
                });
                if (oldest->pending > 0) queued.push_back(summary_of(*oldest));
                s.table.erase(oldest);
            }
            // The new line counts in the total but has nothing pending. Its summary interval
            // starts now, although no summary has been written yet.
            s.table.push_back(RepeatEntry{record.level, std::string(record.target), s.scratch, now, now, hash, 1, 0});
            write_record = true;
        }
    }
    // Outside the lock, so that the outputs' own locks are never taken while it is held.
    for (const auto& summary : queued) inner_->log(ks_base::log::Record{summary.level, summary.target, summary.message});
    if (write_record) inner_->log(record);
}

// Empties the pending counts but keeps the entries, so later repeats are still collapsed and the
// totals go on. No value means the lock was not available; an empty list means nothing was held
// back.
std::optional<std::vector<CollapsingLogger::Summary>> CollapsingLogger::take_pending() {
    bool poisoned = false;
    auto guard = state_.try_lock_ignore_poison(&poisoned);
    if (!guard || poisoned) return std::nullopt;
    std::vector<Summary> queued;
    const auto now = clock_();
    for (auto& e : (*guard)->table) {
        if (e.pending == 0) continue;
        queued.push_back(summary_of(e));
        e.pending = 0;
        e.last_summary = now;
    }
    return queued;
}

void CollapsingLogger::flush() {
    write_held_back();
    inner_->flush();
}

void CollapsingLogger::write_held_back() {
    if (auto queued = take_pending()) {
        for (const auto& summary : *queued) inner_->log(ks_base::log::Record{summary.level, summary.target, summary.message});
    }
}

// Goes past the table, so it needs no state lock. A disabled line counts as success because there
// was nothing to write.
bool CollapsingLogger::try_log(const ks_base::log::Record& record) {
    if (!inner_->enabled(record.level, record.target)) return true;
    return inner_->try_log(record);
}

bool CollapsingLogger::try_flush() {
    bool complete = true;
    if (auto queued = take_pending()) {
        // The call stands left of &&, so a failed summary does not stop the following ones from
        // being tried.
        for (const auto& summary : *queued)
            complete = inner_->try_log(ks_base::log::Record{summary.level, summary.target, summary.message}) && complete;
    } else {
        complete = false;
    }
    return inner_->try_flush() && complete;
}

// Returns a copy of the table, which is also empty when the lock is busy.
std::vector<RepeatEntry> CollapsingLogger::entries() {
    auto guard = state_.try_lock_ignore_poison();
    if (!guard) return {};
    return (*guard)->table;
}

}  // namespace shared::log_collapse
