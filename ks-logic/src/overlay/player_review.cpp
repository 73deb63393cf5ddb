/*
 * Builds a link whose fragment carries a location number and an expected name, escaping that name
 * so that characters such as & stay inside their parameter.
 */
#include "ks_logic/overlay/player_review.hpp"

#include <fmt/format.h>

namespace ks_logic::player_review {

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Taken as unsigned so a byte above 127 cannot turn negative and index before the start of
        // kHex; the two UTF-8 bytes of é come out as %C3%A9, a space as %20.
        const auto u = static_cast<unsigned char>(c);
        const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                                u == '-' || u == '.' || u == '_' || u == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 0x0F]);
        }
    }
    return out;
}

std::string review_link(std::int64_t location, std::string_view expected_name, bool map) {
    return fmt::format("{}#mode=player&check={}&p_need=&from=f6&expected_name={}&p_map={}", kReviewBase, location,
                       percent_encode(expected_name), map ? 1 : 0);
}

}  // namespace ks_logic::player_review
