#pragma once
// Binding to an optional library that something else (the mod loader) has already loaded into the
// process: the client never loads such a library itself. A binding holds one reference on the
// module, so the module stays mapped while the client calls it, and gives it back on release.

#include <expected>
#include <string_view>

#include "platform/os/error.hpp"

namespace platform::os {

class BoundLibrary {
public:
    BoundLibrary() = default;
    BoundLibrary(BoundLibrary&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
    BoundLibrary& operator=(BoundLibrary&& o) noexcept;
    BoundLibrary(const BoundLibrary&) = delete;
    BoundLibrary& operator=(const BoundLibrary&) = delete;
    // Releases the reference; a failing release is ignored.
    ~BoundLibrary() { release(); }

    // The address of an export, or null when the module has none by that name.
    void* symbol(const char* name) const;
    void release() noexcept;
    bool bound() const { return handle_ != nullptr; }

private:
    friend std::expected<BoundLibrary, SystemError> bind_loaded_library(std::string_view file_name);
    explicit BoundLibrary(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

// The module whose file name is `file_name` when it is already loaded (one reference added);
// an error when it is not.
std::expected<BoundLibrary, SystemError> bind_loaded_library(std::string_view file_name);

}  // namespace platform::os
