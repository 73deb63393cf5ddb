/*
 * Checks reading and writing of event flags against two managers: one laid out byte by byte, which
 * pins the memory format, and the simulated host's own, which shows that client and host agree. A
 * flag's number divided by 1000 names its block and the remainder its bit; the block is looked up
 * in a tree that says where its 125 bytes are. Writes are refused without a manager or for a
 * guarded id, while a missing block still counts as an attempt. The guarded ids are process-wide,
 * so a test that sets them must clear them.
 */
#include "kestrune_tessary/host/event_flags.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "host_fixture.hpp"
#include "kestrune_tessary/bingo/bingo_state.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/sim_host.hpp"

namespace event_flags_test {

namespace ef = kestrune_tessary::event_flags;
namespace sim = platform::host::sim;
using ks_test::RawMemory;

// Both fixtures run on a host with no build set; the flag calls work there from the registered
// manager alone.
sim::SimHost::Options no_image() {
    sim::SimHost::Options o;
    o.build = std::nullopt;
    return o;
}

// A flag manager laid out by hand: blocks 1 (shared bitmap, index 2), 5 (an unknown storage kind
// whose field at 0x30 points at the bitmap) and 76 (a bitmap of its own), in a three-node tree.
class HandLaidFlags : public ::testing::Test {
protected:
    void SetUp() override {
        host.install();
        // A block is 1000 flags, hence 125 bytes. The shared bitmap has room for indexes 0 to 2.
        bitmap = mem.block(3 * 125);
        own76 = mem.block(125);
        manager = mem.block(0x40);
        head = mem.block(0x38);
        n1 = mem.block(0x38);
        n5 = mem.block(0x38);
        n76 = mem.block(0x38);
        RawMemory::u64(manager + 0x28, bitmap);
        RawMemory::u64(manager + 0x38, head);
        // The head is the tree's end marker, flagged by this byte. Its link at 0x08 leads to the
        // root, and those at 0x00 and 0x10 to the lowest and highest node. A child link that
        // points at the head means there is no child.
        RawMemory::u8(head + 0x19, 1);
        RawMemory::u64(head + 0x08, n5);
        RawMemory::u64(head + 0x00, n1);
        RawMemory::u64(head + 0x10, n76);
        // Block 5 is the root, with 1 to its left and 76 to its right, as a search by key needs.
        // Kind 1 stores an index into the shared bitmap, so block 1 starts at 2 x 125 = 250. Kind
        // 2 stores an address. Kind 9 is neither, and its tempting address must not be used.
        node(n5, head, n1, n76, 5, 9, bitmap);
        node(n1, n5, head, head, 1, 1, 2);
        node(n76, n5, head, head, 76, 2, own76);
        host.set_singleton("CSEventFlagMan", manager);
    }
    static void node(std::uintptr_t n, std::uintptr_t parent, std::uintptr_t left, std::uintptr_t right,
                     std::uint32_t key, std::uint32_t kind, std::uint64_t storage) {
        RawMemory::u64(n + 0x00, left);
        RawMemory::u64(n + 0x08, parent);
        RawMemory::u64(n + 0x10, right);
        RawMemory::u8(n + 0x18, 1);
        RawMemory::u32(n + 0x20, key);
        RawMemory::u32(n + 0x28, kind);
        RawMemory::u64(n + 0x30, storage);
    }
    // Counts the set bits of both areas, so a write that lands in a wrong place shows up even when
    // the expected byte is right.
    int sum_of_bits() const {
        int sum = 0;
        for (std::uintptr_t p = bitmap; p < bitmap + 375; ++p) sum += __builtin_popcount(RawMemory::byte(p));
        for (std::uintptr_t p = own76; p < own76 + 125; ++p) sum += __builtin_popcount(RawMemory::byte(p));
        return sum;
    }

