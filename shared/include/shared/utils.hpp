#pragma once
// The mod directory (where the client keeps its files) and the process-module operations its search
// needs. When the mh3 loader's host library is loaded, the mod directory is derived from where that
// library lies; otherwise it is the folder of the client library itself.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "platform/os/error.hpp"
#include "platform/os/modules.hpp"
#include "ks_base/error.hpp"

namespace shared::utils {

using Path = std::filesystem::path;

// The mod directory, searched once per process. A failed first search stays failed.
std::expected<std::reference_wrapper<const Path>, ks_base::Error> mod_directory();

// 0 when mh3 located the directory, 1 when the client library's folder is used, 2 when not located.
int mod_loader_kind();

// One uncached search; sets the loader kind on success.
std::expected<Path, ks_base::Error> locate_mod_directory();

struct Mh3Found {
    Path path;
};
struct Mh3NeedMoreRoom {
    std::size_t modules;
};
using Mh3Scan = std::variant<Mh3Found, Mh3NeedMoreRoom, ks_base::Error>;

// One scan of the loaded modules for mh3's host library, with room for `room` module handles.
Mh3Scan find_mh3_mod_path(std::size_t room);

// The folder that holds the client library.
std::expected<Path, ks_base::Error> client_dll_path();

// The full file path of a loaded module.
std::expected<Path, platform::os::SystemError> module_file_name(platform::os::ModuleHandle module);

// The file paths of the modules loaded in the process, in the order the system lists them.
std::expected<std::vector<Path>, ks_base::Error> loaded_modules();

// The once-per-process cache behind `mod_directory`; its own type so that a test can run a fresh
// one.
class ModDirectoryCache {
public:
    std::expected<std::reference_wrapper<const Path>, ks_base::Error> get();

private:
    std::once_flag once_;
    std::optional<std::expected<Path, ks_base::Error>> result_;
};

}  // namespace shared::utils
