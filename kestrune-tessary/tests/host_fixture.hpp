#pragma once
// Hand-laid host records for tests: zeroed, aligned bytes at real addresses, filled field by
// field at the offsets the host uses, without the simulated host's builders.

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace ks_test {

class RawMemory {
public:
    ~RawMemory() {
        for (void* p : blocks_) ::operator delete(p, std::align_val_t{16});
    }
    std::uintptr_t block(std::size_t size) {
        void* p = ::operator new(size, std::align_val_t{16});
        std::memset(p, 0, size);
        blocks_.push_back(p);
        return reinterpret_cast<std::uintptr_t>(p);
    }
    static void u8(std::uintptr_t at, std::uint8_t v) { std::memcpy(reinterpret_cast<void*>(at), &v, 1); }
    static void u16(std::uintptr_t at, std::uint16_t v) { std::memcpy(reinterpret_cast<void*>(at), &v, 2); }
    static void u32(std::uintptr_t at, std::uint32_t v) { std::memcpy(reinterpret_cast<void*>(at), &v, 4); }
    static void u64(std::uintptr_t at, std::uint64_t v) { std::memcpy(reinterpret_cast<void*>(at), &v, 8); }
    static std::uint8_t byte(std::uintptr_t at) { return *reinterpret_cast<const std::uint8_t*>(at); }

private:
    std::vector<void*> blocks_;
};

}  // namespace ks_test
