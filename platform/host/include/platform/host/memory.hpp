#pragma once
// Plain reads and writes of host memory at raw addresses. The host's records are packed by its
// own compiler, so fields are copied byte-wise rather than through typed pointers.

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace platform::host::memory {

// The user-mode range of a 64-bit process: a host pointer outside it is never followed.
inline constexpr std::uintptr_t kLowestPointer = 0x10000;
inline constexpr std::uintptr_t kHighestPointer = 0x7FFFFFFFFFFE;

constexpr bool plausible_pointer(std::uintptr_t p) {
    return p >= kLowestPointer && p <= kHighestPointer;
}

template <class T>
T read(std::uintptr_t address) {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

template <class T>
void write(std::uintptr_t address, T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}

inline std::uintptr_t read_pointer(std::uintptr_t address) { return read<std::uint64_t>(address); }

// The pointer stored at `address`, or 0 when it is not one that may be followed.
inline std::uintptr_t follow(std::uintptr_t address) {
    const std::uintptr_t p = read_pointer(address);
    return plausible_pointer(p) ? p : 0;
}

inline const std::uint8_t* bytes(std::uintptr_t address) {
    return reinterpret_cast<const std::uint8_t*>(address);
}
inline std::uint8_t* mutable_bytes(std::uintptr_t address) {
    return reinterpret_cast<std::uint8_t*>(address);
}

}  // namespace platform::host::memory
