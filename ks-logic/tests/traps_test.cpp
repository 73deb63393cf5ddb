/*
 * Pins down how a trap item name becomes a trap kind, how a name that cannot be read is diagnosed,
 * which texts describe a trap, and how received traps wait their turn. A name takes two routes:
 * from_item_name or parse_spawn_item_name gives a kind or nothing, while classify_refusal gives a
 * verdict and the rule that failed. The parameterised test runs both routes on a refused name and
 * expects them to agree. explain_refusal then turns a verdict and its rule into a sentence, so the
 * rule texts compared here also reach that message.
 */
#include <gtest/gtest.h>

#include <string>

#include "ks_logic/gameplay/traps.hpp"

namespace traps_test {

namespace t = ks_logic::traps;
using V = t::TrapRefusal::Verdict;

// Case and trailing blanks both matter, so a near miss yields no kind. Such a name has no spawn
// payload either, which is why the verdict is NotATrap and not a broken rule.
TEST(TrapNames, FixedNamesAreExactBytes) {
    EXPECT_EQ(t::TrapKind::from_item_name("Trap: Rune Thief")->tag, t::TrapKind::Tag::RuneThief);
    EXPECT_EQ(t::TrapKind::from_item_name("Trap: No Flask")->tag, t::TrapKind::Tag::NoFlask);
    EXPECT_EQ(t::TrapKind::from_item_name("Trap: Blackout")->tag, t::TrapKind::Tag::Blackout);
    EXPECT_EQ(t::TrapKind::from_item_name("Trap: Mossbear")->tag, t::TrapKind::Tag::Mossbear);
    EXPECT_FALSE(t::TrapKind::from_item_name("trap: rune thief"));
    EXPECT_FALSE(t::TrapKind::from_item_name("Trap: Rune Thief "));
    EXPECT_EQ(t::classify_refusal("trap: rune thief").verdict, V::NotATrap);
}

TEST(TrapNames, SpawnGrammarGivesASpawnNotTheFixedKind) {
    auto kind = t::TrapKind::from_item_name("Trap: Mossbear x1 (4630/46300010)");
    ASSERT_TRUE(kind);
    EXPECT_EQ(kind->tag, t::TrapKind::Tag::Spawn);
    // The id is built from the model number and the count. Neither the label nor the `<npc>` row
    // 46300010 appears in it.
    EXPECT_EQ(kind->id(), "spawn_c4630_x1");
    EXPECT_EQ(kind->spawn.label_text(), "Mossbear");
    // The name carries just 4630 and 46300010, so this third number is derived during parsing and
    // not read from the text.
    EXPECT_EQ(kind->spawn.think, 46300000);
    EXPECT_EQ(t::toast_text(*kind), "TRAP: Mossbear x1 -- something is standing where you are");
    // A "+" sign is the standard textual form; the label splits at the last " x".
    auto plus = t::parse_spawn_item_name("Trap: Big x Bear x+3 (+4630/46300010)");
    // Splitting at the first " x" would leave "Bear x+3" as the count, which is no number. The
    // last one leaves "+3", read as 3.
    ASSERT_TRUE(plus);
    EXPECT_EQ(plus->label_text(), "Big x Bear");
    EXPECT_EQ(plus->count, 3u);
    // Without a payload the same word stays the fixed kind with its own id, though its spawn uses
    // the same `<npc>` row as the name above.
    EXPECT_EQ(t::TrapKind::from_item_name("Trap: Mossbear")->id(), "mossbear");
    EXPECT_EQ(t::mossbear_spawn().npc, 46300010);
}

TEST(TrapNames, LabelCapIsABoundary) {
    // 24 bytes must pass and 25 must fail, so a cap that is off by one in either direction breaks
    // one of the two checks.
    const std::string b24(24, 'B');
    EXPECT_TRUE(t::parse_spawn_item_name("Trap: " + b24 + " x1 (4630/46300010)"));
    const std::string name25 = "Trap: " + b24 + "B x1 (4630/46300010)";
    EXPECT_FALSE(t::parse_spawn_item_name(name25));
    // The two names differ by a single B, so length is the sole reason left for the refusal.
    EXPECT_EQ(t::classify_refusal(name25).rule,
              "the label is longer than LABEL_CAP bytes, and it is refused rather than truncated");
}

// One name with its expected outcome. The rule text is compared in full, so rewording a rule in
// the library means changing the matching row; a rule is expected just for BrokenRule rows.
struct RefusalCase {
    const char* name;
    V verdict;
    const char* rule;
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, FirstFailingRuleIsNamed) {
    const auto r = t::classify_refusal(GetParam().name);
    EXPECT_EQ(r.verdict, GetParam().verdict) << GetParam().name;
    EXPECT_EQ(r.rule, GetParam().rule) << GetParam().name;
    // A refused name must give no kind either, otherwise a trap could fire while its diagnosis
    // says it was turned down.
    if (r.verdict != V::Accepted) {
        EXPECT_FALSE(t::TrapKind::from_item_name(GetParam().name));
    }
}

// Several rows fix the order of the rules. "(1/2/3/4)" is reported for its field count although 1
// is also no plausible model number, and "(4630/abc/7)" has three fields but fails on the numbers
// first. In "Trap:  x2" nothing remains between the prefix "Trap: " and " x2", so the label is
// empty. The row 46310010 begins with 4631 and so lies outside the family of model 4630.
INSTANTIATE_TEST_SUITE_P(
    EveryRule, Refusal,
    ::testing::Values(
        RefusalCase{"Trap: Blackout", V::Accepted, ""},
        RefusalCase{"Trap: Wolf x2 (4630/46300010)", V::Accepted, ""},
        RefusalCase{"Trap:", V::NotATrap, ""}, RefusalCase{"Trap: Wolf x2 (4630/46300010", V::NotATrap, ""},
        RefusalCase{"Trap: Wolf x2 4630/46300010)", V::NotATrap, ""},
        RefusalCase{"Snare: Wolf x2 (4630/46300010)", V::NotATrap, ""},
        RefusalCase{"Trap: Wolf x2 (4630/46300010/7)", V::ThreeFieldPayload, ""},
        RefusalCase{"Trap: Wolf x2 (4630/abc/7)", V::BrokenRule, "the payload's first two fields must both be numbers"},
        RefusalCase{"Trap: Wolf x2 (4630)", V::BrokenRule,
                    "the payload must be exactly two slash-separated fields, `<chr>/<npc>`"},
        RefusalCase{"Trap: Wolf x2 (1/2/3/4)", V::BrokenRule,
                    "the payload must be exactly two slash-separated fields, `<chr>/<npc>`"},
        RefusalCase{"Trap: Wolf (4630/46300010)", V::BrokenRule,
                    "the readable half must end in ` x<count>` before the payload"},
        RefusalCase{"Trap:  x2 (4630/46300010)", V::BrokenRule, "the label must not be empty"},
        RefusalCase{"Trap: W\xC3\xB6lf x2 (4630/46300010)", V::BrokenRule,
                    "the label must be ASCII -- the in-game font draws `?` for everything else"},
        RefusalCase{"Trap: Wolf x2 (c4630/46300010)", V::BrokenRule, "`<chr>` must be a number"},
        RefusalCase{"Trap: Wolf x2 (4630/ 46300010)", V::BrokenRule, "`<npc>` must be a number"},
        RefusalCase{"Trap: Wolf x-2 (4630/46300010)", V::BrokenRule, "`<count>` must be a number"},
        RefusalCase{"Trap: Wolf x2 (99/9900)", V::BrokenRule, "`<chr>` must be a plausible model number, 100..=9999"},
        RefusalCase{"Trap: Wolf x9 (4630/46300010)", V::BrokenRule, "`<count>` must be between 1 and MAX_SPAWN_COUNT"},
        RefusalCase{"Trap: Wolf x0 (4630/46300010)", V::BrokenRule, "`<count>` must be between 1 and MAX_SPAWN_COUNT"},
        RefusalCase{"Trap: Wolf x2 (4630/46310010)", V::BrokenRule,
                    "`<npc>` must be a row in the `<chr>` model's own family -- a body must not run another "
                    "creature's stat block"}));

// Three verdicts are built by hand with no rule because their sentences are checked by their
// opening words. The BrokenRule one goes through classify_refusal, since its sentence quotes the
// rule.
TEST(Refusal, Diagnoses) {
    EXPECT_TRUE(t::explain_refusal({V::NotATrap, {}}).starts_with("no trap of that name exists in this build."));
    EXPECT_TRUE(t::explain_refusal({V::ThreeFieldPayload, {}}).starts_with("the payload carries THREE fields"));
    EXPECT_EQ(t::explain_refusal(t::classify_refusal("Trap: Wolf x0 (4630/46300010)")),
              "it is shaped like a spawn trap but this build cannot read it: `<count>` must be between 1 and "
              "MAX_SPAWN_COUNT. That is evidence about NEITHER side's version -- no build mints a name like this -- "
              "so quote it verbatim rather than updating either half.");
    EXPECT_TRUE(t::explain_refusal({V::Accepted, {}}).starts_with("this build ACCEPTS that name"));
}

TEST(TrapTexts, ToastsAndSpawnReport) {
    EXPECT_EQ(t::toast_text({t::TrapKind::Tag::RuneThief, {}}), "TRAP: Rune Thief -- half your runes are gone");
    EXPECT_EQ(t::toast_text({t::TrapKind::Tag::NoFlask, {}}), "TRAP: No Flask -- your flask heals nothing for 20s");
    EXPECT_EQ(t::toast_text({t::TrapKind::Tag::Blackout, {}}), "TRAP: Blackout -- the lights go out for 2s");
    EXPECT_EQ(t::toast_text({t::TrapKind::Tag::Mossbear, {}}),
              "TRAP: Mossbear -- something large is standing where you are");
    EXPECT_EQ(t::spawn_report_text(4630, 3, 3, true, 3),
              "trap spawn: c4630 requested 3, issued 3 (one per tick), 3 standing");
    // Three were issued and one is standing, so the report states the difference, 3 - 1 = 2, as
    // collapsed requests.
    EXPECT_EQ(t::spawn_report_text(4630, 3, 3, true, 1),
              "trap spawn: c4630 requested 3, issued 3 (one per tick), 1 standing -- ASKED 3, GOT 1: the creator "
              "collapsed 2 request(s) (client#206)");
    // With the fourth argument false, the standing count of 0 is left out: a number that could not
    // be measured must not read as a measured zero.
    EXPECT_EQ(t::spawn_report_text(4630, 2, 1, false, 0),
              "trap spawn: c4630 requested 2, issued 1 (one per tick), live characters not countable this tick (not "
              "stated as a success)");
}

TEST(TrapQueue, FifoWithWaitingClock) {
    t::TrapQueue q;
    q.push({t::TrapKind::Tag::RuneThief, {}}, 100);
    q.push({t::TrapKind::Tag::Blackout, {}}, 200);
    // The second push leaves the clock at 100, the time when the queue stopped being empty.
    EXPECT_EQ(q.waiting_since, 100u);
    // A pop while the player cannot receive must leave both entries in place for a later try.
    EXPECT_FALSE(q.pop_receivable(300, false));
    EXPECT_EQ(q.entries.size(), 2u);
    EXPECT_EQ(q.pop_receivable(400, true)->tag, t::TrapKind::Tag::RuneThief);
    // A successful pop restarts the clock at its own time, 400, and not at 200, when the next
    // entry was pushed. Taking the last entry clears it.
    EXPECT_EQ(q.waiting_since, 400u);
    EXPECT_EQ(q.pop_receivable(500, true)->tag, t::TrapKind::Tag::Blackout);
    EXPECT_FALSE(q.waiting_since);
    EXPECT_FALSE(q.pop_receivable(600, true));
}

}  // namespace traps_test
