/*
 * Words the result of one pass over a param table as a single log line.
 */
#include "ks_logic/host/param_guard.hpp"

#include <fmt/format.h>

namespace ks_logic::param_guard {

std::string pass_summary(std::string_view label, std::uint32_t changed, std::uint32_t already_correct,
                         std::uint32_t absent, std::uint32_t walked) {
    // Zero rows walked gets its own text, because "0 changed" would look like a finished pass and
    // could be latched as done.
    if (walked == 0) {
        return fmt::format(
            "{}: NOTHING WALKED -- the param table was not populated, so this pass did not run and must not be "
            "latched as done",
            label);
    }
    return fmt::format("{}: {} changed, {} already correct, {} absent, of {} row(s) walked", label, changed,
                       already_correct, absent, walked);
}

}  // namespace ks_logic::param_guard
