#pragma once
// The process's module services: list the loaded modules, read a module's file path, and find the
// module that holds the client's own code. The host process (or the simulated host, or a test)
// can install its own `ModuleSystem`; by default the Linux one lists the shared objects of this
// process.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/os/error.hpp"

namespace platform::os {

struct ModuleHandle {
    std::uintptr_t value = 0;
    friend bool operator==(ModuleHandle, ModuleHandle) = default;
};

// Result of one read of a module's file name into a caller's buffer of UTF-16 units.
struct FileNameRead {
    std::size_t length = 0;      // units written (without terminator)
    bool insufficient = false;   // the buffer was filled and the system reported it too small
};

class ModuleSystem {
public:
    virtual ~ModuleSystem() = default;
    // Writes up to room.size() handles and returns how many modules the process has (which may
    // exceed room.size()).
    virtual std::expected<std::size_t, SystemError> enumerate(std::span<ModuleHandle> room) = 0;
    virtual std::expected<FileNameRead, SystemError> file_name(ModuleHandle module,
                                                               std::span<char16_t> buffer) = 0;
    // The module that contains the client's own code.
    virtual std::expected<ModuleHandle, SystemError> own_module() = 0;
};

// The process-wide module system (the installed one, else the Linux default).
ModuleSystem& modules();
// Installs `system` (not owned) in place of the default; nullptr restores the default.
void set_module_system(ModuleSystem* system);

// UTF-8 <-> UTF-16 for paths that pass through the module system.
std::u16string to_utf16(std::string_view utf8);
std::string to_utf8(std::u16string_view utf16);

}  // namespace platform::os
