#include "platform/os/library.hpp"

#include <dlfcn.h>
#include <link.h>

#include <cerrno>
#include <cstring>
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

namespace {

// The SONAME of a loaded object, from its dynamic section; null when it has none.
const char* soname_of(const dl_phdr_info& info) {
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info.dlpi_phdr[i];
        if (header.p_type != PT_DYNAMIC) continue;
        const auto* dynamic = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + header.p_vaddr);
        ElfW(Addr) strtab = 0;
        const ElfW(Dyn)* soname = nullptr;
        for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
            if (d->d_tag == DT_STRTAB) strtab = d->d_un.d_ptr;
            if (d->d_tag == DT_SONAME) soname = d;
        }
        if (soname == nullptr || strtab == 0) return nullptr;
        // The loader moves the table's address by the load address in place; an object it left
        // alone still holds the address from its file.
        if (strtab < info.dlpi_addr) strtab += info.dlpi_addr;
        return reinterpret_cast<const char*>(strtab + soname->d_un.d_val);
    }
    return nullptr;
}

// Whether a loaded object has `name` as its file name or its SONAME.
bool loaded_under(const std::string& name) {
    struct Search {
        const std::string* name;
        bool found = false;
    } search{&name};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto& s = *static_cast<Search*>(data);
            const char* path = info->dlpi_name != nullptr ? info->dlpi_name : "";
            const char* slash = std::strrchr(path, '/');
            const char* file = slash != nullptr ? slash + 1 : path;
            const char* soname = soname_of(*info);
            s.found = *s.name == file || (soname != nullptr && *s.name == soname);
            return s.found ? 1 : 0;
        },
        &search);
    return search.found;
}

}  // namespace

std::expected<BoundLibrary, SystemError> bind_loaded_library(std::string_view file_name) {
    // A bare name (no "/") is matched against the names of the loaded objects; RTLD_NOLOAD turns
    // the call into a lookup that never maps anything new.
    const std::string name(file_name);
    if (name.find('/') != std::string::npos) {
        return std::unexpected(SystemError{EINVAL, "a module file name has no folder part"});
    }
    // A name no loaded object answers to is refused here: the loader itself, asked for a bare
    // name it has not loaded, walks every library folder on disk before it gives up, and the
    // module lookup this stands for is a walk over the loaded modules alone.
    if (!loaded_under(name)) {
        return std::unexpected(SystemError{ENOENT, "The specified module could not be found."});
    }
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return std::unexpected(SystemError{ENOENT, "The specified module could not be found."});
    }
    return BoundLibrary(handle);
}

}  // namespace platform::os
