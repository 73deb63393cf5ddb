#include "shared/config_address.hpp"

namespace shared::config {

bool normalise_url(std::string_view address) {
    auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!address.empty() && is_space(address.front())) address.remove_prefix(1);
    while (!address.empty() && is_space(address.back())) address.remove_suffix(1);
    if (address.empty()) return false;
    if (auto scheme = address.find("://"); scheme != std::string_view::npos) {
        address.remove_prefix(scheme + 3);
    }
    auto colon = address.find(':');
    if (colon == std::string_view::npos) return true;
    auto port = address.substr(colon + 1);
    if (port.empty()) return false;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace shared::config
