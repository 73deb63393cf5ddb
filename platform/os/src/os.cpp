/*
 * Wraps the process-level services of Linux: the last error, environment variables, the process
 * id, text conversion between UTF-8 and UTF-16, the list of loaded modules and sleeping. Module
 * queries go through modules(), which hands out an installed replacement when there is one and the
 * built-in lister otherwise. The built-in lister keeps no state: each query walks the loader's
 * list afresh, and paths pass through to_utf16 on their way to the caller.
 */
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os/env.hpp"
#include "platform/os/error.hpp"
#include "platform/os/modules.hpp"

extern char** environ;

namespace platform::os {

SystemError last_error() {
    // Copied before strerror runs, since that call may itself change errno.
    int code = errno;
    return SystemError{code, std::strerror(code)};
}

// The copy into `key` supplies the terminating null that getenv needs and a string_view may lack.
// A variable set to nothing yields an empty string; only an unset one yields nullopt.
std::optional<std::string> env_var(std::string_view name) {
    std::string key(name);
    if (const char* v = std::getenv(key.c_str())) return std::string(v);
    return std::nullopt;
}

// Answers whether the environment still matches the stamp, and retakes the stamp when it does not.
// The first call on a fresh stamp therefore returns false, and a false result means the stamp is
// already up to date for the next call.
bool env_unchanged(EnvStamp& stamp) {
    char** entries = environ;
    if (stamp.taken) {
        const std::size_t known = stamp.entries.size();
        std::size_t n = 0;
        if (entries != nullptr) {
            while (n < known && entries[n] != nullptr && entries[n] == stamp.entries[n]) ++n;
        }
        // Matching all known entries is not enough: with 3 known and a fourth added, n stops at 3
        // but entries[3] is not null, so the stamp is retaken.
        if (n == known && (entries == nullptr ? known == 0 : entries[n] == nullptr)) return true;
    }
    stamp.entries.clear();
    if (entries != nullptr) {
        for (char** e = entries; *e != nullptr; ++e) stamp.entries.push_back(*e);
    }
    stamp.taken = true;
    return false;
}

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

std::u16string to_utf16(std::string_view s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        std::size_t n;
        if (c < 0x80) { cp = c; n = 1; }
        else if ((c >> 5) == 6 && i + 1 < s.size()) { cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F); n = 2; }
        else if ((c >> 4) == 14 && i + 2 < s.size()) {
            cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F); n = 3;
        } else if ((c >> 3) == 30 && i + 3 < s.size()) {
            cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
            // A byte that starts no sequence, or a sequence cut off by the end of the input,
            // becomes U+FFFD and consumes one byte, so the loop always advances.
            n = 4;
        } else { cp = 0xFFFD; n = 1; }
        if (cp >= 0x10000) {
            // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D give
            // 0xD83D and lower ten bits 0x200 give 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += n;
    }
    return out;
}

std::string to_utf8(std::u16string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        // A high surrogate followed by a low one joins into one code point: 0xD83D, 0xDE00 gives
        // 0x10000 + 0xF400 + 0x200 = 0x1F600. A surrogate without its partner becomes U+FFFD.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) out.push_back(static_cast<char>(cp));
        else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

namespace {

// Lists the shared objects of this process (the executable first); a module's handle is its load
// base, as on the real platform.
class LinuxModules final : public ModuleSystem {
public:
    // Returns the full module count even when `room` is smaller, so a caller can see that entries
    // were left out and ask again with more space.
    std::expected<std::size_t, SystemError> enumerate(std::span<ModuleHandle> room) override {
        auto all = list();
        for (std::size_t i = 0; i < all.size() && i < room.size(); ++i) room[i] = ModuleHandle{all[i].base};
        return all.size();
    }

    std::expected<FileNameRead, SystemError> file_name(ModuleHandle module,
                                                       std::span<char16_t> buffer) override {
        for (auto& m : list()) {
            if (m.base != module.value) continue;
            std::u16string path = to_utf16(m.path);
            // An exact fit counts as truncated too: a path of 10 units needs a buffer of at least
            // 11 to be reported as complete.
            if (path.size() >= buffer.size()) {
                // Mirrors the platform's truncation: the buffer is filled and the call says so.
                std::size_t n = buffer.size();
                std::copy_n(path.begin(), n, buffer.begin());
                return FileNameRead{n, true};
            }
            std::copy(path.begin(), path.end(), buffer.begin());
            return FileNameRead{path.size(), false};
        }
        return std::unexpected(SystemError{ENOENT, "The specified module could not be found."});
    }

    // Finds the object that holds this code by asking dladdr about an address inside it. If that
    // base is not in the list, the first listed module stands in, or the raw base when the list is
    // empty.
    std::expected<ModuleHandle, SystemError> own_module() override {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&own_module_anchor), &info) == 0 || info.dli_fbase == nullptr) {
            return std::unexpected(SystemError{ENOENT, "the module of the client's code is unknown"});
        }
        auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
        for (auto& m : list())
            if (m.base == base) return ModuleHandle{base};
        return ModuleHandle{list().empty() ? base : list().front().base};
    }

private:
    // Empty because only its address matters.
    static void own_module_anchor() {}

    struct Entry {
        std::uintptr_t base;
        std::string path;
    };

    static std::vector<Entry> list() {
        std::vector<Entry> out;
        dl_iterate_phdr(
            [](dl_phdr_info* info, std::size_t, void* data) -> int {
                auto* v = static_cast<std::vector<Entry>*>(data);
                std::string path = info->dlpi_name ? info->dlpi_name : "";
                std::uintptr_t base = info->dlpi_addr;
                if (path.empty()) {
                    // The executable itself.
                    char buf[4096];
                    // readlink adds no terminator, so its result is used as the length. On failure
                    // the path stays empty and the entry is dropped below.
                    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
                    path = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
                    // An executable linked at a fixed address reports a load address of 0; its
                    // first loadable segment then supplies the base.
                    if (base == 0) {
                        for (int i = 0; i < info->dlpi_phnum; ++i) {
                            if (info->dlpi_phdr[i].p_type == PT_LOAD) {
                                base = info->dlpi_phdr[i].p_vaddr;
                                break;
                            }
                        }
                    }
                }
                if (!path.empty()) v->push_back({base, path});
                return 0;
            },
            &out);
        return out;
    }
};

// Not owned: an installed system must outlive its use. Null selects the built-in lister.
std::atomic<ModuleSystem*> g_module_system{nullptr};

}  // namespace

ModuleSystem& modules() {
    // Acquire pairs with the release store in set_module_system, so a thread that sees the pointer
    // also sees the object as it was set up before installation.
    if (auto* m = g_module_system.load(std::memory_order_acquire)) return *m;
    static LinuxModules linux_modules;
    return linux_modules;
}

void set_module_system(ModuleSystem* system) { g_module_system.store(system, std::memory_order_release); }

}  // namespace platform::os

#include <thread>

#include "platform/os/time.hpp"

namespace platform::os {

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace platform::os
