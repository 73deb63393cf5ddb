#include "kestrune_tessary/delivery/reconcile_io.hpp"

#include <atomic>

namespace kestrune_tessary::reconcile_io {

namespace {
std::atomic<bool> refusal{false};
}

bool refusal_latched() { return refusal.load(std::memory_order_acquire); }

void set_refusal_latched(bool latched) { refusal.store(latched, std::memory_order_release); }

}  // namespace kestrune_tessary::reconcile_io
