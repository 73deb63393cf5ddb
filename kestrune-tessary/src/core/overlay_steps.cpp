/*
 * Keeps one callback per overlay slot in a process-wide, mutex-guarded table: registration fills a
 * slot, and running a step calls whatever its slot holds.
 */
#include "kestrune_tessary/core/overlay_steps.hpp"

#include <array>
#include <mutex>
#include <utility>

namespace kestrune_tessary::core {

namespace {

struct OverlayStepRegistry {
    std::mutex mutex;
    // Indexed without a bounds check, so a slot passed in must be below count.
    std::array<OverlaySlotFn, static_cast<std::size_t>(OverlaySlot::count)> slots;
};

OverlayStepRegistry& registry() {
    // Built on first use, so a registration during static initialisation finds it ready.
    static OverlayStepRegistry r;
    return r;
}

}  // namespace

std::optional<std::string> run_overlay_step(OverlaySlot slot, CoreState& state, const OverlayStepInput& input) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto& fn = r.slots[static_cast<std::size_t>(slot)];
    if (!fn) return std::nullopt;
    // The lock is held through the call: a step that registers or runs another would lock this
    // non-recursive mutex twice.
    return fn(state, input);
}

void register_overlay_step(OverlaySlot slot, OverlaySlotFn fn) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // A later registration replaces the earlier one.
    r.slots[static_cast<std::size_t>(slot)] = std::move(fn);
}

namespace test_support {

bool overlay_step_filled(OverlaySlot slot) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return static_cast<bool>(r.slots[static_cast<std::size_t>(slot)]);
}

void clear_overlay_steps() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& fn : r.slots) fn = nullptr;
}

}  // namespace test_support

}  // namespace kestrune_tessary::core
