#pragma once
// The short notices shown near the bottom-left corner of the game's window. The queue keeps the
// newest few; a notice whose text is already on screen only restarts its time, so a notice that
// repeats every frame stays one toast. Times are milliseconds on one monotonic clock the callers
// supply; the queue never reads a clock itself.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace ks_logic::toast {

struct Toast {
    std::string text;
    std::uint64_t shown_at = 0;  // when it was pushed or last refreshed

    bool operator==(const Toast&) const = default;
};

struct ToastQueue {
    std::vector<Toast> toasts;  // oldest first
    std::uint64_t max_toasts = 4;
    std::uint64_t ttl_ms = 6000;

    // Refreshes the toast with an equal text in place, or appends a new one and drops the oldest
    // beyond `max_toasts`.
    void push_owned(std::string text, std::uint64_t now);
    void push_str(std::string_view text, std::uint64_t now);
    // Drops every toast whose age (0 when `now` is earlier than its time) reached `ttl_ms`.
    void expire(std::uint64_t now);
    // Drops every toast with this text.
    void remove(std::string_view text);

    // The age of a toast at `now`, saturating at 0.
    static std::uint64_t age(const Toast& toast, std::uint64_t now) {
        return now > toast.shown_at ? now - toast.shown_at : 0;
    }
};

// One hint print of the connection log, as the hint notices read it.
struct HintToastRecord {
    std::string item;
    std::string location;
    std::string finder_name;
    std::string receiver_name;
    std::int64_t item_id = 0;
    std::int64_t location_id = 0;
    std::uint32_t finding_slot = 0;
    std::uint32_t receiving_slot = 0;
};

// (item id, location id, finding slot, receiving slot): the same hint printed again is the same key.
using HintKey = std::tuple<std::int64_t, std::int64_t, std::uint32_t, std::uint32_t>;
HintKey hint_key(const HintToastRecord& record);

// The hints seen so far; the first pass only learns them (primes) and toasts nothing, so the hints
// already in the log when the seed starts never pop up.
struct HintToastSeen {
    std::set<HintKey> keys;
    bool primed = false;
};

// The toast texts of the hints in `records` (log order) not seen before; more than three become
// the first two and one "...and {} more hints (F6)".
std::vector<std::string> new_hint_toasts(const std::vector<HintToastRecord>& records, HintToastSeen& seen,
                                         std::uint32_t own_slot);
// "Hint: " for the own item, "Your world: " for a location of the own world, nothing otherwise.
std::optional<std::string> hint_toast_text(const HintToastRecord& record, std::uint32_t own_slot);
// The toast font has ASCII only: controls and DEL become a space, anything beyond ASCII "?".
std::string ascii_safe(std::string_view text);
// prefix + item + rest in at most 80 characters; the item gives way first.
std::string fit_text(std::string_view prefix, std::string_view item, std::string_view rest);

inline constexpr std::size_t kHintToastWidth = 80;

}  // namespace ks_logic::toast
