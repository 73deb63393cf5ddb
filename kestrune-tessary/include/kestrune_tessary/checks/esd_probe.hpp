#pragma once
// The talk-command hook's record of when the player last talked: a stamp other modules read to
// tell how long ago a talk script last ran a command. Only the stamp is here until the hook lands.

#include <cstdint>

namespace kestrune_tessary::esd_probe {

// Milliseconds since the process-wide base instant (taken from the host's clock the first time
// anything asks).
std::uint64_t millis_since_base();
// The stamp of the last recorded talk command: its millis_since_base() plus 1; 0 = none yet.
std::uint64_t last_command_stamp();
// What the hook does for each command it records.
void record_command_stamp();

namespace test_support {
// No command recorded, and a new base instant at the next ask.
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::esd_probe
