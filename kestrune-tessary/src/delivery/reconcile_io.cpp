#include "kestrune_tessary/delivery/reconcile_io.hpp"

#include <atomic>

namespace kestrune_tessary::reconcile_io {

namespace {
std::atomic<bool> refusal{false};
}

bool refusal_latched() { return refusal.load(std::memory_order_acquire); }

void set_refusal_latched(bool latched) { refusal.store(latched, std::memory_order_release); }

bool release_refusal_at_menu() { return refusal.exchange(false, std::memory_order_acq_rel); }

void disarm_on_room_change(std::string_view) {}

}  // namespace kestrune_tessary::reconcile_io
