/*
 * Holds one process-wide verdict byte; the release store pairs with the acquire load across
 * threads.
 */
#include "kestrune_tessary/delivery/session.hpp"

#include <atomic>

namespace kestrune_tessary::reconcile_io {

namespace {
// arm_or_refuse stores 0 first, then 2 for a fresh character or 1 otherwise once planned.
std::atomic<std::uint8_t> verdict{0};
}

std::uint8_t resume_verdict() { return verdict.load(std::memory_order_acquire); }

void set_resume_verdict(std::uint8_t value) { verdict.store(value, std::memory_order_release); }

void reset_resume_verdict() { set_resume_verdict(0); }

}  // namespace kestrune_tessary::reconcile_io
