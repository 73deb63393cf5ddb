// The repository validation and the once-per-session naming of the synthetic check goods, seen
// through the simulated game's own string lookup.

#include <gtest/gtest.h>

#include "fmg_sim_fixture.hpp"
#include "kestrune_tessary/core/feature_handshake.hpp"
#include "platform/host/host.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/log.hpp"

namespace fmg_goods_names_test {

namespace fi = kestrune_tessary::fmg_inject;
using ks_test::kNamedGoods;
using ks_test::kUnscoutedGoods;
using ks_base::log::Level;

// Serves only as the target of a detour; what counts is the jump that enabling it writes over the
// first bytes of the game's lookup.
std::uint64_t replacement_lookup(std::uintptr_t, std::uint32_t, std::uint32_t, std::uint32_t) { return 0; }

// Reads the message-injection input through the handshake, so the tests see the same value that
// the handshake collects.
bool injection_healthy() {
    return kestrune_tessary::feature_handshake::collect_arm_inputs({}).message_injection_healthy;
}

// Drives swap_goods_names as a per-frame call and reads the outcome through shown, which asks the
// simulated game. Tests set up the goods, tables and scout records first, because a finished
// naming latches and ignores later changes. The latch, the validation state and the log tell a
// finished run from one that is to be tried again or has been refused.
class GoodsNames : public ks_test::FmgSim {};

TEST_F(GoodsNames, SyntheticGoodsReadTheirScoutedNameAndCaptionInTheGame) {
    // The record holds the location, item, player, game, slot and flags. Location 7001 belongs to
    // kNamedGoods; kUnscoutedGoods has no record and takes the fallback path.
    ks_test::publish({{7001, "Moonblade", "Ayla", "Starfall", 3, 0x02}});
    // The address is kept before the swap, because messages.block returns the rebuilt block
    // afterwards while the validation line names the old one.
    const std::uintptr_t vanilla = messages.block(fi::kGoodsNameCategory);
    ks_base::log::Capture log;
    fi::swap_goods_names();

    EXPECT_EQ(shown(10, kNamedGoods), "Moonblade");
    EXPECT_EQ(shown(24, kNamedGoods), "Starfall\nFor: Ayla (slot 3)\nUseful");
    // Without a scout record the name falls back to TY# and the id, and no caption is added.
    EXPECT_EQ(shown(10, kUnscoutedGoods), "TY#3780002");
    EXPECT_EQ(shown(24, kUnscoutedGoods), std::nullopt);
    EXPECT_EQ(shown(10, 109), "Goods 109");
    EXPECT_EQ(shown(10, 10100), "Ash 10100");
    EXPECT_EQ(shown(24, 150), "About 150");
    EXPECT_NE(messages.block(fi::kGoodsNameCategory), vanilla);
    EXPECT_TRUE(fi::goods_names_latched());

    const auto block = messages.block(fi::kGoodsNameCategory);
    // The 80 ids from 100 to 179 together with 8000 and 10100 make up the 82 entries in three
    // groups.
    EXPECT_TRUE(log.contains(fmt::format("FMG repo pointer validated at {:#x}: 3 group(s), 82 entries, 8 known vanilla "
                                         "id(s) resolve to text (",
                                         vanilla)));
    EXPECT_TRUE(log.contains(fmt::format("FMG-inject: GoodsName md={:#x} groups=3 offsetTableLen=82 (MODE=2)", vanilla)));
    EXPECT_TRUE(log.contains(
        "FMG-inject: 2 synthetic goods ids; 1 resolved to real name+caption from scout cache (rest -> TY#<id>)"));
    EXPECT_TRUE(log.contains("FMG-inject:   synth-check id=3780001 want=\"Moonblade\" got=Some(\"Moonblade\") [OK]"));
    EXPECT_TRUE(log.contains(fmt::format("FMG-inject: block validated (+2 injected); swapping GoodsName -> {:#x}", block)));
    EXPECT_TRUE(log.contains("FMG-inject:   post-swap vanilla id=8000 game=Some(\"Key 8000\")"));
    EXPECT_TRUE(log.contains("FMG-inject:   post-swap SYNTH id=3780002 game=Some(\"TY#3780002\")"));
    EXPECT_TRUE(log.contains("FMG-inject: === GoodsName swap done (MODE=2); 2 synthetic goods named ==="));
    EXPECT_TRUE(log.contains(fmt::format("FMG-inject(caption): validated (+1 descriptions); swapping caption sub[24] -> {:#x}",
                                         messages.block(fi::kGoodsCaptionCategory))));

    // Latched: later frames, new goods or new scouts change nothing.
    log.clear();
    // 3780003 is new, so a naming that ran again would have a reason to build another block and
    // log it.
    load_goods({kNamedGoods, kUnscoutedGoods, 3780003});
    fi::swap_goods_names();
    EXPECT_EQ(messages.block(fi::kGoodsNameCategory), block);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(GoodsNames, TheCaptionNamesEachClassification) {
    // These are classification codes, not the flag bits of a scout record: flag value 0x02 gives
    // "Useful" in the test above, while code 2 is "Filler".
    const std::vector<std::pair<std::uint8_t, std::string>> cases{
        {0, "Progression"}, {1, "Useful"}, {2, "Filler"}, {3, "Trap"}};
    for (const auto& [c, word] : cases) {
        EXPECT_EQ(fi::synthetic_caption_text("Starfall", "Ayla", 3, c), "Starfall\nFor: Ayla (slot 3)\n" + word);
    }
}

TEST_F(GoodsNames, WaitsForTheScoutCacheWhileSyntheticGoodsExist) {
    const std::uintptr_t vanilla = messages.block(fi::kGoodsNameCategory);
    ks_base::log::Capture log;
    for (int frame = 0; frame < 3; ++frame) fi::swap_goods_names();
    // The table is parsed again on each waiting frame, but validation runs once and its result is
    // kept, which gives 3 + 1 lines.
    EXPECT_EQ(log.count("FMG-inject: GoodsName md="), 3u);
    EXPECT_EQ(log.lines().size(), 4u);  // the validation line and three md= lines
    EXPECT_EQ(messages.block(fi::kGoodsNameCategory), vanilla);
    EXPECT_FALSE(fi::goods_names_latched());

    // An empty publication (a scout that gave up) is a publication: the goods get TY# names.
    kestrune_tessary::scout_proof::publish_cache({});
    fi::swap_goods_names();
    EXPECT_EQ(shown(10, kNamedGoods), "TY#3780001");
    EXPECT_TRUE(log.contains("FMG-inject: 2 synthetic goods ids; 0 resolved"));
    // With no resolved goods there is no caption to add, so the caption table is left as it is.
    EXPECT_FALSE(log.contains("FMG-inject(caption)"));
    EXPECT_TRUE(fi::goods_names_latched());
}

TEST_F(GoodsNames, WithoutSyntheticGoodsAnIdentityBlockIsPublished) {
    load_goods({});
    const std::uintptr_t vanilla = messages.block(fi::kGoodsNameCategory);
    ks_base::log::Capture log;
    fi::swap_goods_names();  // no scout cache needed
    // The address changes although no text does, so the whole path of rebuild and swap has run
    // even with nothing to name.
    EXPECT_NE(messages.block(fi::kGoodsNameCategory), vanilla);
    for (std::uint32_t id = 100; id <= 179; ++id) ASSERT_EQ(shown(10, id), fmt::format("Goods {}", id));
    const auto warns = log.messages(Level::Warn);
    // Having nothing to name is a warning, not a failure: the block is still published and the
    // latch set.
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].rfind("FMG-inject: INERT -- 0 synthetic goods ids in EquipParamGoods", 0), 0u);
    EXPECT_TRUE(log.contains("FMG-inject: === GoodsName swap done (MODE=2); 0 synthetic goods named (IDENTITY rebuild "
                             "-- no visible change; see the INERT warning above) ==="));
    EXPECT_TRUE(fi::goods_names_latched());
}

