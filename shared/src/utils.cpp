/*
 * Works out which directory holds the mods and lists the modules loaded in the process.
 * mod_directory() asks one process-wide ModDirectoryCache, whose first call runs
 * locate_mod_directory(): it scans the loaded modules for the mh3 host library and derives the
 * root from that path, or else falls back to the folder of the client's own module. A successful
 * search records which way it went in g_loader_kind, which mod_loader_kind() reads, so that call
 * gives 2 until a search has succeeded. Paths come from module_file_name(), and failures travel as
 * returned values.
 */
#include "shared/utils.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <cstdio>

namespace shared::utils {

namespace os = platform::os;

namespace {

// Stays 0 until a search succeeds, then holds 1 for mh3 or 2 for the fallback folder;
// mod_loader_kind() turns these into 0 and 1.
std::atomic<std::uint8_t> g_loader_kind{0};

void out(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

constexpr const char* kMh3HostLibrary = "mh3_mod_host.dll";

// mh3 keeps its host library either in <root>/bin/win64/ or one folder below <root>. A library that
// lies so close to the filesystem root that the rule would climb to (or past) the root gives no mod
// directory: we would otherwise write save states and backups into the root.
std::expected<Path, ks_base::Error> derive_mh3_root(const Path& library) {
    Path folder = library.parent_path();
    Path base = library;
    auto it = folder.end();
    bool bin_win64 = false;
    // Two folder components must exist before std::prev may step back twice. The names are
    // compared with case, so Bin/Win64 takes the shorter rule.
    if (std::distance(folder.begin(), folder.end()) >= 2) {
        auto last = std::prev(it);
        auto before = std::prev(last);
        bin_win64 = last->string() == "win64" && before->string() == "bin";
    }
    // The library's own file name is one of the removals: /g/mh3/bin/win64/mh3_mod_host.dll loses
    // three parts, /g/mh3/x/mh3_mod_host.dll loses two, and both give /g/mh3.
    int removals = bin_win64 ? 3 : 2;
    for (int i = 0; i < removals; ++i) {
        // A bare root has nothing left to remove. /mods/mh3_mod_host.dll reaches / after two steps
        // and is refused by the check after the loop.
        if (!base.has_relative_path()) break;
        base = base.parent_path();
    }
    if (!base.has_relative_path()) {
        return std::unexpected(ks_base::Error(fmt::format(
            "{} at {} lies too close to the filesystem root to derive a mod directory", kMh3HostLibrary,
            library.string())));
    }
    return base;
}

}  // namespace

int mod_loader_kind() {
    switch (g_loader_kind.load(std::memory_order_relaxed)) {
        case 1: return 0;
        case 2: return 1;
        default: return 2;
    }
}

// The needed length is not known beforehand, so the buffer grows by half for as long as the system
// reports it as too small: 260, 390, 585 and so on. Another error ends the loop at once.
std::expected<Path, os::SystemError> module_file_name(os::ModuleHandle module) {
    std::size_t size = 260;
    while (true) {
        std::u16string buffer(size, u'\0');
        auto read = os::modules().file_name(module, std::span<char16_t>(buffer.data(), buffer.size()));
        if (!read) return std::unexpected(read.error());
        if (read->length >= size && read->insufficient) {
            size = size * 3 / 2;
            continue;
        }
        buffer.resize(std::min(read->length, size));
        return Path(os::to_utf8(buffer));
    }
}

// Reads at most room handles. The outcome is the found root, a request for more room, or an error;
// one module whose name cannot be read fails the whole scan.
Mh3Scan find_mh3_mod_path(std::size_t room) {
    std::vector<os::ModuleHandle> handles(room);
    auto count = os::modules().enumerate(handles);
    if (!count) return ks_base::Error(count.error().to_string());
    std::size_t reported = *count;
    out(fmt::format("  Found {} loaded DLLs", reported));
    std::size_t n = std::min(reported, room);
    for (std::size_t i = 0; i < n; ++i) {
        auto path = module_file_name(handles[i]);
        if (!path) return ks_base::Error(path.error().to_string());
        if (path->filename().string() != kMh3HostLibrary) continue;
        out(fmt::format("  Found MH3 DLL: {}", path->string()));
        auto root = derive_mh3_root(*path);
        if (!root) return root.error();
        out(fmt::format("  Mod path: {}", root->string()));
        return Mh3Found{*root};
    }
    // Asked only after the handles that did fit were searched, so a match among the first ones
    // needs no second pass.
    if (room < reported) {
        out("  There are more DLLs to check, retrying");
        return Mh3NeedMoreRoom{reported};
    }
    std::vector<std::string> rendered;
    for (std::size_t i = 0; i < n; ++i) rendered.push_back(fmt::format("{:#x}", handles[i].value));
    out(fmt::format("  All loaded DLLs: [{}]", fmt::join(rendered, ", ")));
    return ks_base::Error(fmt::format("{} isn't loaded in this process", kMh3HostLibrary));
}

std::expected<Path, ks_base::Error> locate_mod_directory() {
    out("Locating mod directory...");
    Mh3Scan scan = find_mh3_mod_path(256);
    // One retry with the reported count, say 300 after the first 256. If the list has outgrown
    // that too, the scan counts as failed and the fallback is tried.
    if (auto* more = std::get_if<Mh3NeedMoreRoom>(&scan)) {
        std::size_t first = more->modules;
        scan = find_mh3_mod_path(first);
        if (auto* again = std::get_if<Mh3NeedMoreRoom>(&scan)) {
            scan = ks_base::Error(fmt::format("got multiple resize requests, {} and {}", first, again->modules));
        }
    }
    if (auto* found = std::get_if<Mh3Found>(&scan)) {
        g_loader_kind.store(1, std::memory_order_relaxed);
        return found->path;
    }
    // Keeps the scan's error as the cause. It is what the caller gets if the fallback fails as
    // well; the fallback's own error is only printed.
    ks_base::Error failed("failed to locate mod directory", std::get<ks_base::Error>(scan));
    auto folder = client_dll_path();
    if (!folder) {
        out(fmt::format("  fallback to TY DLL directory failed: {}", folder.error().message));
        return std::unexpected(failed);
    }
    g_loader_kind.store(2, std::memory_order_relaxed);
    out(fmt::format("  mh3 not detected; using TY DLL directory: {}", folder->string()));
    return *folder;
}

std::expected<Path, ks_base::Error> client_dll_path() {
    auto module = os::modules().own_module();
    if (!module) return std::unexpected(ks_base::Error(module.error().to_string()));
    auto path = module_file_name(*module);
    if (!path) return std::unexpected(ks_base::Error(path.error().to_string()));
    if (!path->has_relative_path() || path->parent_path() == *path || path->parent_path().empty()) {
        return std::unexpected(ks_base::Error("TY client DLL path has no parent directory"));
    }
    return path->parent_path();
}

std::expected<std::vector<Path>, ks_base::Error> loaded_modules() {
    std::vector<os::ModuleHandle> handles(512);
    auto count = os::modules().enumerate(handles);
    if (!count) return std::unexpected(ks_base::Error(count.error().to_string()));
    std::size_t n = *count;
    if (n > handles.size()) {
        // Sized to the first count and read once more; a list that grew again in between is an
        // error, while one that shrank just lowers n.
        handles.assign(n, os::ModuleHandle{});
        auto again = os::modules().enumerate(handles);
        if (!again) return std::unexpected(ks_base::Error(again.error().to_string()));
        if (*again > n) return std::unexpected(ks_base::Error("the module list kept growing between sizing it and reading it"));
        n = *again;
    }
    std::vector<Path> paths;
    for (std::size_t i = 0; i < std::min(n, handles.size()); ++i) {
        // Unlike the mh3 scan, a module whose name cannot be read is left out and the rest are
        // still returned.
        if (auto path = module_file_name(handles[i])) paths.push_back(std::move(*path));
    }
    return paths;
}

std::expected<std::reference_wrapper<const Path>, ks_base::Error> ModDirectoryCache::get() {
    // Concurrent first callers wait here for the one search. On success the reference points into
    // this cache, so it must not outlive it.
    std::call_once(once_, [this] { result_ = locate_mod_directory(); });
    if (result_->has_value()) return std::cref(**result_);
    // The directory never changes after the first search: a later success is not taken.
    auto current = locate_mod_directory();
    // The repeated search serves to give the caller a current error.
    if (!current) return std::unexpected(current.error());
    return std::unexpected(ks_base::Error("failed to locate mod directory"));
}

std::expected<std::reference_wrapper<const Path>, ks_base::Error> mod_directory() {
    static auto* cache = new ModDirectoryCache;  // lives as long as the process
    return cache->get();
}

}  // namespace shared::utils
