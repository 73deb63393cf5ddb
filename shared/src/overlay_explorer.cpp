#include "shared/overlay_explorer.hpp"

#include <fmt/format.h>

#include "platform/os/process.hpp"
#include "ks_base/log.hpp"

namespace shared::overlay {

void reveal_in_explorer(const std::filesystem::path& file) {
    // One argument, exactly as the file manager reads it; the path needs no quoting of its own.
    auto started = platform::os::start_process("explorer.exe", {fmt::format("/select,\"{}\"", file.string())});
    if (!started) ks_base::log::warn("shared::overlay", "Could not open Explorer on the log export: {}", started.error());
}

}  // namespace shared::overlay
