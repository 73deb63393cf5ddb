#pragma once
// The simulated host's heap: zeroed, 16-byte aligned blocks at real addresses of this process, so
// that the client reads the simulated records through raw addresses exactly as in the game.
// A released block is really freed, so that a client which keeps a pointer across a release is
// caught by the address sanitizer just as it would crash the game.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace platform::host::sim {

class Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena();

    // A zeroed block of `size` bytes (at least 1), aligned to 16.
    std::uintptr_t allocate(std::size_t size);
    // Frees a block handed out by `allocate`; other addresses are ignored.
    void release(std::uintptr_t block);
    std::size_t live_blocks() const;

private:
    mutable std::mutex mutex_;
    std::map<std::uintptr_t, std::size_t> blocks_;
};

}  // namespace platform::host::sim