TEST_F(GoodsNames, NamesFromOtherPlayersAreCleanedAndStillSwapped) {
    const std::string long_name(5000, 'n');
    // The explicit lengths keep the NUL inside the strings; without them the constructor would
    // stop at it and nothing would be left to clean. Flags 0x05 have bits 1 and 4 set, and the
    // caption shows that the trap bit wins over the progression bit.
    ks_test::publish({{7001, std::string("Sw\0ord", 6), long_name, std::string("Game\0X", 6), 4, 0x05}});
    fi::swap_goods_names();
    EXPECT_EQ(shown(10, kNamedGoods), "Sword");
    // The NUL is removed and the text after it kept, and the player name is cut from 5000 to 1024
    // characters, so the slot and classification still follow it.
    EXPECT_EQ(shown(24, kNamedGoods), "GameX\nFor: " + std::string(1024, 'n') + " (slot 4)\nTrap");
    EXPECT_EQ(shown(10, kUnscoutedGoods), "TY#3780002");
    // The insertion passed its read-back, so cleaning happens before the block is built.
    EXPECT_TRUE(injection_healthy());
}

TEST_F(GoodsNames, ALaterScoutOfTheSameLocationWins) {
    // Both records have location 7001. The whole later record replaces the earlier one, so the
    // caption changes along with the name.
    ks_test::publish({{7001, "Old", "Ayla", "Starfall", 3, 0}, {7001, "New", "Bo", "Moor", 5, 1}});
    fi::swap_goods_names();
    EXPECT_EQ(shown(10, kNamedGoods), "New");
    EXPECT_EQ(shown(24, kNamedGoods), "Moor\nFor: Bo (slot 5)\nProgression");
}

