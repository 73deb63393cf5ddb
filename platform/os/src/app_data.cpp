#include "platform/os/app_data.hpp"

#include "platform/os/env.hpp"

namespace platform::os {
namespace {

// Relative values are ignored, as the XDG rules ask: they would depend on the current folder.
std::optional<std::filesystem::path> absolute_from(std::string_view variable) {
    auto value = env_var(variable);
    if (!value || value->empty()) return std::nullopt;
    std::filesystem::path path(*value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

}  // namespace

std::optional<std::filesystem::path> local_app_data_dir() {
    if (auto p = absolute_from("LOCALAPPDATA")) return p;
    if (auto p = absolute_from("XDG_DATA_HOME")) return p;
    if (auto home = absolute_from("HOME")) return *home / ".local" / "share";
    return std::nullopt;
}

}  // namespace platform::os