    sim::SimHost host{no_image()};
    RawMemory mem;
    std::uintptr_t bitmap = 0, own76 = 0, manager = 0, head = 0, n1 = 0, n5 = 0, n76 = 0;
};

TEST_F(HandLaidFlags, EachFlagIsOneBitMostSignificantFirst) {
    struct Case {
        std::uint32_t flag;
        bool own;  // block 76's own bytes, else block 1 at index 2 of the bitmap
        std::uint32_t byte;
        std::uint8_t mask;
    };
    // Flag 76996 is bit 996 of block 76: 996 / 8 gives byte 124, remainder 4, and 0x80 shifted
    // right by 4 is 0x08. Flag 1010 is bit 10 of block 1: byte 1, remainder 2, mask 0x20.
    const Case cases[] = {
        {76996, true, 124, 0x08}, {76000, true, 0, 0x80}, {76007, true, 0, 0x01},
        {1000, false, 0, 0x80},   {1999, false, 124, 0x01}, {1010, false, 1, 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag);
        const std::uintptr_t at = (c.own ? own76 : bitmap + 2 * 125) + c.byte;
        EXPECT_FALSE(ef::get_flag(c.flag));
        EXPECT_TRUE(ef::set_flag(c.flag, true));
        EXPECT_EQ(RawMemory::byte(at), c.mask);
        EXPECT_EQ(sum_of_bits(), 1);
        EXPECT_TRUE(ef::get_flag(c.flag));
        EXPECT_TRUE(ef::set_flag(c.flag, false));
        EXPECT_EQ(RawMemory::byte(at), 0);
        EXPECT_FALSE(ef::get_flag(c.flag));
    }
}

TEST_F(HandLaidFlags, ClearingLeavesNeighbouringBitsAlone) {
    RawMemory::u8(own76 + 124, 0xFF);
    EXPECT_TRUE(ef::set_flag(76996, false));
    // Only 0x08 is taken out of 0xFF, which leaves 0xF7. The flags on either side, 0x10 and 0x04,
    // stay set.
    EXPECT_EQ(RawMemory::byte(own76 + 124), 0xF7);
    EXPECT_TRUE(ef::get_flag(76995));
    EXPECT_TRUE(ef::get_flag(76997));
}

// True from set_flag means that a manager was there to try, not that a bit changed. A caller who
// must know has to read the flag back.
TEST_F(HandLaidFlags, MissingOrUnusableBlocksReadFalseAndWritesAreAttemptsThatChangeNothing) {
    RawMemory::u8(bitmap, 0xFF);  // block at index 0: must never be taken for block 5 or 0
    // Blocks 0, 2, 77 and 4294967 are not in the tree, and block 5 is there with unusable storage.
    // The sum stays at the 8 bits set above.
    for (std::uint32_t flag : {0u, 5000u, 5123u, 2000u, 77000u, 4294967295u}) {
        SCOPED_TRACE(flag);
        EXPECT_FALSE(ef::get_flag(flag));
        EXPECT_TRUE(ef::set_flag(flag, true));
        EXPECT_TRUE(ef::set_flag(flag, false));
        EXPECT_EQ(sum_of_bits(), 8);
    }
}

TEST_F(HandLaidFlags, AnEmptyTreeHasNoBlocks) {
    // The root link leads back to the head, which is how an empty tree looks. The head's other two
    // links still reach nodes, so the search has to start from the root.
    RawMemory::u64(head + 0x08, head);
    EXPECT_FALSE(ef::get_flag(1000));
    EXPECT_TRUE(ef::set_flag(1000, true));
    EXPECT_EQ(sum_of_bits(), 0);
}

TEST_F(HandLaidFlags, WithoutTheManagerReadsAreFalseAndWritesRefused) {
    ef::set_flag(1000, true);
    // An unregistered name and a registered but null instance must act alike. Here set_flag does
    // return false, unlike for a missing block, and the bit set beforehand survives.
    for (bool null_instance : {false, true}) {
        if (null_instance) {
            host.set_singleton("CSEventFlagMan", 0);
        } else {
            host.remove_singleton("CSEventFlagMan");
        }
        EXPECT_FALSE(ef::get_flag(1000));
        EXPECT_FALSE(ef::set_flag(1000, false));
        EXPECT_FALSE(ef::set_flag(1001, true));
        EXPECT_EQ(sum_of_bits(), 1);
    }
    host.set_singleton("CSEventFlagMan", manager);
    EXPECT_TRUE(ef::get_flag(1000));
}

// Guards the given ids for as long as it lives. The destructor empties the set again, also when a
// test leaves early, so that later tests can write those flags.
class GuardedIds {
public:
    // A board whose plain squares watch `ids`.
    explicit GuardedIds(std::vector<std::uint32_t> ids) {
        ks_logic::bingo::Board board;
        for (const auto id : ids) board.cells.push_back(ks_logic::bingo::Cell{.location = 1, .flag = id});
        kestrune_tessary::bingo_state::rebuild_id_set(&board);
    }
    ~GuardedIds() { kestrune_tessary::bingo_state::rebuild_id_set(nullptr); }
};

TEST_F(HandLaidFlags, AGuardedIdCanBeNeitherSetNorCleared) {
    // Written straight into memory, so that there is a set flag whose clearing can be refused.
    RawMemory::u8(own76 + 124, 0x08);
    GuardedIds guard({1999, 76996});
    EXPECT_FALSE(ef::set_flag(76996, false));
    EXPECT_FALSE(ef::set_flag(1999, true));
    EXPECT_TRUE(ef::get_flag(76996));
    EXPECT_FALSE(ef::get_flag(1999));
    EXPECT_TRUE(ef::set_flag(76995, true));  // its neighbour is not guarded
}

// The same operations against the simulated host's own manager.
class SimFlags : public ::testing::Test {
protected:
    void SetUp() override { host.install(); }
    sim::SimHost host{no_image()};
    // Blocks of the different storage kinds side by side, with large block numbers among them;
    // block 3 exists but cannot be used.
    sim::EventFlagMan flags{host,
                            {{0},
                             {1},
                             {7},
                             {76, sim::BlockStorage::Own},
                             {3, sim::BlockStorage::Unusable},
                             {1000, sim::BlockStorage::Own},
                             {123456}}};
};

TEST_F(SimFlags, ClientAndHostSeeTheSameBits) {
    const std::uint32_t ids[] = {0, 5, 999, 1000, 1999, 7001, 76996, 1000000, 123456789, 123456000};
    for (std::uint32_t id : ids) {
        SCOPED_TRACE(id);
        // Each direction is tried: the client sets and the host reads, then the host clears and
        // the client reads. For 123456789 that is bit 789 of block 123456.
        EXPECT_TRUE(ef::set_flag(id, true));
        EXPECT_TRUE(flags.get(id));
        EXPECT_TRUE(ef::get_flag(id));
        flags.set(id, false);
        EXPECT_FALSE(ef::get_flag(id));
    }
    EXPECT_FALSE(ef::get_flag(3001));
    EXPECT_TRUE(ef::set_flag(3001, true));
    EXPECT_FALSE(ef::get_flag(3001));
}

// A tick's reader answers as get_flag does for every flag, read in runs within a block, across
// blocks of each storage kind, missing and unusable blocks, and back to a block read before.
TEST_F(SimFlags, ATickReaderReadsWhatGetFlagReads) {
    // Only some of the ids read below are set, so a reader that always gave the same answer would
    // fail.
    for (std::uint32_t id : {5u, 998u, 1001u, 7001u, 76996u, 1000000u, 123456789u}) flags.set(id, true);
    const std::uint32_t ids[] = {5,    6,        998,       999,       1000,     1001,  3001,      7000,
                                 7001, 76996,    76995,     77000,     1000000,  5,     123456789, 123456000,
                                 2000, 1000999, 123456789, 4294967295u};
    ef::TickFlagReader reader;
    for (std::uint32_t id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(reader.get(id), ef::get_flag(id));
    }
    // A flag written within the tick reads back through a reader that has its block already.
    EXPECT_FALSE(reader.get(7002));
    EXPECT_TRUE(ef::set_flag(7002, true));
    // The reader may remember where a block is but not what its bits were, or this would still
    // read false.
    EXPECT_TRUE(reader.get(7002));
}

TEST_F(SimFlags, ATickReaderWithoutTheManagerReadsFalse) {
    flags.set(76996, true);
    flags.unregister();
    ef::TickFlagReader reader;
    EXPECT_FALSE(reader.get(76996));
    flags.register_again();
    // A reader serves one tick, so the manager's return is checked with a new one.
    ef::TickFlagReader next_tick;
    EXPECT_TRUE(next_tick.get(76996));
}

TEST_F(SimFlags, FlagsReadFalseWhileTheManagerIsUnregistered) {
    flags.set(76996, true);
    flags.unregister();
    EXPECT_FALSE(ef::get_flag(76996));
    // The refused clear is not kept for later: once the manager is back the flag is still set.
    EXPECT_FALSE(ef::set_flag(76996, false));
    flags.register_again();
    EXPECT_TRUE(ef::get_flag(76996));
}

TEST_F(SimFlags, CollectUnsetFlagsCountsZerosDuplicatesAndSetFlags) {
    flags.set(7, true);
    const std::vector<std::uint32_t> ids{5, 5, 0, 7, 7, 9};
    const auto got = ef::collect_unset_flags(ids);
    // 5 and 9 are unset and listed once each, in input order. The 0 is counted apart, the second 5
    // is the one duplicate, and both 7s count as set, so a repeated set flag is not a duplicate.
    EXPECT_EQ(got, (ef::UnsetFlags{{5, 9}, 1, 1, 2}));

    struct Entry {
        std::uint64_t location;
        std::uint32_t flag;
    };
    const std::vector<Entry> entries{{1, 9}, {2, 0}, {3, 3001}, {4, 9}};
    // The same count taken through a member of each entry. Flag 3001 lies in the unusable block,
    // reads false and is therefore listed as unset.
    const auto by_field = ef::collect_unset_flags(entries, &Entry::flag);
    EXPECT_EQ(by_field, (ef::UnsetFlags{{9, 3001}, 1, 1, 0}));
    EXPECT_EQ(ef::collect_unset_flags(std::vector<std::uint32_t>{}), ef::UnsetFlags{});
}

// The context pointer is never needed: the answer follows the flag alone, whether the pointer is
// real or null.
TEST_F(SimFlags, ThunkIgnoresItsContext) {
    flags.set(1000, true);
    int context = 0;
    EXPECT_TRUE(ef::get_flag_thunk(&context, 1000));
    EXPECT_FALSE(ef::get_flag_thunk(nullptr, 1001));
}

}  // namespace event_flags_test
