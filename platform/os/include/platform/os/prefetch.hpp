#pragma once
// Reading the client's own image into memory ahead of its first use.

#include <cstddef>

namespace platform::os {

// Brings the read-only pages of the module that holds `address` (its code and constant data) into
// the process's memory and maps them, a small stretch at a time. The first run of each of the
// client's code paths happens on the game's frame, at the session's first tick: without this it
// waits there for every page it touches. For a background thread; returns the bytes it went over
// (0 when the module is not found).
std::size_t prefetch_module_image(const void* address);

// Maps the pages of [address, address + bytes) writable ahead of their first write, without
// changing what they hold; the whole pages inside the range only, a small stretch at a time. A
// block just taken from the system costs the code that first writes each page a fault; asked for
// on a background thread, the faults are paid there. Safe while other threads use the memory, and
// on memory that is freed meanwhile (the call then stops). Returns the bytes mapped.
std::size_t prefault_writable(const void* address, std::size_t bytes);

}  // namespace platform::os
