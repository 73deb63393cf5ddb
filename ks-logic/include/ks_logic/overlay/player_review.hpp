#pragma once
// The link to the player review page for one location of the seed: the page is opened in the
// browser by the tracker; the client itself sends nothing.

#include <cstdint>
#include <string>
#include <string_view>

namespace ks_logic::player_review {

// The review page. The maker's site has no address of its own in this build; a stand-in host.
inline constexpr std::string_view kReviewBase = "https://review.kestrune.example/ks/beta/review.html";

// Every byte outside the unreserved set (letters, digits, "-", ".", "_", "~") as "%XX".
std::string percent_encode(std::string_view text);

// "{base}#mode=player&check={id}&p_need=&from=f6&expected_name={name}&p_map={0|1}".
std::string review_link(std::int64_t location, std::string_view expected_name, bool map);

}  // namespace ks_logic::player_review
