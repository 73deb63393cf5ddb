#include "platform/os/library.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <string>

namespace platform::os {

BoundLibrary& BoundLibrary::operator=(BoundLibrary&& o) noexcept {
    if (this != &o) {
        release();
        handle_ = o.handle_;
        o.handle_ = nullptr;
    }
    return *this;
}

void* BoundLibrary::symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

void BoundLibrary::release() noexcept {
    if (handle_) (void)dlclose(handle_);
    handle_ = nullptr;
}

std::expected<BoundLibrary, SystemError> bind_loaded_library(std::string_view file_name) {
    // A bare name (no "/") is matched against the names of the loaded objects; RTLD_NOLOAD turns
    // the call into a lookup that never maps anything new.
    const std::string name(file_name);
    if (name.find('/') != std::string::npos) {
        return std::unexpected(SystemError{EINVAL, "a module file name has no folder part"});
    }
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return std::unexpected(SystemError{ENOENT, "The specified module could not be found."});
    }
    return BoundLibrary(handle);
}

}  // namespace platform::os
