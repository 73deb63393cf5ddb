/*
 * Builds the one-line death notice, from the cause if it has text and otherwise from the name of
 * the source, both cut to a fixed length and reduced to printable ASCII.
 */
#include "ks_logic/gameplay/deathlink.hpp"

#include <fmt/format.h>

#include "ks_logic/core/text.hpp"

namespace ks_logic::deathlink {

namespace {
constexpr std::size_t kCauseChars = 72;
constexpr std::size_t kSourceChars = 24;
}  // namespace

std::string incoming_notice_text(std::string_view source, const std::optional<std::string>& cause) {
    return notice_text(source, cause);
}

std::string notice_text(std::string_view source, const std::optional<std::string>& cause) {
    if (cause) {
        const std::string_view trimmed = text::trim(*cause);
        if (!trimmed.empty()) {
            std::string printable;
            // Cut before filtering, so the limit applies to the cause as received; the second trim
            // drops blanks left at the ends by the cut or the filter.
            text::push_ascii_printable(printable, text::utf8_prefix(trimmed, kCauseChars));
            return fmt::format("DeathLink: {}", text::trim(printable));
        }
    }
    std::string cleaned;
    bool printable = false;
    text::for_each_char(text::utf8_prefix(source, kSourceChars), [&](std::string_view ch) {
        const auto c = static_cast<unsigned char>(ch.front());
        if (ch.size() == 1 && c >= 33 && c <= 126) {
            cleaned.push_back(static_cast<char>(c));
            printable = true;
        } else if (ch.size() == 1 && c == ' ') {
            cleaned.push_back(' ');
        } else {
            cleaned.push_back('?');
        }
    });
    // Replacement marks do not set the flag, so "Zoë" reads as "Zo?", while a name made only of
    // blanks and non-ASCII characters becomes "someone".
    if (!printable) return "DeathLink: killed by someone";
    return fmt::format("DeathLink: killed by {}", text::trim(cleaned));
}

}  // namespace ks_logic::deathlink
