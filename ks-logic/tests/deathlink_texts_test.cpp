/*
 * Pins the exact wording of three kinds of text: the DeathLink notice for an incoming death, peer
 * text copied into the log, and the rune count lines. A notice uses the cause unless it is blank,
 * and otherwise falls back to the sender's name. Foreign text is shortened and its control
 * characters replaced, so several cases feed in bytes that must not come out unchanged. The rune
 * write line also returns whether the write was confirmed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ks_logic/core/text.hpp"
#include "ks_logic/gameplay/deathlink.hpp"
#include "ks_logic/gameplay/runes.hpp"

namespace deathlink_texts_test {

namespace dl = ks_logic::deathlink;

struct NoticeCase {
    // Sender name, cut to 24 characters when it is used; if no printable character is left in it,
    // the notice says "someone".
    const char* source;
    // An empty optional means no cause came with the death; a cause of spaces only must give the
    // same fallback text.
    std::optional<std::string> cause;
    const char* expected;
};

class Notice : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(Notice, CauseOrCleanedSource) {
    EXPECT_EQ(dl::incoming_notice_text(GetParam().source, GetParam().cause), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Notice,
    ::testing::Values(NoticeCase{"Bree", std::string("  Bree fell off a ledge. "), "DeathLink: Bree fell off a ledge."},
                      NoticeCase{"Bree", std::string("   "), "DeathLink: killed by Bree"},
                      NoticeCase{"Bree", std::nullopt, "DeathLink: killed by Bree"},
                      NoticeCase{"a\x01\x1b[2Jb", std::nullopt, "DeathLink: killed by a??[2Jb"},
                      NoticeCase{"\x01\x02", std::nullopt, "DeathLink: killed by someone"},
                      NoticeCase{"", std::nullopt, "DeathLink: killed by someone"},
                      NoticeCase{"K\xC3\xA4se", std::nullopt, "DeathLink: killed by K?se"},
                      NoticeCase{"abcdefghijklmnopqrstuvwxyz", std::nullopt,
                                 "DeathLink: killed by abcdefghijklmnopqrstuvwx"}));

TEST(Notice, HugeCauseIsCutTo72Characters) {
    const std::string cause(1 << 20, 'x');
    const auto text = dl::incoming_notice_text("Bree", cause);
    EXPECT_EQ(text, "DeathLink: " + std::string(72, 'x'));
    // Multi-byte characters count as one each, and each shows as one "?".
    std::string wide;
    // 80 characters are 160 bytes, so a cut at 72 bytes would leave 36 marks instead of 72.
    for (int i = 0; i < 80; ++i) wide += "\xC3\xA4";
    EXPECT_EQ(dl::incoming_notice_text("Bree", wide), "DeathLink: " + std::string(72, '?'));
}

TEST(PeerLogText, ControlsBecomeQuestionMarksAndLongTextsAreCut) {
    // A newline kept here would let peer text start a log line of its own.
    EXPECT_EQ(ks_logic::text::peer_log_text("Bree\nINFO fake line\x7f"), "Bree?INFO fake line?");
    // Unlike the notice, the log keeps valid letters beyond ASCII; U+0085 is a control and 0xFF is
    // not valid UTF-8, so each becomes one mark.
    EXPECT_EQ(ks_logic::text::peer_log_text("K\xC3\xA4se\xC2\x85\xFF"), "K\xC3\xA4se??");
    EXPECT_EQ(ks_logic::text::peer_log_text(std::string(1000, 'y')), std::string(64, 'y'));
}

TEST(RuneLines, HeldAndWrite) {
    namespace r = ks_logic::runes;
    EXPECT_EQ(r::held_log_line("at connect", true, 5000), "runes: 5000 held at connect");
    EXPECT_EQ(r::held_log_line("at world edge (epoch 3)", false, 0),
              "runes: UNREADABLE at world edge (epoch 3) -- GameDataMan is down (main menu or mid-load)");
    EXPECT_EQ(r::write_log_line("trap: rune thief", true, 10, 5, true, 5),
              std::make_pair(std::string("runes: write 10 -> 5 (trap: rune thief)"), true));
    // The second value is false because 10 was read back where 5 was requested.
    EXPECT_EQ(r::write_log_line("trap: rune thief", true, 10, 5, true, 10),
              std::make_pair(std::string("runes: write 10 -> 5 requested, read-back says 10 -- WRITE DID NOT LAND "
                                         "(trap: rune thief)"),
                             false));
    EXPECT_EQ(r::write_log_line("x", false, 0, 5, false, 0),
              std::make_pair(
                  std::string("runes: write UNREADABLE -> 5 REFUSED -- GameDataMan is down, rune count UNCHANGED (x)"),
                  false));
}

}  // namespace deathlink_texts_test
