// The per-category rewrite: redirects and new entries in one rebuilt block, verified through the
// game's own lookup, reverted and latched off when the game misreads, and the census per category.

#include <gtest/gtest.h>

#include "fmg_sim_fixture.hpp"
#include "kestrune_tessary/core/feature_handshake.hpp"
#include "ks_base/log.hpp"

namespace fmg_extend_swap_test {

namespace fi = kestrune_tessary::fmg_inject;
using ks_base::log::Level;

bool injection_healthy() {
    return kestrune_tessary::feature_handshake::collect_arm_inputs({}).message_injection_healthy;
}

class ExtendSwap : public ks_test::FmgSim {};

TEST_F(ExtendSwap, RedirectAndNewEntryInOneVerifiedBlock) {
    ks_base::log::Capture log;
    const auto done = fi::extend_swap(10, entries({{120, "Shop slot"}, {20000, "Brand new"}, {120, "ignored"}}));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->written, 2u);
    EXPECT_EQ(messages.block(10), done->block);
    EXPECT_EQ(shown(10, 120), "Shop slot");
    EXPECT_EQ(shown(10, 20000), "Brand new");
    EXPECT_EQ(shown(10, 121), "Goods 121");
    EXPECT_EQ(shown(10, 10100), "Ash 10100");
    EXPECT_TRUE(log.contains("FMG vanilla-group census(cat 10): groups=3 ordered_disjoint=true "
                             "wide_claims(last==next.first)=0 strict_overlaps(last>next.first)=0"));
    EXPECT_TRUE(log.contains("FMG extend-swap(cat 10): swapped (+1 redirected, +1 NEW entries created for ids in no "
                             "vanilla group; read-back through the game's own lookup OK)"));
    EXPECT_TRUE(log.messages(Level::Warn).empty());
    EXPECT_TRUE(injection_healthy());

    // The next call starts from the published block: overrides accumulate, the census is not
    // repeated.
    log.clear();
    ASSERT_TRUE(fi::extend_swap(10, entries({{121, "Second"}, {120, "Replaced"}})).has_value());
    EXPECT_EQ(shown(10, 120), "Replaced");
    EXPECT_EQ(shown(10, 121), "Second");
    EXPECT_EQ(shown(10, 20000), "Brand new");
    EXPECT_EQ(log.count("census"), 0u);
    EXPECT_TRUE(log.contains("FMG extend-swap(cat 10): swapped (+2 overrides)"));
}

TEST_F(ExtendSwap, CategoriesAboveThirtyOneWorkWithoutACensus) {
    ks_base::log::Capture log;
    ASSERT_TRUE(fi::extend_swap(ks_test::kOtherCategory, entries({{101, "Forty"}, {500, "Beyond"}})).has_value());
    EXPECT_EQ(shown(ks_test::kOtherCategory, 101), "Forty");
    EXPECT_EQ(shown(ks_test::kOtherCategory, 500), "Beyond");
    EXPECT_EQ(log.count("census"), 0u);
    ASSERT_TRUE(fi::extend_swap(24, entries({{101, "Caption"}})).has_value());
    EXPECT_EQ(log.count("FMG vanilla-group census(cat 24)"), 1u);
}

