#pragma once
// A module system with a list of module paths the test chooses.
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/os/modules.hpp"

namespace shared::testing {

class FakeModules final : public platform::os::ModuleSystem {
public:
    std::vector<std::string> paths;      // module i has handle 0x1000 * (i + 1)
    std::size_t own = 0;                 // index of the client library
    bool own_fails = false;
    std::vector<std::size_t> unreadable; // modules whose path cannot be read
    // Modules added after each enumerate call (a list that grows while it is read).
    std::vector<std::vector<std::string>> growth;
    int enumerate_calls = 0;

    std::expected<std::size_t, platform::os::SystemError> enumerate(
        std::span<platform::os::ModuleHandle> room) override {
        for (std::size_t i = 0; i < paths.size() && i < room.size(); ++i) room[i] = handle(i);
        std::size_t count = paths.size();
        if (static_cast<std::size_t>(enumerate_calls) < growth.size()) {
            for (auto& p : growth[static_cast<std::size_t>(enumerate_calls)]) paths.push_back(p);
        }
        ++enumerate_calls;
        return count;
    }

    std::expected<platform::os::FileNameRead, platform::os::SystemError> file_name(
        platform::os::ModuleHandle module, std::span<char16_t> buffer) override {
        std::size_t i = module.value / 0x1000 - 1;
        if (i >= paths.size()) return std::unexpected(platform::os::SystemError{2, "no such module"});
        for (auto u : unreadable)
            if (u == i) return std::unexpected(platform::os::SystemError{5, "Access is denied."});
        std::u16string path = platform::os::to_utf16(paths[i]);
        std::size_t n = std::min(path.size(), buffer.size());
        std::copy_n(path.begin(), n, buffer.begin());
        return platform::os::FileNameRead{n, path.size() >= buffer.size()};
    }

    std::expected<platform::os::ModuleHandle, platform::os::SystemError> own_module() override {
        if (own_fails) return std::unexpected(platform::os::SystemError{126, "module not found"});
        return handle(own);
    }

    static platform::os::ModuleHandle handle(std::size_t i) { return {0x1000 * (i + 1)}; }
};

// Installs a module system for the lifetime of the scope.
class ScopedModules {
public:
    explicit ScopedModules(platform::os::ModuleSystem& m) { platform::os::set_module_system(&m); }
    ~ScopedModules() { platform::os::set_module_system(nullptr); }
};

}  // namespace shared::testing
