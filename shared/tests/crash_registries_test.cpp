/*
 * Pins, word for word, the lines that three in-memory registries add to a crash report: recorded
 * seed ids, blocks handed to the game, and the times of recent activity. Each test feeds a fresh
 * registry by hand and lets its report function append to a string, so no crash or real clock is
 * involved; times are plain numbers passed in. Order matters within a test, because later
 * expectations build on what was registered, reset or overwritten before. An empty string is a
 * result too: it means the registry had nothing worth a line.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shared/crash_registries.hpp"

namespace crash_registries_test {

namespace ch = shared::crash_handler;
using ch::ForeignBlockRing;
using ch::QuiescenceStamps;
using ch::SeedIdTable;

// Takes the full 64-bit address, of which the report examines only the low 32 bits. Unlike
// seed_ids below, the tests here get a line even for a value that looks nothing like an id.
std::string fault_target(const SeedIdTable& t, std::uint64_t target) {
    std::string out;
    ch::report_fault_target(out, t, target);
    return out;
}

// The label is fixed to "fault target", so the expected texts differ only by value. An empty
// result means the value was neither band-shaped nor recorded.
std::string seed_ids(const SeedIdTable& t, std::uint32_t v) {
    std::string out;
    ch::report_seed_ids(out, t, "fault target", v);
    return out;
}

std::string kinds(std::uint32_t k) {
    std::string out;
    ch::format_seed_id_kinds(out, k);
    return out;
}

// The mine kind is registered before the enemy kind, yet the text names the enemy kind first:
// output follows the bit value, not the order of registration. The count is of distinct ids, so
// two calls for one id give 1.
TEST(SeedIds, KindsOfOneIdAccumulateInOneSlotAndPrintInBitOrder) {
    auto t = std::make_unique<SeedIdTable>();
    t->register_id(0x40001234, ch::kMineMaterialRoll);
    t->register_id(0x40001234, ch::kEnemyDropRoll);
    t->register_id(0, ch::kEnemyDropRoll);  // ignored
    t->register_id(0x40000077, 0);          // ignored
    EXPECT_EQ(t->registered(), 1u);
    // The low half of 0x7ff640001234 is 0x40001234. Its top nibble 4 selects the goods band and
    // the remaining 0x1234 is row 4660.
    EXPECT_EQ(fault_target(*t, 0x7ff6'4000'1234ull),
              "seed-ids: fault target low half 0x40001234 = goods FullID row 4660; PRESENT in this seed's tables: "
              "enemyDropRoll + mineMaterialRoll -- an id OUR writers handle sitting inside a pointer-shaped value is "
              "the #351 shape\n");

    // Unknown bits are named only when no known bit is set: 2 | 16 prints just the shop text,
    // while 0x18 has no known bit and prints as raw hex.
    struct Case {
        std::uint32_t kinds;
        const char* text;
    } cases[] = {
        {1, "enemyDropRoll"},
        {2, "shop (shopPreviewGoods/shopInfiniteStock)"},
        {7, "enemyDropRoll + shop (shopPreviewGoods/shopInfiniteStock) + mineMaterialRoll"},
        {2 | 16, "shop (shopPreviewGoods/shopInfiniteStock)"},
        {0x18, "unknown bits 0x18"},
    };
    for (const auto& c : cases) EXPECT_EQ(kinds(c.kinds), c.text) << c.kinds;
}

// A band shape needs exactly one bit in the top nibble and a row other than 0. Shaped values get a
// line whether recorded or not; other values get one only if the table holds them.
TEST(SeedIds, TheShapeOfAValueDecidesBetweenBandLinesMatchesAndSilence) {
    auto t = std::make_unique<SeedIdTable>();
    t->register_id(0x00000042, ch::kShopGoods);  // not in a band, but recorded
    t->register_id(0x40000000, ch::kEnemyDropRoll);  // goods band, row 0: not band-shaped
    struct Case {
        std::uint32_t value;
        const char* text;
    } cases[] = {
        {0, ""},
        {0x10000005, "seed-ids: fault target low half 0x10000005 = protector FullID row 5; not in any table this seed "
                     "recorded (a band match alone is NOT evidence -- 1/16 of all u32s are in a band)\n"},
        {0x8000000a, "seed-ids: fault target low half 0x8000000a = gem/ash-of-war FullID row 10; not in any table this "
                     "seed recorded (a band match alone is NOT evidence -- 1/16 of all u32s are in a band)\n"},
        {0x00000042, "seed-ids: fault target low half 0x00000042 is not in a FullID band but MATCHES a recorded id: "
                     "shop (shopPreviewGoods/shopInfiniteStock)\n"},
        {0x40000000, "seed-ids: fault target low half 0x40000000 is not in a FullID band but MATCHES a recorded id: "
                     "enemyDropRoll\n"},
        {0x30000001, ""},  // two bits in the top nibble
        {0x00000043, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(seed_ids(*t, c.value), c.text) << std::hex << c.value;
    // A value the table does not hold and that has no band shape is "not id-shaped" in the fault section.
    EXPECT_EQ(fault_target(*t, 0x40000000ull << 32),
              "seed-ids: fault target low half 0x00000000 is not id-shaped; 2 id(s) registered\n");
}

// Reset must forget kinds as well as ids, and a table that overflows has to admit it, since a
// reader would otherwise take a miss as proof that the id was not in the seed.
TEST(SeedIds, AResetHidesEarlierIdsAndAFullTableWarnsAboutFalseMisses) {
    auto t = std::make_unique<SeedIdTable>();
    t->register_id(0x40000111, ch::kEnemyDropRoll);
    t->reset();
    EXPECT_EQ(t->registered(), 0u);
    EXPECT_FALSE(t->lookup(0x40000111));
    // The value is band-shaped, but with nothing registered the fault section says so instead of
    // printing a band line that could only be a miss.
    EXPECT_EQ(fault_target(*t, 0x40000111),
              "seed-ids: no seed ids recorded this session (never connected, or the seed's enemyDropRoll/shop tables "
              "were all empty)\n");
    // The stale slot is free again: the same id takes it over with its new kinds.
    t->register_id(0x40000111, ch::kShopGoods);
    EXPECT_EQ(t->registered(), 1u);
    // Only the new kind may remain. Merging with the stale slot would give both the enemy and the
    // shop bit.
    EXPECT_EQ(t->lookup(0x40000111), ch::kShopGoods);

    // One slot is already held by 0x40000111, so this adds kSlots - 1 ids and stops exactly when
    // the table is full, before anything is dropped.
    for (std::uint32_t id = 1; t->registered() < SeedIdTable::kSlots; ++id) t->register_id(0x20000000 + id, 1);
    EXPECT_EQ(t->dropped(), 0u);
    t->register_id(0x4FFFFFFF, ch::kEnemyDropRoll);
    EXPECT_EQ(t->dropped(), 1u);
    EXPECT_EQ(fault_target(*t, 0x4FFFFFFF),
              "seed-ids: fault target low half 0x4fffffff = goods FullID row 268435455; not in any table this seed "
              "recorded (a band match alone is NOT evidence -- 1/16 of all u32s are in a band)\n"
              "seed-ids: WARNING -- the registry FILLED and dropped 1 id(s); a miss above can be a false miss\n");
    // Every id that made it in is still found through the full table.
    EXPECT_EQ(t->lookup(0x20000001), 1u);
    EXPECT_EQ(t->lookup(0x40000111), ch::kShopGoods);
}

// Duplicates are judged by low half, not by the whole register: rax and rcx differ above bit 31
// but share 0x40000005, so only rax, the first, is printed. The value 1 in rbx and r8 stays silent
// until it is registered.
TEST(SeedIds, RegisterLinesReportEachLowHalfOnceEvenWithNothingRegistered) {
    auto t = std::make_unique<SeedIdTable>();
    const std::vector<std::pair<std::string_view, std::uint64_t>> regs = {
        {"rax", 0x1'4000'0005ull}, {"rbx", 0x0000'0000'0000'0001ull}, {"rcx", 0x2'4000'0005ull},
        {"rdx", 0},                {"r8", 0x0000'0000'0000'0001ull},   {"r15", 0x1000'0009ull},
    };
    std::string out;
    ch::report_register_seed_ids(out, *t, regs);
    EXPECT_EQ(out,
              "seed-ids: register rax low half 0x40000005 = goods FullID row 5; not in any table this seed recorded (a "
              "band match alone is NOT evidence -- 1/16 of all u32s are in a band)\n"
              "seed-ids: register r15 low half 0x10000009 = protector FullID row 9; not in any table this seed "
              "recorded (a band match alone is NOT evidence -- 1/16 of all u32s are in a band)\n");
    t->register_id(1, ch::kEnemyDropRoll);
    out.clear();
    // The slice covers rbx, rcx, rdx and r8. Now rcx is printed, because duplicates are tracked
    // per call and rax is not in this one; r8 repeats rbx and the zero in rdx gives nothing.
    ch::report_register_seed_ids(out, *t, std::span(regs).subspan(1, 4));
    EXPECT_EQ(out, "seed-ids: register rbx low half 0x00000001 is not in a FullID band but MATCHES a recorded id: "
                   "enemyDropRoll\n"
                   "seed-ids: register rcx low half 0x40000005 = goods FullID row 5; not in any table this seed "
                   "recorded (a band match alone is NOT evidence -- 1/16 of all u32s are in a band)\n");
}

// A hit below a block reaches 64 bytes down, inclusive: 64 hits and 65 misses. The block itself is
// half-open, so for 0x30000 with size 0x40 the last inside address is 0x3003f and 0x30040 misses.
TEST(ForeignBlocks, TheTargetIsPlacedBelowInsideOrOutsideTheRecordedBlocks) {
    ForeignBlockRing ring;
    std::string out;
    ring.report(out, 0x1000);
    EXPECT_EQ(out, "foreign-blocks: none recorded this session (fmg_inject never allocated)\n");

    ring.record(0x20000, 0x100);
    ring.record(0x30000, 0x40);
    struct Case {
        std::uint64_t target;
        const char* text;
    } cases[] = {
        {0x20000 - 8, "foreign-blocks: HIT -- fault is 8 byte(s) BELOW our block @ 0x20000 (size 0x100); this is the "
                      "game reading an allocator header under memory fmg_inject::valloc handed it. 2 block(s) "
                      "recorded.\n"},
        {0x30000 - 64, "foreign-blocks: HIT -- fault is 64 byte(s) BELOW our block @ 0x30000 (size 0x40); this is the "
                       "game reading an allocator header under memory fmg_inject::valloc handed it. 2 block(s) "
                       "recorded.\n"},
        {0x20000 - 65, "foreign-blocks: miss -- 0x1ffbf matches none of the 2 block(s) in the ring (2 recorded this "
                       "session); fmg_inject is NOT implicated by this fault.\n"},
        {0x20000, "foreign-blocks: HIT -- fault is INSIDE our block @ 0x20000 (size 0x100), offset 0x0; the block is "
                  "ours but the fault is not a header read. 2 block(s) recorded.\n"},
        {0x300ff - 0xC0, "foreign-blocks: HIT -- fault is INSIDE our block @ 0x30000 (size 0x40), offset 0x3f; the "
                         "block is ours but the fault is not a header read. 2 block(s) recorded.\n"},
        {0x30040, "foreign-blocks: miss -- 0x30040 matches none of the 2 block(s) in the ring (2 recorded this "
                  "session); fmg_inject is NOT implicated by this fault.\n"},
    };
    for (const auto& c : cases) {
        out.clear();
        ring.report(out, c.target);
        EXPECT_EQ(out, c.text) << std::hex << c.target;
    }

    // Adds 298 blocks to the first two, making 300. count() keeps the session total, while the
    // report also gives the 256 the ring can hold.
    for (std::uint64_t i = 2; i < 300; ++i) ring.record(0x100000 + i * 0x1000, 0x10);
    EXPECT_EQ(ring.count(), 300u);
    out.clear();
    ring.report(out, 0x10);
    EXPECT_EQ(out, "foreign-blocks: miss -- 0x10 matches none of the 256 block(s) in the ring (300 recorded this "
                   "session); fmg_inject is NOT implicated by this fault.\n");
    // The two first blocks were overwritten by the 257th and 258th.
    out.clear();
    // The same address was an INSIDE hit earlier in this test, so a miss here shows that the
    // overwritten entry is really gone.
    ring.report(out, 0x20000);
    EXPECT_NE(out.find("miss"), std::string::npos) << out;
}

// One stamp of any kind is enough to bring out the whole line, with "never" for the rest; with
// none, nothing is written.
TEST(Quiescence, TheLineShowsEachStampsAgeAndNeverForTheOthers) {
    QuiescenceStamps q;
    std::string out;
    q.report(out, 1000);
    EXPECT_EQ(out, "");  // never stamped at all

    q.add_item(true, 400);
    q.report(out, 1000);
    EXPECT_EQ(out, "quiescence: world edge left never; scaling sweep never; reconcile apply never; AddItem entry "
                   "600ms ago; AddItem exit never [client#463]\n");

    q.world_edge(1, 100);
    q.scaling_sweep(3, 1, 2, 900);
    q.scaling_sweep(4, 0, 0, 950);
    // A stamp can be newer than the time the report was given. The age is held at 0 here, where
    // 1000 - 1200 in unsigned arithmetic would wrap to a huge number.
    q.reconcile_apply(1200);  // later than the reading: age 0
    q.add_item(false, 1000);
    out.clear();
    q.report(out, 1000);
    EXPECT_EQ(out, "quiescence: world edge entered 900ms ago; scaling sweep 50ms ago; reconcile apply 0ms ago; "
                   "AddItem entry 600ms ago; AddItem exit 0ms ago [client#463]\n");
    // The sweep's counts add up over calls (3 + 4 = 7, 1 + 0, 2 + 0), whereas its time stamp is
    // replaced, which is why the line shows 50ms and not 100ms.
    EXPECT_EQ(q.rungs_written(), 7u);
    EXPECT_EQ(q.rungs_unloaded(), 1u);
    EXPECT_EQ(q.recompute_failed(), 2u);
}

}  // namespace crash_registries_test
