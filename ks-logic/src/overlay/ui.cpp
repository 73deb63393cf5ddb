#include "ks_logic/overlay/ui.hpp"

#include <algorithm>

namespace ks_logic::ui {

float fade_alpha(const toast::ToastQueue& queue, const toast::Toast& toast, std::uint64_t now) {
    const std::uint64_t lifetime = queue.ttl_ms;
    const std::uint64_t age = toast::ToastQueue::age(toast, now);
    if (age >= lifetime) return 0.0f;
    const std::uint64_t quarter = lifetime / 4;
    if (age <= lifetime - quarter) return 1.0f;
    // A lifetime under 4 has no quarter to fade over; one more keeps the division meaningful.
    const std::uint64_t span = lifetime < 4 ? quarter + 1 : quarter;
    return std::min(static_cast<float>(lifetime - age) / static_cast<float>(span), 1.0f);
}

}  // namespace ks_logic::ui
