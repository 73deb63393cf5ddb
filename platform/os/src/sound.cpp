/*
 * Records each requested sound with its flags instead of playing it, and lets callers read the
 * record back or clear it. One mutex guards the shared list.
 */
#include "platform/os/sound.hpp"

#include <mutex>

namespace platform::os {

namespace {

struct PlayedSounds {
    std::mutex mutex;
    std::vector<SoundRecord> sounds;
};

PlayedSounds& played() {
    // Never destroyed, so it stays usable during static destruction.
    static auto* r = new PlayedSounds;
    return *r;
}

}  // namespace

bool play_sound_alias(std::string_view alias, std::uint32_t flags) {
    auto& r = played();
    std::lock_guard lock(r.mutex);
    r.sounds.push_back(SoundRecord{std::string(alias), flags});
    return true;
}

std::vector<SoundRecord> played_sounds() {
    auto& r = played();
    std::lock_guard lock(r.mutex);
    return r.sounds;
}

void clear_played_sounds() {
    auto& r = played();
    std::lock_guard lock(r.mutex);
    r.sounds.clear();
}

}  // namespace platform::os