TEST_F(ExtendSwap, AGameThatMisreadsTheInsertionGetsThePreviousBlockBackAndRedirectsAlone) {
    const std::uintptr_t previous = messages.block(10);
    // The game keeps using the group count it loaded: a record sorted in past it is not found.
    messages.set_stale_group_counts(true);
    ks_base::log::Capture log;
    const auto done = fi::extend_swap(10, entries({{20000, "Lost"}, {130, "Kept"}, {20001, "Lost too"}}));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->written, 1u);
    EXPECT_NE(done->block, previous);
    EXPECT_EQ(messages.block(10), done->block);
    EXPECT_EQ(shown(10, 130), "Kept");
    EXPECT_EQ(shown(10, 20000), std::nullopt);
    EXPECT_TRUE(fi::insertion_latched());
    EXPECT_FALSE(injection_healthy());

    const auto errors = log.messages(Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], fmt::format("FMG extend-swap(cat 10): the GAME reads 2 of the ids in the swapped block wrongly "
                                     "(ids: [20000, 20001]); REVERTING to the previous block {:#x}. The block was "
                                     "built with 2 NEW record(s) sorted into the vanilla array -- that is the shape "
                                     "being blamed. Nothing is lost that was working before this call.",
                                     previous));
    EXPECT_TRUE(log.contains("FMG extend-swap(cat 10): entry INSERTION did not verify; DISABLED for the rest of the "
                             "session and retrying redirect-only. 2 of 3 id(s) keep rendering the `?GoodsInfo?`-style "
                             "tag; the other 1 are unaffected."));
    EXPECT_TRUE(log.contains("FMG extend-swap(cat 10): swapped (+1 overrides)"));

    // Later in the session new ids are left out with the reason; covered ids still go through.
    log.clear();
    messages.set_stale_group_counts(false);
    ASSERT_TRUE(fi::extend_swap(40, entries({{101, "Still"}, {900, "Never"}})).has_value());
    EXPECT_EQ(shown(40, 101), "Still");
    EXPECT_EQ(shown(40, 900), std::nullopt);
    EXPECT_TRUE(log.contains("FMG extend-swap(cat 40): 1 of 2 id(s) are in NO vanilla group and entry INSERTION is "
                             "unavailable (disabled after a failed read-back earlier this session), so they have no "
                             "string slot and will render the `?GoodsName?` / `?GoodsInfo?` tag in game. ids: [900]"));
}

TEST_F(ExtendSwap, AFailedInsertionWithoutRedirectsPublishesNothing) {
    const std::uintptr_t previous = messages.block(10);
    messages.set_stale_group_counts(true);
    EXPECT_FALSE(fi::extend_swap(10, entries({{20000, "Lost"}})).has_value());
    EXPECT_EQ(messages.block(10), previous);
    EXPECT_TRUE(fi::insertion_latched());
}

TEST_F(ExtendSwap, RedirectsOnlyAreNotReadBack) {
    // Even a game that would misread new records publishes a redirect-only block untouched.
    messages.set_stale_group_counts(true);
    ks_base::log::Capture log;
    const auto done = fi::extend_swap(10, entries({{100, "A"}, {8000, "B"}}));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(messages.block(10), done->block);
    EXPECT_EQ(shown(10, 100), "A");
    EXPECT_EQ(shown(10, 8000), "B");
    EXPECT_TRUE(log.contains("FMG extend-swap(cat 10): swapped (+2 overrides)"));
    EXPECT_TRUE(log.messages(Level::Error).empty());
    EXPECT_FALSE(fi::insertion_latched());
}

TEST_F(ExtendSwap, NothingHappensWithoutEntriesOrATable) {
    ks_base::log::Capture log;
    EXPECT_FALSE(fi::extend_swap(10, {}).has_value());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(fi::extend_swap(41, entries({{1, "x"}})).has_value());  // no block in category 41
    EXPECT_TRUE(log.lines().size() <= 1u);                                // at most the validation line
}

TEST_F(ExtendSwap, ATextThatWouldNotReadBackWholeFailsTheInsertion) {
    // A NUL inside a text ends the game's read early: a raw name like that fails verification
    // before anything is published. Cleaned texts (as the goods naming makes them) pass.
    std::vector<fi::FmgEntry> raw{{20000, std::u16string(u"Sw\0ord", 6)}};
    const std::uintptr_t previous = messages.block(10);
    ks_base::log::Capture log;
    EXPECT_FALSE(fi::extend_swap(10, raw).has_value());
    EXPECT_EQ(messages.block(10), previous);
    EXPECT_TRUE(log.contains("FMG extend-swap(cat 10): rebuilt block mismatch on 1 id(s); NOT swapping (safe)"));
    EXPECT_TRUE(fi::insertion_latched());
}

}  // namespace fmg_extend_swap_test
