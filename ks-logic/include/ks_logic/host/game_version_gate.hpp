#pragma once
// The supported builds of the host executable and the texts of the version gate: the verdict on
// what the executable's version resource says, the one-line description other log lines quote,
// and the refusal the user reads when the client will not start.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace ks_logic::game_version_gate {

// The supported host builds, by product version and edition.
enum class GameVersion : std::uint8_t {
    V2_6_2_0 = 0,  // Worldwide
    V2_7_0_0 = 1,
    V2_7_1_0 = 2,
    V2_6_2_1 = 3,  // Japanese
    V2_7_0_1 = 4,
    V2_7_1_1 = 5,
};

inline constexpr std::array<GameVersion, 6> kAllVersions{GameVersion::V2_6_2_0, GameVersion::V2_7_0_0,
                                                         GameVersion::V2_7_1_0, GameVersion::V2_6_2_1,
                                                         GameVersion::V2_7_0_1, GameVersion::V2_7_1_1};

// Primary language ids of the two editions.
inline constexpr std::uint16_t kLanguageWorldwide = 0x0009;
inline constexpr std::uint16_t kLanguageJapanese = 0x0011;

// "2.6.2.0", ...
std::string_view version_text(GameVersion version);
// 9 or 17.
std::uint16_t primary_language(GameVersion version);

// The product and language are right, the version is not one of that language's three.
struct UnsupportedVersion {
    std::string version;
    friend bool operator==(const UnsupportedVersion&, const UnsupportedVersion&) = default;
};
// The product is right, the language is neither 9 nor 17.
struct UnsupportedLanguage {
    std::uint16_t language = 0;
    friend bool operator==(const UnsupportedLanguage&, const UnsupportedLanguage&) = default;
};
// The executable is not the host game (the product name as read).
struct WrongProduct {
    std::string product_name;
    friend bool operator==(const WrongProduct&, const WrongProduct&) = default;
};
// Something needed was unreadable: "module", "version", "language", "product name" or
// "readable version resource".
struct Missing {
    std::string_view what;
    friend bool operator==(const Missing&, const Missing&) = default;
};

using GameVersionError = std::variant<UnsupportedVersion, UnsupportedLanguage, WrongProduct, Missing>;
using Detection = std::expected<GameVersion, GameVersionError>;

inline constexpr std::string_view kMissingModule = "module";
inline constexpr std::string_view kMissingVersion = "version";
inline constexpr std::string_view kMissingLanguage = "language";
inline constexpr std::string_view kMissingProductName = "product name";
inline constexpr std::string_view kMissingResource = "readable version resource";

// The verdict on a readable version resource: the product name, the full language id of the
// first translation and the product version text. The product is judged first, then the
// language, then the version.
Detection judge(std::string_view product_name, std::uint16_t language, std::string_view version);

// One line describing the measured executable, for diagnostic log lines.
std::string measured_exe_text(const Detection& detection);

// The multi-line text shown to the user when the build is not supported.
std::string refusal_text(const GameVersionError& error);

}  // namespace ks_logic::game_version_gate

