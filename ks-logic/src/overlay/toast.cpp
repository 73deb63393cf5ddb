/*
 * Keeps a bounded queue of timed messages and, separately, turns hint records into one-line texts.
 * new_hint_toasts picks the records whose key has not been seen, hint_toast_text words those that
 * concern the own slot, and fit_text squeezes the words into a fixed width after ascii_safe has
 * made one byte equal one character. HintToastSeen is the memory between calls, so the caller must
 * pass the same one each time.
 */
#include "ks_logic/overlay/toast.hpp"

#include "ks_logic/core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace ks_logic::toast {

void ToastQueue::push_owned(std::string text, std::uint64_t now) {
    auto same = std::find_if(toasts.begin(), toasts.end(), [&](const Toast& t) { return t.text == text; });
    if (same != toasts.end()) {
        // A repeated text restarts its clock but keeps its place, so queue order is not age order
        // and expire has to test the entries one by one.
        same->shown_at = now;
        return;
    }
    toasts.push_back(Toast{std::move(text), now});
    if (toasts.size() > max_toasts) {
        toasts.erase(toasts.begin(), toasts.begin() + static_cast<std::ptrdiff_t>(toasts.size() - max_toasts));
    }
}

void ToastQueue::push_str(std::string_view text, std::uint64_t now) { push_owned(std::string(text), now); }

void ToastQueue::expire(std::uint64_t now) {
    std::erase_if(toasts, [&](const Toast& t) { return age(t, now) >= ttl_ms; });
}

void ToastQueue::remove(std::string_view text) {
    std::erase_if(toasts, [&](const Toast& t) { return t.text == text; });
}

HintKey hint_key(const HintToastRecord& r) {
    return {r.item_id, r.location_id, r.finding_slot, r.receiving_slot};
}

std::vector<std::string> new_hint_toasts(const std::vector<HintToastRecord>& records, HintToastSeen& seen,
                                         std::uint32_t own_slot) {
    std::vector<std::string> texts;
    for (const auto& record : records) {
        // The key is stored even when no text follows, so the first call absorbs the existing
        // records silently and later calls report newcomers only.
        const bool fresh = seen.keys.insert(hint_key(record)).second;
        if (!fresh || !seen.primed) continue;
        if (auto text = hint_toast_text(record, own_slot)) texts.push_back(std::move(*text));
    }
    if (!seen.primed) {
        seen.primed = true;
        return {};
    }
    if (texts.size() > 3) {
        // Counted before the resize: five texts become two plus "...and 3 more hints (F6)", while
        // exactly three are shown as they are.
        const std::size_t dropped = texts.size() - 2;
        texts.resize(2);
        texts.push_back(fmt::format("...and {} more hints (F6)", dropped));
    }
    return texts;
}

std::optional<std::string> hint_toast_text(const HintToastRecord& r, std::uint32_t own_slot) {
    // Tested first, so an own item lying in the own world reads "Hint:" and not "Your world:".
    if (own_slot == r.receiving_slot) {
        return fit_text("Hint: ", r.item, fmt::format(" at {}'s {}", ascii_safe(r.finder_name), r.location));
    }
    if (own_slot == r.finding_slot) {
        return fit_text("Your world: ", r.item, fmt::format(" for {} at {}", ascii_safe(r.receiver_name), r.location));
    }
    return std::nullopt;
}

std::string ascii_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    ks_logic::text::for_each_char(text, [&](std::string_view ch) {
        const auto first = static_cast<unsigned char>(ch.front());
        if (ch.size() > 1 || first > 127) {
            out.push_back('?');
        } else if (first < 32 || first == 127) {
            out.push_back(' ');
        } else {
            out.push_back(static_cast<char>(first));
        }
    });
    return out;
}

std::string fit_text(std::string_view prefix_in, std::string_view item_in, std::string_view rest_in) {
    const std::string prefix = ascii_safe(prefix_in);
    const std::string item = ascii_safe(item_in);
    const std::string rest = ascii_safe(rest_in);
    constexpr std::size_t width = kHintToastWidth;
    const std::size_t p = prefix.size() + rest.size();
    if (p >= width) return (prefix + rest).substr(0, width);
    if (item.size() <= width - p) return prefix + item + rest;
    // With a width of 20, a prefix of 6 and a rest of 8, p is 14, so a 10-character item keeps 20
    // - 3 - 14 = 3 characters before the dots and the line is exactly 20 long.
    if (p < width - 3) return prefix + item.substr(0, width - 3 - p) + "..." + rest;
    return prefix + std::string(width - p, '.') + rest;
}

}  // namespace ks_logic::toast