TEST_F(GoodsNames, ARefusedRepositoryIsReportedOnceAndNeverTouched) {
    auto names = ks_test::vanilla_names();
    // Validation looks up known vanilla ids, and one that resolves to nothing is enough to refuse
    // the repository.
    names.pop_back();  // 10100 has no text in this table
    messages.load(fi::kGoodsNameCategory, names);
    // Three categories are compared, since a refusal covers the whole repository and not just the
    // table that failed.
    const auto before = std::vector<std::uintptr_t>{messages.block(10), messages.block(24), messages.block(40)};
    ks_test::publish({{7001, "Moonblade", "Ayla", "Starfall", 3, 0}});
    // Before the first validation the input is still healthy; only the refusal turns it off, as
    // the last check shows.
    EXPECT_TRUE(injection_healthy());

    ks_base::log::Capture log;
    for (int frame = 0; frame < 3; ++frame) fi::swap_goods_names();
    // Both calls fail on the stored refusal without another log line, even for category 40, whose
    // own table was not changed.
    EXPECT_FALSE(fi::extend_swap(10, entries({{120, "x"}, {20000, "y"}})).has_value());
    EXPECT_FALSE(fi::extend_swap(40, entries({{120, "x"}})).has_value());

    const auto errors = log.messages(Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("FMG DISABLED for this session: the FMG repository address does not point at a message "
                              "table (",
                              0),
              0u);
    EXPECT_NE(errors[0].find(") -- known vanilla id 10100 resolves to nothing. No FMG memory was read or written past "
                             "this check; item names and shop previews fall back to the vanilla text and the rest of "
                             "the client is unaffected."),
              std::string::npos);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ((std::vector<std::uintptr_t>{messages.block(10), messages.block(24), messages.block(40)}), before);
    EXPECT_EQ(fi::validation_state(), fi::ValidationState::Refused);
    EXPECT_FALSE(injection_healthy());
}

TEST_F(GoodsNames, AnUnbuiltRepositoryIsTriedAgainEachFrame) {
    // A null block means that the game has not built its tables yet. That must not count as a
    // refusal, which would be final for the session, so the state stays NotValidated and nothing
    // is logged.
    messages.set_block(fi::kGoodsNameCategory, 0);
    ks_test::publish({{7001, "Moonblade", "Ayla", "Starfall", 3, 0}});
    ks_base::log::Capture log;
    fi::swap_goods_names();
    fi::swap_goods_names();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(fi::validation_state(), fi::ValidationState::NotValidated);
    messages.load(fi::kGoodsNameCategory, ks_test::vanilla_names());
    fi::swap_goods_names();
    EXPECT_EQ(fi::validation_state(), fi::ValidationState::Validated);
    EXPECT_EQ(shown(10, kNamedGoods), "Moonblade");
}

TEST_F(GoodsNames, AGoodsNameTableThatDoesNotParseIsRetriedEachFrame) {
    ks_test::publish({{7001, "Moonblade", "Ayla", "Starfall", 3, 0}});
    // Validation has to succeed first. Otherwise the unreadable table below would be judged by the
    // repository check and never reach the parse step under test.
    ASSERT_TRUE(fi::resolve_msg_repository(host.image_base()));
    // The game swaps in a table the client cannot read (no group records) after validation.
    const std::uintptr_t vanilla = messages.block(fi::kGoodsNameCategory);
    const std::uintptr_t unreadable = host.arena().allocate(0x40);
    messages.set_block(fi::kGoodsNameCategory, unreadable);
    ks_base::log::Capture log;
    fi::swap_goods_names();
    fi::swap_goods_names();
    // One warning per frame shows that a parse failure is not latched, unlike a refused
    // repository.
    EXPECT_EQ(log.messages(Level::Warn), (std::vector<std::string>{"FMG-inject: parse failed", "FMG-inject: parse failed"}));
    EXPECT_FALSE(fi::goods_names_latched());
    // Putting the readable table back is enough for the next frame to finish the naming.
    messages.set_block(fi::kGoodsNameCategory, vanilla);
    fi::swap_goods_names();
    EXPECT_EQ(shown(10, kNamedGoods), "Moonblade");
    EXPECT_TRUE(fi::goods_names_latched());
}

