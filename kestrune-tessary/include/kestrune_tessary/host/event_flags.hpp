#pragma once
// The host's event flags: one bit per flag number, held by `CSEventFlagMan` in 1000-bit blocks
// (block id / 1000, bit id % 1000, most significant bit of each byte first). This module is the
// only code that touches the host's flag storage.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ranges>
#include <unordered_set>
#include <vector>

namespace kestrune_tessary::event_flags {

// The flag's current value; false when the manager, the block or a usable storage is missing.
bool get_flag(std::uint32_t flag);

// Sets or clears one flag. False when bingo guards the id or the manager is absent (nothing is
// written then); true otherwise, also when the block is missing and nothing changed: read the
// flag back to learn whether the write landed.
bool set_flag(std::uint32_t flag, bool value);

// The flag's value, or nothing while the manager or the flag's block is missing or unusable:
// a write counts as done only when this reads the written value back.
std::optional<bool> read_flag(std::uint32_t flag);

// `get_flag` for callers that hand a context along with a flag reader.
bool get_flag_thunk(const void* context, std::uint32_t flag);

// How many of the flags read set.
std::size_t count_set_flags(const std::unordered_set<std::uint32_t>& flags);

// `get_flag` for a run of reads within one tick: the manager is looked up at the first read and
// the block of the last flag read is kept for the next flag in it, instead of both being looked
// up again for every flag. The game only makes or moves blocks outside the task's tick, so a
// reader is never kept past the tick it was made in.
class TickFlagReader {
public:
    bool get(std::uint32_t flag);

private:
    bool looked_up_ = false;
    std::uintptr_t manager_ = 0;
    std::optional<std::uint32_t> block_;
    std::uintptr_t bytes_ = 0;
};

struct UnsetFlags {
    std::vector<std::uint32_t> ids;  // distinct unset ids, in the order first met
    std::size_t zero_count = 0;
    std::size_t duplicate_count = 0;
    std::size_t set_count = 0;
    friend bool operator==(const UnsetFlags&, const UnsetFlags&) = default;
};

// The distinct flags of `entries` that are not set. An id of 0 is counted and never read; an id
// already collected counts as a duplicate; an id found set is counted (and read again when it
// repeats).
template <std::ranges::input_range R, class Proj = std::identity>
UnsetFlags collect_unset_flags(R&& entries, Proj proj = {}) {
    UnsetFlags out;
    for (auto&& entry : entries) {
        const std::uint32_t id = std::invoke(proj, entry);
        if (id == 0) {
            ++out.zero_count;
        } else if (std::find(out.ids.begin(), out.ids.end(), id) != out.ids.end()) {
            ++out.duplicate_count;
        } else if (get_flag(id)) {
            ++out.set_count;
        } else {
            out.ids.push_back(id);
        }
    }
    return out;
}

namespace test_support {
// Runs on the writing thread right after a flag write has reached the game's bytes, before
// `set_flag` returns (null: nothing runs): a test holds the writer there to play what another
// thread sees at that moment.
using WriteHook = void (*)(std::uint32_t flag, bool value);
void set_write_hook(WriteHook hook);
}  // namespace test_support

}  // namespace kestrune_tessary::event_flags
