/*
 * Decides whether the running executable is one of six known game builds, and words the outcome in
 * a short and a long form. judge takes the product name, language id and version text and gives
 * back either a GameVersion or one typed error; measured_exe_text turns that result into one line,
 * and refusal_text turns the error into the full message for the player. The numeric value of
 * GameVersion picks both the version text and the language, so the enum and the table must stay in
 * step. No state is kept between calls.
 */
#include "ks_logic/host/game_version_gate.hpp"

#include <algorithm>
#include <cctype>

namespace ks_logic::game_version_gate {

namespace {

// Indexed by the numeric value of GameVersion: places 0 to 2 are the Worldwide builds and 3 to 5
// the Japanese ones, a split that primary_language relies on. A build inserted in the middle
// shifts the later places, so the enum and the limit of 3 must move with it.
constexpr std::array<std::string_view, 6> kVersionTexts{"2.6.2.0", "2.7.0.0", "2.7.1.0",
                                                        "2.6.2.1", "2.7.0.1", "2.7.1.1"};

// Gathers several lambdas into one callable by inheriting from each and exposing their call
// operators together, so that std::visit picks the one that fits the alternative held. An
// alternative with no fitting lambda fails to compile.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The product name as a quoted string literal, so that stray blanks and control characters show.
std::string as_literal(std::string_view text) {
    std::string out = "\"";
    // Taking each byte as unsigned keeps UTF-8 bytes such as 0xC3 above 0x20; as negative chars
    // they would pass for control characters and be escaped.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += '"';
    return out;
}

std::string_view v(GameVersion g) { return version_text(g); }

}  // namespace

std::string_view version_text(GameVersion version) { return kVersionTexts[static_cast<std::size_t>(version)]; }

std::uint16_t primary_language(GameVersion version) {
    return static_cast<std::uint8_t>(version) < 3 ? kLanguageWorldwide : kLanguageJapanese;
}

// Checks product, then language, then version, and returns the first one that fails, so a foreign
// program is not reported as an unsupported version. Missing is never returned here, as all three
// inputs are already in hand.
Detection judge(std::string_view product_name, std::uint16_t language, std::string_view version) {
    std::string lowered(product_name);
    // The comparison ignores case, while the error keeps the name as it was given. tolower gets an
    // unsigned char because a negative value other than EOF is undefined behaviour.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lowered != "kestrune") return std::unexpected(WrongProduct{std::string(product_name)});
    // The low ten bits of a Windows language id are the primary language and the upper six the
    // sublanguage, so 0x0409 and 0x0809 both become 0x009.
    const auto primary = static_cast<std::uint16_t>(language & 0x3FF);
    if (primary != kLanguageWorldwide && primary != kLanguageJapanese) {
        return std::unexpected(UnsupportedLanguage{primary});
    }
    for (GameVersion g : kAllVersions) {
        if (primary_language(g) == primary && version_text(g) == version) return g;
    }
    return std::unexpected(UnsupportedVersion{std::string(version)});
}

std::string measured_exe_text(const Detection& detection) {
    if (detection) {
        // The width of six in {:#06x} includes the 0x prefix, so 9 prints as 0x0009.
        return fmt::format("measured exe {} (lang {:#06x}, RVA-covered)", version_text(*detection),
                           primary_language(*detection));
    }
    return std::visit(
        Overload{
            [](const UnsupportedVersion& e) {
                return fmt::format("measured exe {} (NOT covered by this build's RVA table)", e.version);
            },
            [](const UnsupportedLanguage& e) {
                return fmt::format("measured exe lang {:#06x} (unsupported localisation)", e.language);
            },
            [](const WrongProduct& e) {
                return fmt::format("measured product {} (not recognised as Kestrune)", as_literal(e.product_name));
            },
            [](const Missing& e) { return fmt::format("exe version unreadable (no {} metadata)", e.what); },
        },
        detection.error());
}

std::string refusal_text(const GameVersionError& error) {
    using G = GameVersion;
    return std::visit(
        Overload{
            [](const UnsupportedVersion& e) {
                // The placeholders are filled by position: the version found, the three Worldwide
                // builds, then the three Japanese ones. The texts come from the table but the list
                // is written out by hand, so a new build needs its own placeholder and argument
                // here and in the Missing message.
                return fmt::format(
                    "Kestrune Tessary cannot start: unsupported game version.\n\n"
                    "Your Kestrune:  {}\n"
                    "This build needs: {}, {} or {} (Worldwide)\n"
                    "                  {}, {} or {} (Japanese)\n\n"
                    "There are two ways to land here.\n\n"
                    "1. Your game is OLDER than this client. Update Kestrune through its launcher. If you\n"
                    "downgraded on purpose -- for an older Tandem Co-op, or an older quillsmith\n"
                    "randomizer -- that downgrade is what this is.\n\n"
                    "2. Your game is NEWER than this client, because Kestrune updated. Check the mod\n"
                    "page or the Discord for a client build that matches the new version.\n\n"
                    "Kestrune will start normally. The Tessary client is switched off for this\n"
                    "launch, and nothing has been written to your save.",
                    e.version, v(G::V2_6_2_0), v(G::V2_7_0_0), v(G::V2_7_1_0), v(G::V2_6_2_1), v(G::V2_7_0_1),
                    v(G::V2_7_1_1));
            },
            [](const UnsupportedLanguage& e) {
                // An error from judge carries the reduced primary id, so an executable marked
                // 0x040C is shown as 0x000c.
                return fmt::format(
                    "Kestrune Tessary cannot start: unsupported executable language.\n\n"
                    "Your executable reports language id: {:#06x}\n"
                    "This build needs:                    {:#06x} (Worldwide) or {:#06x} (Japanese)\n\n"
                    "Your game VERSION may be perfectly fine -- this is the localisation of the\n"
                    "kestrune.exe file, not your in-game language setting. Please report this with the\n"
                    "id above. It is a gap on our side, not something you did wrong.\n\n"
                    "Kestrune will start normally. The Tessary client is switched off for this\n"
                    "launch, and nothing has been written to your save.",
                    e.language, kLanguageWorldwide, kLanguageJapanese);
            },
            [](const WrongProduct& e) {
                return fmt::format(
                    "Kestrune Tessary cannot start: this is not Kestrune.\n\n"
                    "Expected product name: kestrune\n"
                    "This executable says:  {}\n\n"
                    "The client was loaded into something else. Check that the mod is installed against\n"
                    "Kestrune and not another game in the same mod loader profile.\n\n"
                    "The game will start normally. The Tessary client is switched off for this launch.",
                    e.product_name);
            },
            [](const Missing& e) {
                return fmt::format(
                    "Kestrune Tessary cannot start: the executable carries no {} information,\n"
                    "so we cannot tell which build of Kestrune this is.\n\n"
                    "This build needs {}, {} or {}\n"
                    "(Worldwide), or\n"
                    "{}, {} or {} (Japanese). An executable\n"
                    "with its version resource stripped is usually a repack or a cracked copy; the mod\n"
                    "cannot support those, because every memory address it uses is keyed to a known build.\n\n"
                    "Kestrune will start normally. The Tessary client is switched off for this\n"
                    "launch, and nothing has been written to your save.",
                    e.what, v(G::V2_6_2_0), v(G::V2_7_0_0), v(G::V2_7_1_0), v(G::V2_6_2_1), v(G::V2_7_0_1),
                    v(G::V2_7_1_1));
            },
        },
        error);
}

}  // namespace ks_logic::game_version_gate
