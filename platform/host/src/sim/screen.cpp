/*
 * Places a fade object, its plates and an area-time record in the host's arena and registers the
 * fade object and the record as singletons. Setters and readers work on that same raw memory, so a
 * value written through a looked-up pointer shows in plate, dark and requested_time. The presence
 * switches change registry entries and leave the blocks alone, so a record that is taken away and
 * brought back keeps its contents.
 */
#include "platform/host/sim/screen.hpp"

#include "platform/host/memory.hpp"

namespace platform::host::sim {

namespace {
namespace mem = platform::host::memory;
constexpr std::uintptr_t kPlateTable = 0x10;
constexpr std::uintptr_t kStart = 0x20;
constexpr std::uintptr_t kTarget = 0x24;
constexpr std::uintptr_t kFadeIn = 0x28;
constexpr std::uintptr_t kFadeOut = 0x2C;
// An offset into the area-time block, not into a plate. Three 32-bit words start here: hour,
// minute and second.
constexpr std::uintptr_t kRequested = 0x28;
}  // namespace

SimScreen::SimScreen(SimHost& host) : host_(host) {
    auto& arena = host_.arena();
    fade_ = arena.allocate(0x100);
    for (std::size_t i = 0; i < kPlates; ++i) {
        plates_[i] = arena.allocate(0x40);
        // The pointer table has 8 bytes per plate, so entry 1 sits at 0x10 + 8 = 0x18.
        mem::write<std::uint64_t>(fade_ + kPlateTable + i * 8, plates_[i]);
    }
    area_time_ = arena.allocate(0x60);
    set_requested_time({12, 0, 0});
    set_fade_present(true);
    set_area_time_present(true);
}

SimScreen::~SimScreen() {
    host_.remove_singleton("CSFade");
    host_.remove_singleton("WorldAreaTime");
}

FadePlate SimScreen::plate(std::size_t index) const {
    const std::uintptr_t p = plates_.at(index);
    return {mem::read<float>(p + kStart), mem::read<float>(p + kTarget), mem::read<float>(p + kFadeIn),
            mem::read<float>(p + kFadeOut)};
}

bool SimScreen::dark() const {
    for (std::size_t i = 0; i < kPlates; ++i) {
        // Judged by the target, not by the start value: one plate with a target below 1.0 makes
        // the answer false.
        if (plate(i).target_opacity < 1.0F) return false;
    }
    return true;
}

TimeOfDay SimScreen::requested_time() const {
    return {mem::read<std::uint32_t>(area_time_ + kRequested), mem::read<std::uint32_t>(area_time_ + kRequested + 4),
            mem::read<std::uint32_t>(area_time_ + kRequested + 8)};
}

void SimScreen::set_requested_time(TimeOfDay time) {
    mem::write<std::uint32_t>(area_time_ + kRequested, time.hour);
    mem::write<std::uint32_t>(area_time_ + kRequested + 4, time.minute);
    mem::write<std::uint32_t>(area_time_ + kRequested + 8, time.second);
}

void SimScreen::set_fade_present(bool present) {
    if (present) {
        host_.set_singleton("CSFade", fade_);
    } else {
        host_.remove_singleton("CSFade");
    }
}

void SimScreen::set_area_time_present(bool present) {
    if (present) {
        host_.set_singleton("WorldAreaTime", area_time_);
    } else {
        host_.remove_singleton("WorldAreaTime");
    }
}

}  // namespace platform::host::sim
