/*
 * Checks the gate that decides from an executable's product name, language id and version string
 * whether the client may run. The judgement yields either a known version or an error that carries
 * the value it objected to, and the text functions turn that result into a short log line or a
 * full refusal message. The checks run in a fixed order, so only the first mismatch is reported.
 * Messages are compared in full, which makes every space and line break part of the contract.
 */
#include "ks_logic/host/game_version_gate.hpp"

#include <gtest/gtest.h>

namespace game_version_gate_test {

namespace g = ks_logic::game_version_gate;
using G = g::GameVersion;

TEST(GameVersionJudge, SupportedBuildsByVersionAndLanguage) {
    struct Case {
        // Language id as the executable reports it. Only its primary part counts: 0x0409 and
        // 0x0809 both reduce to 0x0009, and 0x0411 and 0x0011 both to 0x0011.
        std::uint16_t language;
        const char* version;
        G expected;
    };
    const Case cases[] = {
        {0x0409, "2.6.2.0", G::V2_6_2_0}, {0x0409, "2.7.0.0", G::V2_7_0_0}, {0x0809, "2.7.1.0", G::V2_7_1_0},
        {0x0411, "2.6.2.1", G::V2_6_2_1}, {0x0411, "2.7.0.1", G::V2_7_0_1}, {0x0011, "2.7.1.1", G::V2_7_1_1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(g::judge("Kestrune", c.language, c.version), c.expected);
        // The round trip ties the enumerator to its printed form, so a version mapped to the wrong
        // enumerator is caught here too.
        EXPECT_EQ(g::version_text(c.expected), c.version);
    }
}

TEST(GameVersionJudge, ProductThenLanguageThenVersion) {
    // Letter case in the product name is ignored, but the comparison is otherwise exact: the
    // trailing space below is enough to fail it.
    EXPECT_EQ(g::judge("KESTRUNE", 0x0409, "2.6.2.0"), G::V2_6_2_0);
    EXPECT_EQ(g::judge("kEsTrUnE", 0x0409, "2.6.2.0"), G::V2_6_2_0);
    // Language and version are wrong here as well, yet the product is reported because it is
    // checked first.
    EXPECT_EQ(g::judge("Kestrune ", 0x0407, "9.9"), std::unexpected(g::GameVersionError{g::WrongProduct{"Kestrune "}}));
    EXPECT_EQ(g::judge("Kestrune", 0x0407, "2.7.1.0"),
              std::unexpected(g::GameVersionError{g::UnsupportedLanguage{0x0007}}));
    EXPECT_EQ(g::judge("Kestrune", 0x0409, "2.7.1.1"),
              std::unexpected(g::GameVersionError{g::UnsupportedVersion{"2.7.1.1"}}));
    EXPECT_EQ(g::judge("Kestrune", 0x0411, "2.7.1.0"),
              std::unexpected(g::GameVersionError{g::UnsupportedVersion{"2.7.1.0"}}));
    // The match is against listed versions, with no "at least" rule, so a higher number is refused
    // as well.
    EXPECT_EQ(g::judge("Kestrune", 0x0409, "2.10.0.0"),
              std::unexpected(g::GameVersionError{g::UnsupportedVersion{"2.10.0.0"}}));
}

TEST(GameVersionTexts, MeasuredExe) {
    // The enumerator alone determines the language shown, already in its reduced form.
    EXPECT_EQ(g::measured_exe_text(G::V2_7_1_0), "measured exe 2.7.1.0 (lang 0x0009, RVA-covered)");
    EXPECT_EQ(g::measured_exe_text(G::V2_6_2_1), "measured exe 2.6.2.1 (lang 0x0011, RVA-covered)");
    EXPECT_EQ(g::measured_exe_text(std::unexpected(g::UnsupportedVersion{"2.10.0.0"})),
              "measured exe 2.10.0.0 (NOT covered by this build's RVA table)");
    EXPECT_EQ(g::measured_exe_text(std::unexpected(g::UnsupportedLanguage{7})),
              "measured exe lang 0x0007 (unsupported localisation)");
    // The product name comes from the executable, so it is quoted and escaped: the quotes, the tab
    // and the backslash each appear as a visible escape sequence and cannot break up the log line.
    EXPECT_EQ(g::measured_exe_text(std::unexpected(g::WrongProduct{"Other \"Game\"\t\\"})),
              "measured product \"Other \\\"Game\\\"\\t\\\\\" (not recognised as Kestrune)");
    // The reason stored in the error is what appears in the parentheses, so the two Missing cases
    // stay distinguishable in the log.
    EXPECT_EQ(g::measured_exe_text(std::unexpected(g::Missing{g::kMissingResource})),
              "exe version unreadable (no readable version resource metadata)");
    EXPECT_EQ(g::measured_exe_text(std::unexpected(g::Missing{g::kMissingModule})),
              "exe version unreadable (no module metadata)");
}

TEST(GameVersionTexts, Refusals) {
    // The supported versions are spelled out in this message and again in the one for missing
    // version data, so both literals must follow when that list changes.
    EXPECT_EQ(g::refusal_text(g::UnsupportedVersion{"2.5.0.0"}),
              "Kestrune Tessary cannot start: unsupported game version.\n\n"
              "Your Kestrune:  2.5.0.0\n"
              "This build needs: 2.6.2.0, 2.7.0.0 or 2.7.1.0 (Worldwide)\n"
              "                  2.6.2.1, 2.7.0.1 or 2.7.1.1 (Japanese)\n\n"
              "There are two ways to land here.\n\n"
              "1. Your game is OLDER than this client. Update Kestrune through its launcher. If you\n"
              "downgraded on purpose -- for an older Tandem Co-op, or an older quillsmith\n"
              "randomizer -- that downgrade is what this is.\n\n"
              "2. Your game is NEWER than this client, because Kestrune updated. Check the mod\n"
              "page or the Discord for a client build that matches the new version.\n\n"
              "Kestrune will start normally. The Tessary client is switched off for this\n"
              "launch, and nothing has been written to your save.");
    EXPECT_EQ(g::refusal_text(g::UnsupportedLanguage{0x0007}),
              "Kestrune Tessary cannot start: unsupported executable language.\n\n"
              "Your executable reports language id: 0x0007\n"
              "This build needs:                    0x0009 (Worldwide) or 0x0011 (Japanese)\n\n"
              "Your game VERSION may be perfectly fine -- this is the localisation of the\n"
              "kestrune.exe file, not your in-game language setting. Please report this with the\n"
              "id above. It is a gap on our side, not something you did wrong.\n\n"
              "Kestrune will start normally. The Tessary client is switched off for this\n"
              "launch, and nothing has been written to your save.");
    // The trailing space of the product name survives in the message; it is the only visible
    // difference from the expected name. The closing lines also speak of "the game", since the
    // host program is something else.
    EXPECT_EQ(g::refusal_text(g::WrongProduct{"Kestrune "}),
              "Kestrune Tessary cannot start: this is not Kestrune.\n\n"
              "Expected product name: kestrune\n"
              "This executable says:  Kestrune \n\n"
              "The client was loaded into something else. Check that the mod is installed against\n"
              "Kestrune and not another game in the same mod loader profile.\n\n"
              "The game will start normally. The Tessary client is switched off for this launch.");
    EXPECT_EQ(g::refusal_text(g::Missing{g::kMissingVersion}),
              "Kestrune Tessary cannot start: the executable carries no version information,\n"
              "so we cannot tell which build of Kestrune this is.\n\n"
              "This build needs 2.6.2.0, 2.7.0.0 or 2.7.1.0\n"
              "(Worldwide), or\n"
              "2.6.2.1, 2.7.0.1 or 2.7.1.1 (Japanese). An executable\n"
              "with its version resource stripped is usually a repack or a cracked copy; the mod\n"
              "cannot support those, because every memory address it uses is keyed to a known build.\n\n"
              "Kestrune will start normally. The Tessary client is switched off for this\n"
              "launch, and nothing has been written to your save.");
}

}  // namespace game_version_gate_test
