#pragma once
// The process logger's front: it stands before the real outputs so that a line logged every frame
// does not flood the log. The first sighting of a line is written; later identical lines (same
// level, target and text) are counted and written as one summary
// "... repeated {} times ({} total): {}" at most once a minute, or after 1000 repeats, and once
// more when the line stops (its entry expires after 30 s unseen or is evicted) or at a flush.
// The table's lock is only ever tried: a logging thread never waits for it, and a record that
// meets it held is written through in full.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ks_base/clock.hpp"
#include "ks_base/log.hpp"
#include "ks_base/sync.hpp"

namespace shared::log_collapse {

struct RepeatEntry {
    ks_base::log::Level level;
    std::string target;
    std::string text;
    ks_base::Clock::Monotonic last_seen;
    ks_base::Clock::Monotonic last_summary;
    std::uint64_t hash;
    std::uint64_t total;
    std::uint64_t pending;
};

class CollapsingLogger final : public ks_base::log::Logger {
public:
    using ClockFn = std::function<ks_base::Clock::Monotonic()>;
    static constexpr std::size_t kCapacity = 16;

    CollapsingLogger(std::unique_ptr<ks_base::log::Logger> inner, ClockFn clock);

    bool enabled(ks_base::log::Level level, std::string_view target) const override;
    void log(const ks_base::log::Record& record) override;
    void flush() override;
    // A fault handler's record bypasses the table (it is never a repeat worth counting) and is
    // handed on only when the outputs are free.
    bool try_log(const ks_base::log::Record& record) override;
    bool try_flush() override;
    // Every pending summary, now, in table order; the entries stay and the outputs are not flushed.
    void write_held_back() override;

    // The table as it stands, for tests; empty when the lock is held elsewhere.
    std::vector<RepeatEntry> entries();

private:
    struct State {
        std::vector<RepeatEntry> table;
        std::string scratch;
    };
    struct Summary {
        ks_base::log::Level level;
        std::string target;
        std::string message;
    };

    static Summary summary_of(const RepeatEntry& entry);
    // Summaries of every pending entry; entries stay. Empty when the lock is not free.
    std::optional<std::vector<Summary>> take_pending();

    std::unique_ptr<ks_base::log::Logger> inner_;
    ClockFn clock_;
    ks_base::Poisonable<State> state_;
};

}  // namespace shared::log_collapse
