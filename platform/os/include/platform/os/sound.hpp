#pragma once
// Playback of a system sound by its alias (the sound the user's sound scheme assigns to an event
// such as "SystemAsterisk"). This stand-in has no speaker: it records each request with its flags
// and returns at once, as an asynchronous play would. Tests read (and clear) the record.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::os {

enum SoundFlags : std::uint32_t {
    kSoundAsync = 0x0001,      // return at once; never wait for the sound to end
    kSoundNoDefault = 0x0002,  // play nothing when the alias has no sound, not the default beep
    kSoundAlias = 0x00010000,  // the name is a system-event alias, not a file
};

struct SoundRecord {
    std::string alias;
    std::uint32_t flags = 0;
    friend bool operator==(const SoundRecord&, const SoundRecord&) = default;
};

// Plays the system sound `alias`. Safe from any thread; true when the request was accepted.
bool play_sound_alias(std::string_view alias, std::uint32_t flags);

// Every request since the process started or since the last clear, oldest first.
std::vector<SoundRecord> played_sounds();
void clear_played_sounds();

}  // namespace platform::os
