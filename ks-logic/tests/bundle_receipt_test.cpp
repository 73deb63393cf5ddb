// The armour-bundle receipt in the save's flag band: begun, bumped by one flag per member, and
// never readable as valid while half-written.

#include <gtest/gtest.h>

#include <bit>

#include "band_flags.hpp"
#include "ks_logic/delivery/bundle_receipt.hpp"

namespace bundle_receipt_test {

using namespace ks_logic::reconcile;
using band_flags::BandFlags;

// Offsets from this base used below: the save marker at B itself, 17 index flags from B + 99 and
// four count flags from B + 116 to B + 119.
constexpr std::uint32_t B = ks_logic::save_identity::kBandBase;

// Begin and read both require the save marker, so most tests start from this band. It is placed
// directly in bits, not through the flag primitives under test.
BandFlags with_marker() {
    BandFlags band;
    band.bits[B] = true;
    return band;
}

// Collects the raw count flags without decoding them, with B + 116 as the lowest bit. A count of 2
// is stored as 0011, so this returns 3.
std::uint8_t count_flags(const BandFlags& band) {
    std::uint8_t code = 0;
    for (std::uint32_t k = 0; k < 4; ++k) code = static_cast<std::uint8_t>(code | (band.get(B + 116 + k) << k));
    return code;
}

// Neighbouring counts differ in a single bit, such as 0010 for 3 and 0110 for 4. That lets a bump
// write one flag, so there is no moment when a half-written count could be read.
TEST(BundleReceipt, GrayCodeTableAndDecoding) {
    const std::uint8_t codes[16] = {0b0000, 0b0001, 0b0011, 0b0010, 0b0110, 0b0111, 0b0101, 0b0100,
                                    0b1100, 0b1101, 0b1111, 0b1110, 0b1010, 0b1011, 0b1001, 0b1000};
    for (std::uint8_t c = 0; c < 16; ++c) {
        EXPECT_EQ(gray_encode(c), codes[c]) << int(c);
        EXPECT_EQ(gray_decode(codes[c]), c) << int(c);
    }
}

// Begun, then bumped member by member up to 15: every bump writes exactly one count flag and reads
// back the next count; 15 cannot grow.
TEST(BundleReceipt, BeginThenBumpOneFlagAtATimeToFifteen) {
    BandFlags band = with_marker();
    auto flags = band.primitives();
    EXPECT_EQ(read_bundle_receipt(flags, B, 7), std::nullopt);
    ASSERT_TRUE(begin_bundle_receipt(flags, B, 7));
    EXPECT_EQ(read_bundle_receipt(flags, B, 7), std::optional<std::uint8_t>{0});
    EXPECT_EQ(read_bundle_receipt(flags, B, 6), std::nullopt) << "another bundle";
    for (std::uint8_t c = 0; c < 15; ++c) {
        const std::size_t before = band.writes.size();
        const std::uint8_t code_before = count_flags(band);
        ASSERT_TRUE(bump_bundle_receipt(flags, B, 7, c)) << int(c);
        ASSERT_EQ(band.writes.size(), before + 1) << "one flag per bump";
        // The XOR leaves only the bits that changed, so a popcount of 1 confirms that the stored
        // code itself moved by one flag, not just that one write was logged.
        EXPECT_EQ(std::popcount(static_cast<unsigned>(code_before ^ count_flags(band))), 1);
        EXPECT_EQ(read_bundle_receipt(flags, B, 7), std::optional<std::uint8_t>(c + 1));
    }
    // 14 -> 15 is 1001 -> 1000 (B+119 .. B+116): the lowest count flag clears.
    EXPECT_EQ(band.writes.back(), (std::pair<std::uint32_t, bool>{B + 116, false}));
    const std::size_t before = band.writes.size();
    // Fifteen is the highest count four flags can hold, and the refusal comes before any write, so
    // the receipt keeps its value.
    EXPECT_FALSE(bump_bundle_receipt(flags, B, 7, 15));
    EXPECT_EQ(band.writes.size(), before);
}

// The caller passes the count it believes is stored, and a mismatch is refused before writing.
// With 1 stored, repeating the bump from 0 cannot count a member twice, and bumping from 2 cannot
// skip one.
TEST(BundleReceipt, WrongExpectedCountWritesNothing) {
    BandFlags band = with_marker();
    auto flags = band.primitives();
    ASSERT_TRUE(begin_bundle_receipt(flags, B, 3));
    ASSERT_TRUE(bump_bundle_receipt(flags, B, 3, 0));
    const std::size_t before = band.writes.size();
    EXPECT_FALSE(bump_bundle_receipt(flags, B, 3, 0));
    EXPECT_FALSE(bump_bundle_receipt(flags, B, 3, 2));
    EXPECT_FALSE(bump_bundle_receipt(flags, B, 4, 1)) << "another bundle's receipt";
    EXPECT_EQ(band.writes.size(), before);
    EXPECT_EQ(read_bundle_receipt(flags, B, 3), std::optional<std::uint8_t>{1});
}

// Beginning the same bundle again keeps its count, so a delivery that was broken off goes on at
// member 2 instead of starting over. Beginning another bundle resets the count to 0 and drops the
// old receipt.
TEST(BundleReceipt, BeginResumesItsOwnReceiptAndReplacesAnother) {
    BandFlags band = with_marker();
    auto flags = band.primitives();
    ASSERT_TRUE(begin_bundle_receipt(flags, B, 3));
    ASSERT_TRUE(bump_bundle_receipt(flags, B, 3, 0));
    ASSERT_TRUE(bump_bundle_receipt(flags, B, 3, 1));
    const std::size_t before = band.writes.size();
    EXPECT_TRUE(begin_bundle_receipt(flags, B, 3));
    EXPECT_EQ(band.writes.size(), before) << "resumed, not restarted";
    EXPECT_EQ(read_bundle_receipt(flags, B, 3), std::optional<std::uint8_t>{2});

    ASSERT_TRUE(begin_bundle_receipt(flags, B, 7));
    EXPECT_EQ(read_bundle_receipt(flags, B, 7), std::optional<std::uint8_t>{0});
    EXPECT_EQ(read_bundle_receipt(flags, B, 3), std::nullopt);
}

TEST(BundleReceipt, IndexLimitsAndTheMarker) {
    BandFlags band = with_marker();
    auto flags = band.primitives();
    // The index is stored plus one: 131070 becomes 131071, which is 2^17 - 1 and sets all 17
    // flags. Index 131071 would need an eighteenth, so it is refused below without a write.
    ASSERT_TRUE(begin_bundle_receipt(flags, B, 131070));
    for (std::uint32_t k = 0; k < 17; ++k) EXPECT_TRUE(band.get(B + 99 + k)) << "all 17 index bits set";
    EXPECT_EQ(read_bundle_receipt(flags, B, 131070), std::optional<std::uint8_t>{0});

    const std::size_t before = band.writes.size();
    EXPECT_FALSE(begin_bundle_receipt(flags, B, 131071));
    EXPECT_EQ(read_bundle_receipt(flags, B, 131071), std::nullopt);
    EXPECT_EQ(band.writes.size(), before);

    BandFlags bare;  // no save marker yet
    EXPECT_FALSE(begin_bundle_receipt(bare.primitives(), B, 1));
    EXPECT_TRUE(bare.writes.empty());
    bare.bits[B + 98] = true;  // a receipt's bits without a marker do not count
    EXPECT_EQ(read_bundle_receipt(bare.primitives(), B, 0), std::nullopt);
}

// A begin over another bundle's receipt, refused at any write: neither bundle reads a receipt
// (the old one is already invalid, the new one not yet valid); the next begin completes it.
TEST(BundleReceipt, ARefusedBeginNeverLeavesAReceiptThatReadsValid) {
    // A trial run counts the write attempts of a begin over an older receipt, the same situation
    // the loop repeats, so that each write can be refused in turn.
    BandFlags probe = with_marker();
    ASSERT_TRUE(begin_bundle_receipt(probe.primitives(), B, 3));
    const int first = probe.attempts;
    ASSERT_TRUE(begin_bundle_receipt(probe.primitives(), B, 7));
    const int total = probe.attempts - first;
    // One write makes the old receipt invalid, 17 set the index, 4 set the count and the last
    // makes the new one valid. The total is fixed because flags are written even when their value
    // stays the same.
    ASSERT_EQ(total, 1 + 17 + 4 + 1);
    for (int n = 0; n < total; ++n) {
        SCOPED_TRACE(testing::Message() << "write " << n << " refused");
        BandFlags band = with_marker();
        ASSERT_TRUE(begin_bundle_receipt(band.primitives(), B, 3));
        // The old count is raised to 1, so the final reading of 0 shows that the count was really
        // reset.
        ASSERT_TRUE(bump_bundle_receipt(band.primitives(), B, 3, 0));
        // The refusal is set by attempt number, so the attempts already made are added: n = 0 hits
        // the first write of the next begin.
        band.refuse_write = band.attempts + n;
        EXPECT_FALSE(begin_bundle_receipt(band.primitives(), B, 7));
        EXPECT_EQ(read_bundle_receipt(band.primitives(), B, 7), std::nullopt);
        // With n = 0 the invalidating write is itself refused, so the old receipt may still stand;
        // from the next write on it must be gone.
        if (n > 0) {
            EXPECT_EQ(read_bundle_receipt(band.primitives(), B, 3), std::nullopt);
        }
        band.refuse_write.reset();
        EXPECT_TRUE(begin_bundle_receipt(band.primitives(), B, 7));
        EXPECT_EQ(read_bundle_receipt(band.primitives(), B, 7), std::optional<std::uint8_t>{0});
    }
}

TEST(BundleReceipt, RefusedOrUnlandedBumpAnswersFalse) {
    BandFlags band = with_marker();
    ASSERT_TRUE(begin_bundle_receipt(band.primitives(), B, 2));
    band.refuse_write = band.attempts;
    EXPECT_FALSE(bump_bundle_receipt(band.primitives(), B, 2, 0));
    EXPECT_EQ(read_bundle_receipt(band.primitives(), B, 2), std::optional<std::uint8_t>{0});
    band.refuse_write.reset();
    // Writes are now accepted but do not take effect, so only reading the flags back can show the
    // failure. Both bump and begin must do so before answering true.
    band.lands = false;
    EXPECT_FALSE(bump_bundle_receipt(band.primitives(), B, 2, 0)) << "accepted but not read back";
    EXPECT_FALSE(begin_bundle_receipt(band.primitives(), B, 5)) << "a begin that does not land";
}

}  // namespace bundle_receipt_test
