#pragma once
// Numbers the overlay's windows draw with, kept apart from the drawing so they can be checked
// without a user interface.

#include <cstdint>

#include "ks_logic/overlay/toast.hpp"

namespace ks_logic::ui {

// A toast's opacity at `now`: opaque for the first three quarters of the queue's lifetime, then
// fading linearly, 0 once expired.
float fade_alpha(const toast::ToastQueue& queue, const toast::Toast& toast, std::uint64_t now);

}  // namespace ks_logic::ui
