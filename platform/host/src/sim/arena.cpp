/*
 * Hands out zero-filled, 16-byte-aligned blocks by address and records each one in a map under a
 * mutex, so that blocks nobody released are freed with the arena.
 */
#include "platform/host/sim/arena.hpp"

#include <cstring>
#include <new>

namespace platform::host::sim {

namespace {
constexpr std::align_val_t kAlign{16};
}

Arena::~Arena() {
    for (auto& [block, size] : blocks_) ::operator delete(reinterpret_cast<void*>(block), kAlign);
}

std::uintptr_t Arena::allocate(std::size_t size) {
    if (size == 0) size = 1;
    void* p = ::operator new(size, kAlign);
    std::memset(p, 0, size);
    const auto block = reinterpret_cast<std::uintptr_t>(p);
    std::lock_guard l(mutex_);
    blocks_.emplace(block, size);
    return block;
}

void Arena::release(std::uintptr_t block) {
    std::lock_guard l(mutex_);
    auto it = blocks_.find(block);
    // An address the arena does not hold, such as zero or a block already released, is ignored.
    if (it == blocks_.end()) return;
    ::operator delete(reinterpret_cast<void*>(block), kAlign);
    blocks_.erase(it);
}

std::size_t Arena::live_blocks() const {
    std::lock_guard l(mutex_);
    return blocks_.size();
}

}  // namespace platform::host::sim
