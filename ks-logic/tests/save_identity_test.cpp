// The save's identity marker and its texts: the hash, the two-bank marker under refused writes,
// save-state file names and the banners.

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "band_flags.hpp"
#include "ks_logic/delivery/save_identity.hpp"

namespace save_identity_test {

using namespace ks_logic::save_identity;
using band_flags::BandFlags;

constexpr std::uint32_t B = kBandBase;

TEST(SessionIdentity, HashesSeedSeparatorAndIdentityAsTheyStand) {
    EXPECT_EQ(session_identity("", ""), 0x050C5D1Fu) << "FNV-1a of the single 0x00 byte";
    // The separator keeps ("ab", "c") apart from ("a", "bc").
    EXPECT_NE(session_identity("ab", "c"), session_identity("a", "bc"));
    // Not sanitised: these two share one save-state file name but not an identity.
    EXPECT_NE(session_identity("12", "A B"), session_identity("12", "A_B"));
    // FNV-1a by hand over "1", 0x00, "x".
    std::uint32_t h = 0x811C9DC5u;
    for (unsigned char c : std::string("1\0x", 3)) h = (h ^ c) * 0x01000193u;
    EXPECT_EQ(session_identity("1", "x"), h);

    const std::uint32_t armed = session_identity("seed", "Tarn");
    EXPECT_EQ(identity_mismatch(armed, "seed", "Tarn"), std::nullopt);
    EXPECT_EQ(identity_mismatch(armed, "seed", "Other"),
              (std::optional<IdentityMismatch>{{armed, session_identity("seed", "Other")}}));
}

TEST(SaveMarker, CreatedMarkerReadsBackAndMovesThroughTheSpareBank) {
    BandFlags band;
    auto flags = band.primitives();
    EXPECT_EQ(read_save_marker(flags, B), std::nullopt);

    ASSERT_TRUE(write_save_marker(flags, B, 0xDEADBEEF, 17));
    EXPECT_EQ(read_save_marker(flags, B), (std::optional<SaveMarker>{{0xDEADBEEF, 17}}));
    EXPECT_EQ(band.writes.back(), (std::pair<std::uint32_t, bool>{B, true})) << "present flag last";
    EXPECT_FALSE(band.get(B + 33)) << "bank 0 current";

    // Same watermark: nothing written.
    const std::size_t before = band.writes.size();
    EXPECT_TRUE(write_save_marker(flags, B, 0xDEADBEEF, 17));
    EXPECT_EQ(band.writes.size(), before);

    // A new watermark goes to bank 1, then the select flips; the identity stays as created.
    ASSERT_TRUE(write_save_marker(flags, B, 0x12345678, 40));
    EXPECT_TRUE(band.get(B + 33));
    EXPECT_EQ(read_save_marker(flags, B), (std::optional<SaveMarker>{{0xDEADBEEF, 40}}));
    std::uint32_t bank1 = 0;
    for (std::uint32_t k = 0; k < 32; ++k) bank1 |= (band.get(B + 66 + k) ? 1u : 0u) << k;
    EXPECT_EQ(bank1, 1000040u) << "stored as watermark + 1000000";
    ASSERT_TRUE(write_save_marker(flags, B, 0xDEADBEEF, 41));
    EXPECT_FALSE(band.get(B + 33));
    EXPECT_EQ(read_save_marker(flags, B)->watermark, 41);
}

TEST(SaveMarker, RawZeroAndTheStartItemRangeRead) {
    BandFlags band;
    band.bits[B] = true;
    EXPECT_EQ(read_save_marker(band.primitives(), B), (std::optional<SaveMarker>{{0, -1000000}}));
    ASSERT_TRUE(write_save_marker(band.primitives(), B, 1, -999998));
    EXPECT_EQ(read_save_marker(band.primitives(), B)->watermark, -999998);
}

TEST(SaveMarker, NewMarkerDiscardsALeftoverReceipt) {
    BandFlags band;
    band.bits[B + 98] = true;
    ASSERT_TRUE(write_save_marker(band.primitives(), B, 5, 0));
    EXPECT_FALSE(band.get(B + 98));
    EXPECT_EQ(band.writes.front(), (std::pair<std::uint32_t, bool>{B + 98, false}));
}

// Whatever write the host refuses, the marker reads as what was current before (absent, or the
// old watermark), never as a half-written bank; the next attempt completes it.
TEST(SaveMarker, ARefusalAtAnyPositionLeavesTheOldMarkerCurrent) {
    struct Start {
        const char* name;
        std::optional<SaveMarker> before;
    };
    for (const Start& start : {Start{"new marker", std::nullopt}, Start{"update", SaveMarker{77, 0x0F0F}}}) {
        BandFlags probe;
        if (start.before) {
            ASSERT_TRUE(write_save_marker(probe.primitives(), B, start.before->identity, 0x0F0F));
        }
        const int first = probe.attempts;
        ASSERT_TRUE(write_save_marker(probe.primitives(), B, 77, 0x70F0));
        const int total = probe.attempts - first;
        for (int n = 0; n < total; ++n) {
            SCOPED_TRACE(testing::Message() << start.name << ", write " << n << " refused");
            BandFlags band;
            if (start.before) {
                ASSERT_TRUE(write_save_marker(band.primitives(), B, 77, 0x0F0F));
            }
            band.refuse_write = band.attempts + n;
            EXPECT_FALSE(write_save_marker(band.primitives(), B, 77, 0x70F0));
            EXPECT_EQ(read_save_marker(band.primitives(), B), start.before);
            band.refuse_write.reset();
            EXPECT_TRUE(write_save_marker(band.primitives(), B, 77, 0x70F0));
            EXPECT_EQ(read_save_marker(band.primitives(), B), (std::optional<SaveMarker>{{77, 0x70F0}}));
        }
    }
}

// An accepted write that does not land (the block is not loaded): the answer is "accepted", the
// marker stays as it was, and the next comparison writes again.
TEST(SaveMarker, WritesThatDoNotLandLeaveTheMarkerForTheNextTry) {
    BandFlags band;
    band.lands = false;
    EXPECT_TRUE(write_save_marker(band.primitives(), B, 9, 3));
    EXPECT_EQ(read_save_marker(band.primitives(), B), std::nullopt);
    band.lands = true;
    EXPECT_TRUE(write_save_marker(band.primitives(), B, 9, 3));
    EXPECT_EQ(read_save_marker(band.primitives(), B), (std::optional<SaveMarker>{{9, 3}}));
}

TEST(SaveFileNames, ParseOnlyTheSaveStateForm) {
    struct Case {
        const char* name;
        std::optional<SaveFileInfo> parsed;
    };
    const Case cases[] = {
        {"ty_save_12_a_b.json", SaveFileInfo{"12", "a_b"}},
        {"ty_save_1_x.json", SaveFileInfo{"1", "x"}},
        {"ty_save_12_.json", std::nullopt},
        {"ty_save__x.json", std::nullopt},
        {"ty_save_12.json", std::nullopt},
        {"ty_save_12_x.txt", std::nullopt},
        {"ty_save_.json", std::nullopt},
        {"reconcile.json", std::nullopt},
        {"xty_save_12_x.json", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_save_file_name(c.name), c.parsed) << c.name;
}

TEST(SaveFileNames, FindTheFileOfAnIdentityAndSlotHistory) {
    const std::vector<SaveFileInfo> files{{"12", "A_B"}, {"7", "Tarn"}, {"12", "A_B"}, {"9", "Tarn"}};
    EXPECT_EQ(find_save_for_identity(session_identity("12", "A_B"), files), (SaveFileInfo{"12", "A_B"}));
    EXPECT_EQ(find_save_for_identity(session_identity("12", "A B"), files), std::nullopt)
        << "the file's own parts are hashed, not the sanitised identity";
    EXPECT_EQ(find_save_for_identity(session_identity("9", "Tarn"), files), (SaveFileInfo{"9", "Tarn"}));
    EXPECT_EQ(find_save_for_identity(1, {}), std::nullopt);

    EXPECT_TRUE(slot_has_other_room("12", "Tarn", files));
    EXPECT_FALSE(slot_has_other_room("7", "Tarn", std::vector<SaveFileInfo>{{"7", "Tarn"}}));
    EXPECT_FALSE(slot_has_other_room("12", "Nobody", files));
    // Sanitised before comparing: "A B" is the A_B of the files, "1/2" the seed 1_2.
    EXPECT_FALSE(slot_has_other_room("12", "A B", files));
    EXPECT_TRUE(slot_has_other_room("1/2", "A B", files));
    EXPECT_FALSE(slot_has_other_room("12", "Tarn", {}));
}

// Names made from server texts of any length: today's name wherever it fits in a file name, else
// one that fits and that no other text gives; the same in every session.
TEST(SaveFileNames, ANameTooLongForAFileNameIsShortenedAndStaysUniqueAndStable) {
    const std::string fits_exactly(255 - std::string("ty_save__Tarn.json").size(), 'S');
    EXPECT_EQ(save_file_name(fits_exactly, "Tarn"), "ty_save_" + fits_exactly + "_Tarn.json");
    EXPECT_EQ(save_file_name("Seed 7/b", "O'Brien"), "ty_save_Seed_7_b_O_Brien.json");

    std::string long_seed;
    while (long_seed.size() < 300) long_seed += "Night of the Long Seed ";
    const std::string name = save_file_name(long_seed, "Tarn");
    EXPECT_LE(name.size(), kMaxFileNameBytes);
    EXPECT_EQ(name, save_file_name(long_seed, "Tarn"));
    // Its letters and digits lead it, then the hash of the whole text; the player part stays.
    EXPECT_TRUE(name.starts_with("ty_save_NightoftheLongSeedNight")) << name;
    EXPECT_TRUE(std::regex_match(name, std::regex("ty_save_[A-Za-z0-9]{1,80}-[0-9a-f]{16}_Tarn\\.json"))) << name;
    EXPECT_EQ(parse_save_file_name(name), (save_file_parts(long_seed, "Tarn")));

    // One byte past the limit is shortened; texts that share everything the name keeps still
    // differ, and so do texts that sanitise to the same name.
    EXPECT_NE(save_file_name(fits_exactly + "S", "Tarn"), "ty_save_" + fits_exactly + "S_Tarn.json");
    EXPECT_NE(save_file_name(long_seed + "a", "Tarn"), save_file_name(long_seed + "b", "Tarn"));
    EXPECT_NE(save_file_name(long_seed + "!", "Tarn"), save_file_name(long_seed + "?", "Tarn"));

    // A player name too long as well; a long seed beside a long player name.
    const std::string long_player(400, 'P');
    const std::string both = save_file_name(long_seed, long_player);
    EXPECT_LE(both.size(), kMaxFileNameBytes);
    EXPECT_NE(both, save_file_name(long_seed, long_player + "Q"));
}

// The new-room check compares the parts as the file names carry them, shortened ones included.
TEST(SaveFileNames, AShortenedNameIsThisRoomsOwnFileNotAnotherRooms) {
    std::string long_seed;
    while (long_seed.size() < 300) long_seed += "NightOfTheLongSeed";
    const std::vector<SaveFileInfo> own{*parse_save_file_name(save_file_name(long_seed, "Tarn"))};
    EXPECT_FALSE(slot_has_other_room(long_seed, "Tarn", own));
    EXPECT_TRUE(slot_has_other_room(long_seed + "2", "Tarn", own));
    EXPECT_TRUE(slot_has_other_room("Short", "Tarn", own));
}

TEST(Banners, ExactTexts) {
    const std::string gap(14, ' ');
    EXPECT_EQ(mismatch_message(SaveIdentityError::RoomChangedMidSession, SaveFileInfo{"1", "x"}),
              "Tessary: the room changed while you were playing." + gap +
                  "Nothing will send or arrive, so this save's checks are not sent to the new room." + gap +
                  "RESTART the game.");
    EXPECT_EQ(mismatch_message(SaveIdentityError::WrongSaveAtConnect, std::nullopt),
              "Tessary: this save belongs to a DIFFERENT seed." + gap +
                  "Nothing will send or arrive. Quit to the main menu, then load this room's save or start a new "
                  "character.");
    EXPECT_EQ(mismatch_message(SaveIdentityError::WrongSaveAtConnect, SaveFileInfo{"4242", "Tarn_2"}),
              "Tessary: this save belongs to a DIFFERENT seed -- it was last played on seed 4242 (save file "
              "ty_save_4242_Tarn_2.json)." +
                  gap +
                  "Nothing will send or arrive. Connect to THAT room to continue it, or quit to the main menu, then "
                  "load this room's save or start a new character.");
    EXPECT_EQ(new_room_message(), "Tessary: this looks like a NEW room, but this slot name has history in another "
                                  "room." + gap +
                                      "If you did not reroll, check the server address. Play continues normally.");
    EXPECT_EQ(fmt::format("{}", SaveIdentityError::RoomChangedMidSession), "RoomChangedMidSession");
    EXPECT_EQ(fmt::format("{}", SaveIdentityError::WrongSaveAtConnect), "WrongSaveAtConnect");
}

}  // namespace save_identity_test
