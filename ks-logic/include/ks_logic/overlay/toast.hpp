#pragma once
// The short notices shown near the bottom-left corner of the game's window. The queue keeps the
// newest few; a notice whose text is already on screen only restarts its time, so a notice that
// repeats every frame stays one toast. Times are milliseconds on one monotonic clock the callers
// supply; the queue never reads a clock itself.

#include <cstdint>
#include <string>
#include <string_view>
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

}  // namespace ks_logic::toast
