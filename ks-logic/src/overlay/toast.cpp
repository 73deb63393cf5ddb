#include "ks_logic/overlay/toast.hpp"

#include <algorithm>
#include <utility>

namespace ks_logic::toast {

void ToastQueue::push_owned(std::string text, std::uint64_t now) {
    auto same = std::find_if(toasts.begin(), toasts.end(), [&](const Toast& t) { return t.text == text; });
    if (same != toasts.end()) {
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

}  // namespace ks_logic::toast
