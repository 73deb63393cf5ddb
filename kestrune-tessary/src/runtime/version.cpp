#include "kestrune_tessary/runtime/version.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <string_view>

#include "ks_logic/core/release.hpp"

// The build may stamp its UTC build time; without it the banner names the compiler's own build
// date.

namespace kestrune_tessary::runtime {

namespace {

// __DATE__ ("Mmm dd yyyy") and __TIME__ ("hh:mm:ss") as ISO 8601.
std::string compiler_build_time() {
    constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::string_view date = __DATE__;
    const std::string_view time = __TIME__;
    unsigned month = 1;
    for (std::size_t i = 0; i < months.size(); ++i) {
        if (date.substr(0, 3) == months[i]) month = static_cast<unsigned>(i + 1);
    }
    std::string day(date.substr(4, 2));
    if (day[0] == ' ') day[0] = '0';
    return fmt::format("{}-{:02}-{}T{}Z", date.substr(7, 4), month, day, time);
}

std::string build_time() {
#ifdef KS_BUILD_TIME
    return KS_BUILD_TIME;
#else
    return compiler_build_time();
#endif
}

}  // namespace

std::string client_version_text() {
    return fmt::format("{} ({} @ {})", ks_logic::release::version(), ks_logic::release::revision(), build_time());
}

}  // namespace kestrune_tessary::runtime
