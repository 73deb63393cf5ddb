/*
 * Checks the text side of hint notices: fitting a toast into 80 characters, turning hint records
 * into toast lines, recognising a typed hint request and building the review link. The toast tests
 * pass one HintToastSeen through successive calls, so each call there depends on what the earlier
 * ones stored. The other tests work on values alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ks_logic/core/text.hpp"
#include "ks_logic/overlay/player_review.hpp"
#include "ks_logic/overlay/toast.hpp"

namespace hint_notices_test {

using ks_logic::toast::fit_text;
using ks_logic::toast::HintToastRecord;
using ks_logic::toast::HintToastSeen;
using ks_logic::toast::new_hint_toasts;

struct FitCase {
    std::string prefix, item, rest, expected;
};

TEST(FitText, ItemGivesWayFirst) {
    // p40 and r40 hold 20 characters each; the 40 is their sum. That leaves 80 - 40 = 40 for the
    // item, which is 37 of its characters plus three full stops.
    const std::string p40(20, 'p');
    const std::string r40(20, 'r');
    const std::string item100(100, 'i');
    const std::vector<FitCase> cases = {
        {"Hint: ", "Sword", " at Bo's Cave", "Hint: Sword at Bo's Cave"},
        // 40 characters of prefix and rest: 37 of the item and "...".
        {p40, item100, r40, p40 + std::string(37, 'i') + "..." + r40},
        // 78 characters: two full stops in place of the item.
        {std::string(39, 'p'), "anything", std::string(39, 'r'), std::string(39, 'p') + ".." + std::string(39, 'r')},
        // 85 characters: the first 80 of prefix and rest, no item.
        {std::string(45, 'p'), "item", std::string(40, 'r'), std::string(45, 'p') + std::string(35, 'r')},
        // Exactly fits.
        {std::string(40, 'p'), std::string(40, 'i'), "", std::string(40, 'p') + std::string(40, 'i')},
        // Beyond ASCII and controls, counted as one character each.
        {"Hint: ", "\xC3\xA9p\xC3\xA9""e\x01", "", "Hint: ?p?e "},
    };
    for (const auto& c : cases) {
        const std::string got = fit_text(c.prefix, c.item, c.rest);
        EXPECT_EQ(got, c.expected) << c.prefix.size() << "/" << c.item.size() << "/" << c.rest.size();
        // size() counts bytes, which equals characters here because anything beyond ASCII has
        // already become a single question mark.
        EXPECT_LE(got.size(), 80u);
    }
    EXPECT_EQ(fit_text(p40, item100, r40).size(), 80u);
}

// Builds a record whose texts and numbers follow from the location, so two calls with the same
// arguments give the same key. Finder and receiver are compared with the player number passed to
// new_hint_toasts, which is 1 in these tests.
HintToastRecord hint(std::int64_t location, std::uint32_t finder, std::uint32_t receiver) {
    return HintToastRecord{"Item" + std::to_string(location), "Loc" + std::to_string(location), "Finder", "Receiver",
                           100 + location, location, finder, receiver};
}

TEST(HintToasts, PrimingThenNewOnesWithOverflowLine) {
    // Carried through the whole test: it holds the primed mark and the keys already learnt, so the
    // calls below must stay in this order.
    HintToastSeen seen;
    // The first pass only learns the hints that were already there.
    EXPECT_TRUE(new_hint_toasts({hint(1, 2, 1)}, seen, 1).empty());
    EXPECT_TRUE(seen.primed);
    // The same hint again is not new.
    EXPECT_TRUE(new_hint_toasts({hint(1, 2, 1)}, seen, 1).empty());

    // The receiver is tested before the finder. Hint 2 is for player 1, hint 3 is found by player
    // 1 for someone else, and hint 4 is both, which takes the "Hint:" form.
    const auto three = new_hint_toasts({hint(2, 2, 1), hint(3, 1, 2), hint(4, 1, 1)}, seen, 1);
    EXPECT_EQ(three, (std::vector<std::string>{"Hint: Item2 at Finder's Loc2", "Your world: Item3 for Receiver at Loc3",
                                               "Hint: Item4 at Finder's Loc4"}));

    const auto four = new_hint_toasts({hint(5, 2, 1), hint(6, 2, 1), hint(7, 2, 1), hint(8, 2, 1)}, seen, 1);
    // At most three lines come out. Three new hints get a line each, but with four the third line
    // is given up to the count: 4 - 2 shown = 2 more.
    ASSERT_EQ(four.size(), 3u);
    EXPECT_EQ(four[2], "...and 2 more hints (F6)");

    // Both players others': no toast, but the key is learnt.
    EXPECT_TRUE(new_hint_toasts({hint(9, 2, 3)}, seen, 1).empty());
    EXPECT_TRUE(seen.keys.contains(ks_logic::toast::hint_key(hint(9, 2, 3))));
}

TEST(HintToasts, NamesAreMadeAsciiSafe) {
    auto record = hint(1, 2, 1);
    // The two bytes of the umlaut become one question mark and the newline becomes a space, which
    // explains the gap before 's in the expected text.
    record.finder_name = "J\xC3\xB6rn\n";
    EXPECT_EQ(ks_logic::toast::hint_toast_text(record, 1), "Hint: Item1 at J?rn 's Loc1");
}

TEST(SerpentHunterRequest, Table) {
    struct Case {
        const char* text;
        bool request;
    };
    // Case is ignored, and a hyphen, an underscore or spaces may join the two words of the name.
    // The command must be a whole word with its mark in front, so "!hints" fails, and nothing may
    // follow the name.
    const Case cases[] = {
        {"!HINT Serpent-Hunter", true},
        {"/hint serpent hunter", true},
        {"!hint\xC2\xA0Serpent Hunter", true},  // a no-break space separates too
        {"  !Hint   SERPENT_hunter  ", true},
        {"!hints Serpent-Hunter", false},
        {"!hint serpent", false},
        {"!hint", false},
        {"", false},
        {"hint! Serpent-Hunter", false},
        {"!hint Serpent-Hunter please", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ks_logic::text::is_serpent_hunter_request(c.text), c.request) << c.text;
}

TEST(ReviewLink, PercentEncodesUtf8UpperCase) {
    using ks_logic::player_review::review_link;
    const std::string base(ks_logic::player_review::kReviewBase);
    // The apostrophe and the space are escaped as %27 and %20, so a space does not become a plus
    // sign. The last argument ends up as p_map, 0 or 1.
    EXPECT_EQ(review_link(42, "Bo's Cave", false),
              base + "#mode=player&check=42&p_need=&from=f6&expected_name=Bo%27s%20Cave&p_map=0");
    // Escaping goes byte by byte, so the accented letter gives two escapes, %C3%A9. The marks ~ -
    // . _ stay as they are, and a negative location keeps its sign.
    EXPECT_EQ(review_link(-7, "Caf\xC3\xA9~-._", true),
              base + "#mode=player&check=-7&p_need=&from=f6&expected_name=Caf%C3%A9~-._&p_map=1");
    EXPECT_TRUE(base.starts_with("https://"));
}

}  // namespace hint_notices_test