TEST_F(GoodsNames, WithoutACaptionTableTheNamesAreStillSwapped) {
    // The name table is validated and swapped independently of the caption table, so a missing
    // caption table costs only the captions.
    messages.set_block(fi::kGoodsCaptionCategory, 0);
    ks_test::publish({{7001, "Moonblade", "Ayla", "Starfall", 3, 0}});
    ks_base::log::Capture log;
    fi::swap_goods_names();
    EXPECT_EQ(shown(10, kNamedGoods), "Moonblade");
    EXPECT_EQ(shown(24, kNamedGoods), std::nullopt);
    EXPECT_FALSE(log.contains("FMG-inject(caption)"));
    EXPECT_TRUE(fi::goods_names_latched());
}

TEST_F(GoodsNames, ADetouredLookupLatchesTheNamingAndStopsInsertion) {
    const auto& a = platform::host::sim::build_info(*host.build()).addresses;
    const std::uintptr_t address = host.image_base() + a.search_string_table;
    // The signature check passes on the untouched code, so the failure further down is caused by
    // the detour alone.
    ASSERT_EQ(fi::search_string_table_address(), address);
    // The 15 bytes give 30 hex digits, the same string that the warning later prints as the
    // expected signature.
    EXPECT_EQ(fi::hex_prologue(std::span(platform::host::memory::bytes(address), 15)),
              "3b51107329443b41147323488b4108");

    // Another probe hooks the game's lookup: its first bytes are a jump now.
    auto detour = host.create_detour(address, platform::host::code_address(&replacement_lookup));
    // From here the first bytes are an x86-64 indirect jump, ff 25, which is why the warning's
    // observed bytes begin that way.
    ASSERT_TRUE(detour && (*detour)->enable());
    ks_test::publish({{7001, "Moonblade", "Ayla", "Starfall", 3, 0}});
    const std::uintptr_t vanilla = messages.block(fi::kGoodsNameCategory);
    ks_base::log::Capture log;
    fi::swap_goods_names();
    fi::swap_goods_names();
    EXPECT_EQ(messages.block(fi::kGoodsNameCategory), vanilla);
    // The latch is set although nothing was named, so the second frame returns without repeating
    // the warning.
    EXPECT_TRUE(fi::goods_names_latched());
    const auto warns = log.messages(Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].rfind("FMG-inject: SearchStringTable sig mismatch (", 0), 0u);
    EXPECT_NE(warns[0].find("; rva 0x266d3c0; expected 3b51107329443b41147323488b4108; observed ff25"), std::string::npos)
        << warns[0];
    EXPECT_NE(warns[0].find("); abort (latched -- synthetic naming OFF this session)"), std::string::npos);
    // The address is checked against the current bytes and no longer handed out, so the detoured
    // function is not used for a read-back.
    EXPECT_EQ(fi::search_string_table_address(), std::nullopt);

    // The rewrite drops ids in no vanilla group and still publishes the redirect.
    log.clear();
    const auto done = fi::extend_swap(10, entries({{120, "Redirected"}, {20000, "New"}}));
    ASSERT_TRUE(done.has_value());
    // 120 is covered by a vanilla group and can be redirected without a read-back. 20000 would
    // need a new record that cannot be verified, so one of the two ids is written.
    EXPECT_EQ(done->written, 1u);
    EXPECT_EQ(messages.block(10), done->block);
    const auto w = log.messages(Level::Warn);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].rfind("FMG extend-swap(cat 10): 1 of 2 id(s) are in NO vanilla group and entry INSERTION is "
                         "unavailable (SearchStringTable signature mismatch (",
                         0),
              0u);
    EXPECT_NE(w[0].find("), so a swap cannot be verified), so they have no string slot and will render the "
                        "`?GoodsName?` / `?GoodsInfo?` tag in game. ids: [20000]"),
              std::string::npos);
    EXPECT_TRUE(log.contains("FMG extend-swap(cat 10): swapped (+1 overrides)"));
    // The insertion latch is not set by a mismatch: it is kept for failed read-backs.
    EXPECT_FALSE(fi::insertion_latched());
}

}  // namespace fmg_goods_names_test
