// Which location-resolution profile a seed declares and whether its keys fit it, and the version
// handshake between the seed's tyworld and this client.

#include "ks_logic/core/contract.hpp"

#include "slot_data_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ks_logic::contract {
namespace {

using test::json;

// One row per seed key, holding the outcome ProfileCheck expects when that key is added to an
// otherwise valid seed. Both flags true marks a shared key that neither profile rejects. One true
// flag marks a key that belongs to a single profile and gets a seed of the other profile refused.
// Row order matters too, because refusals list foreign keys in that order.
struct ProfileRow {
    const char* key;
    // True when a seed declaring greenfield may carry the key. Nine rows are false, among them
    // dungeonSweeps and fogWalls, and each of those alone turns the verdict into a refusal.
    bool greenfield;
    // True when a seed declaring bedrock may carry the key. For example, options is false here, so
    // a bedrock seed with an options value is refused even if that value is empty.
    bool bedrock;
};

// Every top-level key with its profile flags.
const ProfileRow kProfileRows[] = {
    {"tyIdsToItemIds", true, true},
    {"abilityUnlockItems", true, false},
    {"armorBundles", true, false},
    {"locationFlags", true, false},
    {"regionOpenFlags", true, false},
    {"lockHintPlacements", true, false},
    {"locationRegions", true, false},
    {"regionCoarseKeys", true, false},
    {"unobtainableLocations", true, false},
    {"options", true, false},
    {"regionSphereTargets", true, false},
    {"regionSphereTargetRanges", true, false},
    {"lotheBlessingCap", true, false},
    {"dlcLothewoodFloorRanges", true, false},
    {"requiresClientFeatures", true, false},
    {"dlcRegionBuckets", true, false},
    {"completionScalingBasis", true, false},
    {"areaLockFlags", true, true},
    {"lockRevealFlags", true, true},
    {"capitalBurnFlag", true, false},
    {"capitalBurnDoneFlag", true, false},
    {"capitalAshenPlayRegions", true, false},
    {"capitalRoyalPlayRegions", true, false},
    {"capitalWorldBurnFlag", true, false},
    {"capitalPreBurnFlag", true, false},
    {"capitalReleaseRows", true, false},
    {"graceAttunement", true, false},
    {"regionGraces", true, true},
    {"runeGatedGraces", true, false},
    {"greatRuneItemIds", true, false},
    {"startRegion", true, false},
    {"startGraces", true, true},
    {"startItems", true, true},
    {"uniqueStartGrants", true, false},
    {"reveal_all_maps", true, true},
    {"progressionSurfaceLocations", true, false},
    {"bingoBoard", true, false},
    {"goalLocations", true, true},
    {"goalRequiredItems", true, false},
    {"checkItemFlags", true, true},
    {"shopRowFlags", true, true},
    {"checkLotBlankMap", true, false},
    {"checkLotBlankEnemy", true, false},
    {"checkLotBlank", true, false},
    {"checkLotZeroMap", true, false},
    {"checkLotZeroEnemy", true, false},
    {"tyPlaceholderGoods", true, false},
    {"enemyDropRoll", true, false},
    {"mineMaterialRoll", true, false},
    {"shopInfiniteStock", true, false},
    {"shopRunePrices", true, false},
    {"shopPreviewGoods", true, true},
    {"gatestoneVendorRow", true, false},
    {"dungeonSweepFlags", true, true},
    {"dungeonSweeps", false, true},
    {"sweepLockGates", true, true},
    {"progressiveGrants", true, true},
    {"flaskLadder", true, false},
    {"death_link", true, true},
    {"no_weapon_requirements", true, true},
    {"enable_dlc", true, true},
    {"completion_scaling", true, false},
    {"completion_scaling_floor", true, false},
    {"profile", true, true},
    {"versions", true, false},
    {"world_logic", true, false},
    {"region_count", true, false},
    {"ending_condition", true, false},
    {"great_runes_required", true, false},
    {"great_rune_items", true, false},
    {"bossLocations", true, false},
    {"bossLockItems", true, false},
    {"filler_foreign_localized", true, false},
    {"pool_builder", true, false},
    {"pool_builder_juice_added", true, false},
    {"pool_builder_intensity_floor", true, false},
    {"pool_builder_juice_candidates", true, false},
    {"pool_builder_juice_pct", true, false},
    {"locationIdsToKeys", false, true},
    {"itemCounts", true, true},
    {"naturalKeyTriggers", true, true},
    {"lockGrantItems", false, true},
    {"randomStartDoneFlag", false, true},
    {"randomStartWarpFlag", false, true},
    {"randomStartAreaId", false, true},
    {"randomStartGraceId", false, true},
    {"fogWalls", false, true},
    {"fogWallDebug", false, true},
};

// Smallest seed accepted as greenfield: the declaration plus a non-null locationFlags, the key
// that profile resolves its locations through. Tests add one key at a time to it, so any change of
// verdict comes from the added key.
boost::json::value greenfield_seed() {
    return json(R"({"profile":"greenfield","locationFlags":{"1":2}})");
}

// Bedrock counterpart of the seed above. It needs locationIdsToKeys instead, and dropping that key
// or setting it to null would turn each use into a missing-key refusal.
boost::json::value bedrock_seed() {
    return json(R"({"profile":"bedrock","locationIdsToKeys":{"1":"a"}})");
}

// Builds the complete refusal for exactly one foreign key, since the count 1 is fixed in the text.
// A seed with several foreign keys needs its own expectation, as in
// ForeignKeysAreCountedAndListedInContractOrder.
std::string foreign_text(const char* profile, const char* key) {
    return std::string("PROFILE: this seed declares profile '") + profile +
           "' but carries 1 key(s) belonging only to the other contract: " + key +
           ". A key from the wrong contract is exactly what the old path sniff could not see -- the tyworld "
           "emitted it, so fix the emission rather than the client.";
}

// Runs each row against both profiles, so a key's flags are checked in both directions. For
// fogWalls (false, true), the greenfield seed is refused naming fogWalls, while the bedrock seed
// stays declared.
TEST(ProfileCheck, EveryKeyOfTheOtherContractAloneRefusesADeclaredProfile) {
    // The literal count makes an added or dropped row fail here, so a change to the table has to
    // be made on purpose in both places.
    ASSERT_EQ(std::size(kProfileRows), 88u);
    for (const auto& row : kProfileRows) {
        SCOPED_TRACE(row.key);
        auto green = greenfield_seed();
        // The base seed already has these two keys, so their rows check it unchanged. Writing an
        // array over profile would remove the string declaration, and the result would be an
        // inferred profile instead of a declared one.
        if (std::string(row.key) != "locationFlags" && std::string(row.key) != "profile") {
            // An empty array is enough, because a foreign key counts by being present and not
            // null, whatever its content.
            green.as_object()[row.key] = json("[]");
        }
        if (row.greenfield) {
            EXPECT_EQ(check_profile(green), ProfileCheck{ProfileDeclared{false}});
        } else {
            // This branch also covers locationIdsToKeys. Under a greenfield declaration that key
            // does not switch the seed to bedrock; it is reported as foreign.
            EXPECT_EQ(check_profile(green), ProfileCheck{ProfileRefused{foreign_text("greenfield", row.key)}});
        }

        // A fresh seed is built for each direction and row, so no key carries over and the
        // expected count of 1 holds.
        auto bed = bedrock_seed();
        if (std::string(row.key) != "locationIdsToKeys" && std::string(row.key) != "profile") {
            bed.as_object()[row.key] = json("[]");
        }
        if (row.bedrock) {
            EXPECT_EQ(check_profile(bed), ProfileCheck{ProfileDeclared{true}});
        } else {
            EXPECT_EQ(check_profile(bed), ProfileCheck{ProfileRefused{foreign_text("bedrock", row.key)}});
        }
    }
}

// The same key is set twice on one slot, so only its value differs between the two checks. Null is
// treated as absent and leaves the seed declared; an empty array is treated as present and refuses
// it.
TEST(ProfileCheck, NullValuedForeignKeysDoNotCount) {
    auto slot = greenfield_seed();
    slot.as_object()["fogWalls"] = nullptr;
    EXPECT_EQ(check_profile(slot), ProfileCheck{ProfileDeclared{false}});
    slot.as_object()["fogWalls"] = json("[]");
    EXPECT_EQ(check_profile(slot), ProfileCheck{ProfileRefused{foreign_text("greenfield", "fogWalls")}});
}

// The keys are inserted as versions, abilityUnlockItems, options, but must be reported as rows 2,
// 10 and 65. The message therefore follows the contract's order and not the order in which the
// seed happens to carry them. The string, number and empty object also show that the value's type
// does not affect the count.
TEST(ProfileCheck, ForeignKeysAreCountedAndListedInContractOrder) {
    auto slot = bedrock_seed();
    slot.as_object()["versions"] = "v";             // row 65
    slot.as_object()["abilityUnlockItems"] = 1;     // row 2
    slot.as_object()["options"] = json("{}");      // row 10
    const auto check = check_profile(slot);
    // Has to be fatal: std::get on another alternative would throw and hide which verdict was
    // returned.
    ASSERT_TRUE(std::holds_alternative<ProfileRefused>(check));
    EXPECT_THAT(std::get<ProfileRefused>(check).text,
                ::testing::HasSubstr("carries 3 key(s) belonging only to the other contract: abilityUnlockItems, "
                                     "options, versions. A key"));
}

// Covers the refusals that need no foreign key. A resolution key that is missing and one that is
// null give the same text. The last case has its resolution key, yet is refused because profile
// names match exactly, including case.
TEST(ProfileCheck, DeclaredProfileWithoutItsResolutionKeyIsRefused) {
    struct Case {
        const char* slot;
        const char* text;
    };
    const Case cases[] = {
        {R"({"profile":"greenfield"})",
         "PROFILE: this seed declares profile 'greenfield' but carries no `locationFlags`, the key that profile "
         "resolves its locations through. Every check in this run would resolve to nothing."},
        {R"({"profile":"greenfield","locationFlags":null})",
         "PROFILE: this seed declares profile 'greenfield' but carries no `locationFlags`, the key that profile "
         "resolves its locations through. Every check in this run would resolve to nothing."},
        {R"({"profile":"bedrock","locationIdsToKeys":null})",
         "PROFILE: this seed declares profile 'bedrock' but carries no `locationIdsToKeys`, the key that profile "
         "resolves its locations through. Every check in this run would resolve to nothing."},
        {R"({"profile":"Greenfield","locationFlags":{}})",
         "PROFILE: slot_data declares profile 'Greenfield', which this client does not know (expected "
         "'greenfield' or 'bedrock'). Refusing to guess a location-resolution path; update the client or the "
         "tyworld."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        EXPECT_EQ(check_profile(json(c.slot)), ProfileCheck{ProfileRefused{c.text}});
    }
}

// Without a string profile, the verdict rests on whether locationIdsToKeys is present and not
// null. A numeric profile such as 7 counts as undeclared, not as unknown. An empty object or array
// still counts as present. A slot that is not an object at all, like the top-level array, reads as
// greenfield.
TEST(ProfileCheck, UndeclaredProfileIsInferredFromLocationIdsToKeys) {
    struct Case {
        const char* slot;
        bool bedrock;
        const char* profile;
        const char* presence;
    };
    const Case cases[] = {
        {R"({"locationIdsToKeys":{}})", true, "bedrock", "present"},
        {R"({"profile":7,"locationIdsToKeys":[]})", true, "bedrock", "present"},
        {R"({"locationIdsToKeys":null,"locationFlags":{}})", false, "greenfield", "absent"},
        {R"([])", false, "greenfield", "absent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        const std::string text =
            std::string("PROFILE: this seed declares no `profile` -- it predates the declaration (world#1463). "
                        "Falling back to the legacy key-presence sniff and reading it as '") +
            c.profile + "' (locationIdsToKeys " + c.presence +
            "). Regenerate on a newer tyworld to have the path validated instead of inferred.";
        // The outer parentheses are required: the preprocessor does not group by braces, so the
        // comma between text and c.bedrock would otherwise split the macro argument.
        EXPECT_EQ(check_profile(json(c.slot)), (ProfileCheck{ProfileInferred{text, c.bedrock}}));
    }
}

// decide_profile turns the verdict into a usable flag and a log line: Info for declared, Warn for
// inferred, Error for refused. A refusal still yields a flag. The unknown name quill runs as
// greenfield even though locationIdsToKeys is present, so the key-presence fallback applies only
// to undeclared profiles.
TEST(ProfileDecision, LevelAndProfileFollowTheVerdict) {
    struct Case {
        const char* slot;
        bool bedrock;
        LogLevel level;
        const char* text_start;
    };
    const Case cases[] = {
        {R"({"profile":"greenfield","locationFlags":{}})", false, LogLevel::Info,
         "PROFILE: seed declares 'greenfield' -- location resolution via the greenfield locationFlags table"},
        {R"({"profile":"bedrock","locationIdsToKeys":{}})", true, LogLevel::Info,
         "PROFILE: seed declares 'bedrock' -- location resolution via the quill slot-key table (locationIdsToKeys)"},
        {R"({"locationIdsToKeys":{}})", true, LogLevel::Warn, "PROFILE: this seed declares no `profile`"},
        // A refused bedrock declaration still runs as bedrock; any other refusal as greenfield.
        {R"({"profile":"bedrock"})", true, LogLevel::Error, "PROFILE: this seed declares profile 'bedrock'"},
        {R"({"profile":"bedrock","locationIdsToKeys":{},"versions":"x"})", true, LogLevel::Error,
         "PROFILE: this seed declares profile 'bedrock' but carries 1"},
        {R"({"profile":"quill","locationIdsToKeys":{}})", false, LogLevel::Error,
         "PROFILE: slot_data declares profile 'quill'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        const auto decision = decide_profile(json(c.slot));
        EXPECT_EQ(decision.bedrock, c.bedrock);
        EXPECT_EQ(decision.line.level, c.level);
        // Only the start is compared, which is enough to tell the verdicts apart; the complete
        // refusal and inference texts are pinned by the ProfileCheck tests.
        EXPECT_TRUE(decision.line.text.starts_with(c.text_start)) << decision.line.text;
    }
}

// ---------------------------------------------------------------------------------------------

std::string refusal(const std::string& seed_version) {
    // The runs of spaces inside the sentence are part of the expected text and must stay as they
    // are. The client version 1.0.0 is written out twice, so both places change together with the
    // client's version.
    return "Tessary: this seed was built for tyworld " + seed_version +
           "; this client is 1.0.0.          Nothing from this pairing is safe to trust. Use the client that "
           "matches the seed, or          ask your host to regenerate the seed on 1.0.0.";
}

// One handshake input with its expected result. The versions text is pasted into the JSON
// unquoted, so a string case has to bring its own quotes, which also lets a case use a number,
// null or an array.
struct VersionCase {
    const char* versions;  // JSON value of "versions"
    VersionVerdict verdict;
    const char* seed_version;  // refusal names it; nullptr when no refusal is kept
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// VersionCase. Failures then show the JSON text instead of a dump of the struct's bytes.
void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.versions;
}

class VersionHandshakeCases : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionHandshakeCases, VerdictAndRefusal) {
    const auto& c = GetParam();
    const auto slot = json(std::string(R"({"versions":)") + c.versions + "}");
    const auto result = version_handshake(slot);
    EXPECT_EQ(result.verdict, c.verdict);
    // Compares the pointer, not the text. An empty string is a real expectation: a refusal is
    // kept, and the version it names is empty.
    if (c.seed_version == nullptr) {
        EXPECT_FALSE(result.refusal.has_value());
    } else {
        ASSERT_TRUE(result.refusal.has_value());
        EXPECT_EQ(*result.refusal, refusal(c.seed_version));
    }
}

// A contract token equal to the client's own gives Ok whatever the tyworld version, as 0.2 shows,
// and token order does not matter. Tokens compare whole and case-sensitively, so a trailing x or
// upper-case hex is a mismatch. The refusal names the first tyworld token, which is why "tyworld/
// tyworld/2.0" yields an empty version. Blanks alone are a mismatch with an unknown version, while
// an empty string or a non-string counts as no versions at all.
INSTANTIATE_TEST_SUITE_P(
    Versions, VersionHandshakeCases,
    ::testing::Values(
        VersionCase{R"("contract/189fbb37 tyworld/1.0.0")", VersionVerdict::Ok, nullptr},
        VersionCase{R"("tyworld/0.2 contract/189fbb37")", VersionVerdict::Ok, nullptr},
        VersionCase{R"("tyworld/0.6.1 contract/2aa64f43")", VersionVerdict::AuditedCompatible, nullptr},
        VersionCase{R"("contract/2aa64f43 tyworld/0.6.1")", VersionVerdict::AuditedCompatible, nullptr},
        VersionCase{R"("contract/dc0dc687\ttyworld/0.4.13")", VersionVerdict::AuditedCompatible, nullptr},
        // Listed under two contracts.
        VersionCase{R"("contract/ffc0f1b5 tyworld/0.6.0.3")", VersionVerdict::AuditedCompatible, nullptr},
        VersionCase{R"("contract/613fb438 tyworld/0.6.0.3")", VersionVerdict::AuditedCompatible, nullptr},
        // Decided by the first contract token, even when the own one follows.
        VersionCase{R"("contract/ffc0f1b5 contract/189fbb37 tyworld/0.5.7")", VersionVerdict::AuditedCompatible, nullptr},
        VersionCase{R"("contract/2aa64f43 tyworld/0.5.7")", VersionVerdict::Mismatch, "0.5.7"},
        VersionCase{R"("contract/2aa64f43 tyworld/0.6.1x")", VersionVerdict::Mismatch, "0.6.1x"},
        VersionCase{R"("contract/2AA64F43 tyworld/0.6.1")", VersionVerdict::Mismatch, "0.6.1"},
        VersionCase{R"("tyworld/1.0.0")", VersionVerdict::Mismatch, "1.0.0"},
        VersionCase{R"("contract/189fbb37x tyworld/1.0.0")", VersionVerdict::Mismatch, "1.0.0"},
        VersionCase{R"("contract/deadbeef tyworld/ tyworld/2.0")", VersionVerdict::Mismatch, ""},
        VersionCase{R"("   ")", VersionVerdict::Mismatch, "an unknown version"},
        VersionCase{R"("")", VersionVerdict::NoVersions, nullptr},
        VersionCase{"12", VersionVerdict::NoVersions, nullptr},
        VersionCase{"null", VersionVerdict::NoVersions, nullptr},
        VersionCase{R"(["contract/189fbb37"])", VersionVerdict::NoVersions, nullptr}));

TEST(VersionHandshake, TokensAreSplitAtUnicodeWhiteSpace) {
    // U+3000 ideographic space and U+00A0 no-break space separate tokens like a blank does.
    const auto slot = json("{\"versions\":\"tyworld/0.5.5\u3000contract/8397a952\u00a0x\"}");
    // Both separators matter for this result. Without the first split the tyworld and contract
    // tokens would run together, and without the second the contract token would end in x and
    // match no audited row.
    EXPECT_EQ(version_handshake(slot).verdict, VersionVerdict::AuditedCompatible);
    // Calls the text builder directly with the raw versions text and the client's version. The
    // latter must be 1.0.0 because refusal() has that number built in. The tokens a and b are
    // skipped, and 9 must come out without the space or the b after it.
    EXPECT_EQ(tyworld_version_text("a\u2003tyworld/9\u2003b", "1.0.0"), refusal("9"));
}

// Pins level and complete text for all four verdicts. The double blank in the first case shows
// that the line quotes the received text as it came, not a rejoined list of tokens.
TEST(VersionHandshake, LogLinesCarryTheWholeVersionsText) {
    const auto ok = version_handshake(json(R"({"versions":"contract/189fbb37  tyworld/1.0.0"})"));
    EXPECT_EQ(ok.line.level, LogLevel::Info);
    EXPECT_EQ(ok.line.text, "VERSION: OK -- contract/189fbb37  tyworld/1.0.0 (client contract/189fbb37)");

    const auto audited = version_handshake(json(R"({"versions":"tyworld/0.5.0 contract/13db0b3a"})"));
    EXPECT_EQ(audited.line.level, LogLevel::Warn);
    EXPECT_EQ(audited.line.text,
              "VERSION: AUDITED COMPATIBLE -- [tyworld/0.5.0 contract/13db0b3a] is a supported older subset of this "
              "client's contract/189fbb37. Features whose optional seed data is absent use their documented off "
              "state or fallback.");

    const auto mismatch = version_handshake(json(R"({"versions":"tyworld/0.7"})"));
    EXPECT_EQ(mismatch.line.level, LogLevel::Error);
    EXPECT_EQ(mismatch.line.text,
              "VERSION MISMATCH -- tyworld sent [tyworld/0.7] but this client was BUILT against contract/189fbb37. "
              "The tyworld and the client .dll are from different builds. Update whichever is older; do not report "
              "bugs from this pairing -- the slot_data shapes this client expects are not the ones it is being "
              "sent.");

    // The key is absent here, while the parameterized cases cover values of the wrong type. This
    // is a warning, not an error, since a seed without versions cannot be compared at all.
    const auto none = version_handshake(json("{}"));
    EXPECT_EQ(none.line.level, LogLevel::Warn);
    EXPECT_EQ(none.line.text,
              "VERSION: tyworld sent no `versions` -- it predates the version handshake. This client is "
              "contract/189fbb37 tyworld/1.0.0. Skew CANNOT be detected; if anything behaves oddly, suspect a "
              "version mismatch first.");
}

// Pairs each contract with the tyworlds of every row, 6 times 35 combinations, so a version
// accepted under the wrong contract is caught as well as a missing one. A change to the audited
// pairs has to be repeated in this table.
TEST(AuditedPairing, EveryAuditedRowPairsOnlyWithItsOwnTyworlds) {
    struct Row {
        const char* contract;
        std::vector<const char*> tyworlds;
    };
    const Row rows[] = {
        {"contract/2aa64f43",
         {"tyworld/0.6.0.11", "tyworld/0.6.1", "tyworld/0.6.1.1", "tyworld/0.6.1.2", "tyworld/0.6.1.3",
          "tyworld/0.6.1.4", "tyworld/0.6.1.5", "tyworld/0.6.1.6", "tyworld/0.6.1.7", "tyworld/0.6.1.8",
          "tyworld/0.6.4", "tyworld/0.6.4.1", "tyworld/0.6.4.2"}},
        {"contract/dc0dc687", {"tyworld/0.4.13"}},
        {"contract/13db0b3a", {"tyworld/0.5.0", "tyworld/0.5.1", "tyworld/0.5.2", "tyworld/0.5.3", "tyworld/0.5.4"}},
        {"contract/8397a952", {"tyworld/0.5.5", "tyworld/0.5.6"}},
        {"contract/ffc0f1b5",
         {"tyworld/0.5.7", "tyworld/0.5.8", "tyworld/0.6.0", "tyworld/0.6.0.1", "tyworld/0.6.0.2", "tyworld/0.6.0.3"}},
        {"contract/613fb438",
         {"tyworld/0.6.0.3", "tyworld/0.6.0.4", "tyworld/0.6.0.5", "tyworld/0.6.0.6", "tyworld/0.6.0.7",
          "tyworld/0.6.0.8", "tyworld/0.6.0.9", "tyworld/0.6.0.10"}},
    };
    for (const auto& row : rows) {
        for (const auto& other : rows) {
            for (const char* tyworld : other.tyworlds) {
                const bool listed = std::find_if(row.tyworlds.begin(), row.tyworlds.end(), [&](const char* t) {
                                        return std::string(t) == tyworld;
                                    }) != row.tyworlds.end();
                EXPECT_EQ(is_audited_pairing(std::string(row.contract) + " " + tyworld), listed)
                    << row.contract << " " << tyworld;
            }
        }
        // A contract without a tyworld is not a pairing, even when the contract is an audited one.
        EXPECT_FALSE(is_audited_pairing(row.contract));
    }
    EXPECT_FALSE(is_audited_pairing("tyworld/0.6.1"));
    // The client's own contract is not an audited row. The handshake reports Ok for it, a verdict
    // separate from audited compatibility.
    EXPECT_FALSE(is_audited_pairing("contract/189fbb37 tyworld/0.6.1"));
}

}  // namespace
}  // namespace ks_logic::contract
