// Message-table blocks byte by byte: the plausibility limits of the reader, the string reader's
// cap, and what a rebuild writes (inserted runs, overrides, shared strings, the guard below, the
// crash handler's record) or refuses to write.

#include <gtest/gtest.h>

#include <cstring>

#include "host_fixture.hpp"
#include "kestrune_tessary/host/fmg_inject.hpp"
#include "platform/host/memory.hpp"
#include "platform/host/sim/messages.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "shared/crash_handler.hpp"
#include "ks_base/log.hpp"

namespace fmg_blocks_test {

namespace fi = kestrune_tessary::fmg_inject;
namespace mem = platform::host::memory;
namespace sim = platform::host::sim;
using fi::FmgEntry;
using fi::GroupTriple;

// Builds message tables in memory in two ways, then checks what parse_fmg reads from them and what
// build_block writes. raw_block lays down a bare header with freely chosen group records, so it
// can hold tables the reader must refuse, while table lets the simulator lay out a complete block
// with its strings. The rebuild tests parse a block first, hand its groups and entries to
// build_block, and then parse the result or inspect its bytes through entry_offset.
class FmgBlocks : public ::testing::Test {
protected:
    // Members are constructed before this body runs, so the simulator is ready to install here,
    // ahead of the first block a test builds.
    FmgBlocks() { host.install(); }

    // A block header with `groups` and an offset table of `entries` zeroed entries.
    std::uintptr_t raw_block(const std::vector<GroupTriple>& groups, std::size_t entries,
                             std::optional<std::uintptr_t> table = std::nullopt) {
        // The header takes 40 bytes and a group record 16, so three groups need 88 bytes. The
        // fourth word of a record, at +52 for the first one, is not written here.
        const std::uintptr_t b = raw.block(40 + 16 * groups.size());
        ks_test::RawMemory::u32(b + 12, static_cast<std::uint32_t>(groups.size()));
        // The argument of value_or is evaluated even when a table address was passed, so a spare
        // table is allocated in that case too. The minimum of one entry avoids a request for zero
        // bytes.
        ks_test::RawMemory::u64(b + 24, table.value_or(raw.block(8 * std::max<std::size_t>(entries, 1))));
        for (std::size_t g = 0; g < groups.size(); ++g) {
            ks_test::RawMemory::u32(b + 40 + 16 * g, groups[g].offset_index);
            ks_test::RawMemory::u32(b + 44 + 16 * g, groups[g].first);
            ks_test::RawMemory::u32(b + 48 + 16 * g, groups[g].last);
        }
        return b;
    }

    std::uintptr_t table(std::vector<sim::MessageText> texts) {
        return sim::build_message_table(host.arena(), std::move(texts));
    }

    // The letter comes from id % 26, so neighbouring ids differ and a lookup that lands one slot
    // off shows up. Ids 26 apart repeat: 100 and 126 both give "Goods w".
    static std::vector<sim::MessageText> numbered(std::uint32_t first, std::uint32_t last) {
        std::vector<sim::MessageText> out;
        for (std::uint32_t id = first; id <= last; ++id) out.push_back({id, u"Goods " + std::u16string(1, u'a' + id % 26)});
        return out;
    }

    // Offsets count from the start of the block, not from the table, and 0 marks an id without
    // text. The index is the slot in the offset table, not the message id, and is not
    // range-checked.
    static std::uint64_t entry_offset(std::uintptr_t block, std::size_t index) {
        return mem::read<std::uint64_t>(mem::read_pointer(block + 24) + 8 * index);
    }

    sim::SimHost host;
    ks_test::RawMemory raw;
};

// Pairs of cases sit on both sides of a limit: 65536 groups, a span of 1048576 and 2097152 entries
// still parse, and one more of each is refused.
TEST_F(FmgBlocks, ParseLimits) {
    struct Case {
        const char* name;
        std::vector<GroupTriple> groups;
        bool parses;
        std::size_t entries;
    };
    std::vector<GroupTriple> max_groups;
    // The ids 0, 2, 4 and so on keep the records ascending and disjoint, so the group count is
    // what decides between this case and the next. The last record uses slot 65535, which gives
    // 65536 entries.
    for (std::uint32_t g = 0; g < 65536; ++g) max_groups.push_back({g, 2 * g, 2 * g});
    std::vector<GroupTriple> too_many = max_groups;
    too_many.push_back({65536, 200000, 200000});
    // The entry count is the largest offset_index + (last - first) + 1 over the groups. In the
    // last case the three groups give 3, 11 and 6, so the table has 11 entries although its last
    // group ends at 6. In the saturating case 0xFFFFFFF0 + 99 + 1 would wrap to 84 in 32 bits and
    // look plausible, so the sum must not wrap.
    const std::vector<Case> cases{
        {"no groups", {}, false, 0},
        {"one group", {{0, 5, 5}}, true, 1},
        {"65536 groups", max_groups, true, 65536},
        {"65537 groups", too_many, false, 0},
        {"span 1048576", {{0, 10, 10 + 1048576}}, true, 1048577},
        {"span 1048577", {{0, 10, 10 + 1048577}}, false, 0},
        {"last below first", {{0, 10, 9}}, false, 0},
        {"2097152 entries", {{2097151, 1, 1}}, true, 2097152},
        {"2097153 entries", {{2097152, 1, 1}}, false, 0},
        {"end saturates", {{0xFFFFFFF0u, 1, 100}}, false, 0},
        {"entry count from the widest group", {{0, 1, 3}, {10, 7, 7}, {4, 20, 21}}, true, 11},
    };
    for (const auto& c : cases) {
        // A refused block gets a table of a single entry, because the limits have to reject it
        // from the header and group records before the offset table is walked.
        const auto parsed = fi::parse_fmg(raw_block(c.groups, c.parses ? c.entries : 1));
        // The assertion ends the test on a mismatch, which keeps the dereferences of parsed below
        // from touching an empty result.
        ASSERT_EQ(parsed.has_value(), c.parses) << c.name;
        if (c.parses) {
            EXPECT_EQ(parsed->entries.size(), c.entries) << c.name;
            EXPECT_EQ(parsed->groups.size(), c.groups.size()) << c.name;
        }
    }
    // The group {0, 1, 1} is within the limits tested above, so the refusal can come only from the
    // table address: null, a very low one, or one at the top of the user address range.
    for (const std::uintptr_t bad : {std::uintptr_t{0}, std::uintptr_t{0xFFFF}, std::uintptr_t{0x7FFFFFFFFFFF}}) {
        EXPECT_FALSE(fi::parse_fmg(raw_block({{0, 1, 1}}, 1, bad)).has_value()) << bad;
    }
}

TEST_F(FmgBlocks, ReadingTextsOfABlock) {
    std::u16string long_text(5000, u'w');
    const std::uintptr_t block = table({{100, u"Herb"},
                                        {101, std::nullopt},
                                        {102, std::u16string(1, u'\0')},
                                        {103, long_text},
                                        {104, std::u16string{u'a', char16_t{0xD800}, u'b'}},
                                        {105, u"\U0001F600"}});
    const auto parsed = fi::parse_fmg(block);
    ASSERT_TRUE(parsed);
    // From here on an id without usable text yields nullopt rather than an empty string, which
    // lets callers tell a missing text from a real one.
    EXPECT_EQ(parsed->text_of(100), "Herb");
    EXPECT_EQ(parsed->text_of(101), std::nullopt);  // offset 0
    EXPECT_EQ(parsed->text_of(102), std::nullopt);  // first unit is the terminator
    // The 5000 units are cut at the reader's cap of 4096.
    EXPECT_EQ(parsed->text_of(103), std::string(4096, 'w'));
    // The lone surrogate 0xD800 has no UTF-8 form and is replaced by U+FFFD, the bytes EF BF BD.
    // The literal is split because "b" directly after \xBD would be taken as another hex digit.
    EXPECT_EQ(parsed->text_of(104), "a\xEF\xBF\xBD" "b");
    // A valid surrogate pair becomes one four-byte UTF-8 sequence, not two replacement characters.
    EXPECT_EQ(parsed->text_of(105), "\xF0\x9F\x98\x80");
    // 99 and 106 lie one below and one above the covered ids, so both ends of the range test are
    // exercised.
    EXPECT_EQ(parsed->text_of(99), std::nullopt);
    EXPECT_EQ(parsed->text_of(106), std::nullopt);

    // The string reader applies its own address check, so an implausible address gives nullopt
    // instead of a fault.
    EXPECT_EQ(fi::read_wide_string(0xFFFF), std::nullopt);
    EXPECT_EQ(fi::read_wide_string(0x7FFFFFFFFFFF), std::nullopt);
}

TEST_F(FmgBlocks, FirstGroupInBlockOrderAnswers) {
    // Overlapping groups: the reader takes the first in block order.
    const std::uintptr_t texts = raw.block(64);
    // The literal is eight units long with its final terminator, 16 bytes in all, so "two" starts
    // at byte 8.
    std::memcpy(reinterpret_cast<void*>(texts), u"one\0two", 16);
    const std::uintptr_t offsets = raw.block(16);
    // Id 11 lies in both groups: the first maps it to slot 0 + (11 - 10) = 1, the second to slot
    // 0. Reading "two" below therefore shows that the first record answered.
    const std::uintptr_t block = raw_block({{0, 10, 11}, {0, 11, 11}}, 2, offsets);
    // The offsets can be filled in only now, since they are relative to the block address. Should
    // the texts lie below the block, the unsigned difference wraps and adding the block address
    // wraps it back.
    ks_test::RawMemory::u64(offsets, texts - block);
    ks_test::RawMemory::u64(offsets + 8, texts + 8 - block);
    const auto parsed = fi::parse_fmg(block);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->entries.size(), 2u);
    EXPECT_EQ(parsed->text_of(10), "one");
    EXPECT_EQ(parsed->text_of(11), "two");
}

TEST_F(FmgBlocks, RebuildWithInsertedRunsAndOverrides) {
    // The 80 ids from 100 to 179 take slots 0 to 79, and 300 takes slot 80 in a group of its own.
    auto texts = numbered(100, 179);
    texts.push_back({300, u"Far"});
    const std::uintptr_t vanilla = table(texts);
    // Header bytes the client does not interpret.
    for (std::uintptr_t at : {0, 4, 8, 16, 20, 32, 36}) ks_test::RawMemory::u32(vanilla + at, 0xA0B0C000u + at);
    const auto parsed = fi::parse_fmg(vanilla);
    ASSERT_TRUE(parsed);

    // 180 and 181 are consecutive and share one new record, while 250 needs another, so two
    // vanilla groups become four. Override 999 is in no group and has no slot to change, so it is
    // dropped without failing the build.
    const std::vector<FmgEntry> inserted{{180, u"New 180"}, {181, u"New 181"}, {250, u"New 250"}};
    const std::vector<FmgEntry> overrides{{120, u"Over 120"}, {999, u"Nowhere"}, {300, u"Far too"}};
    ks_base::log::Capture log;
    const auto before = shared::crash_handler::foreign_block_count();
    const auto built = fi::build_block(vanilla, parsed->groups, parsed->entries, inserted, overrides);
    ASSERT_TRUE(built.has_value());
    const std::uintptr_t block = *built;

    // One allocation, recorded and logged, with 4096 mapped zero bytes below the block.
    EXPECT_EQ(shared::crash_handler::foreign_block_count(), before + 1);
    // The guard is read in steps of eight bytes, which also shows that it is mapped: an unmapped
    // page would fault here.
    for (std::uintptr_t at = block - fi::kGuardBytes; at < block; at += 8) ASSERT_EQ(mem::read<std::uint64_t>(at), 0u);
    const auto lines = log.messages(ks_base::log::Level::Info);
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 compares only the beginning of the line, so the size after the prefix
    // may vary.
    EXPECT_EQ(lines[0].rfind(fmt::format("FMG valloc: block #{} @ {:#x} size 0x", before + 1, block), 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("(+0x1000 guard below, mapped) -- a crash reading BELOW this address"), std::string::npos);

    // Header copied except the group count and the offset-table address.
    for (std::uintptr_t at : {0, 4, 8, 16, 20, 32, 36}) EXPECT_EQ(mem::read<std::uint32_t>(block + at), 0xA0B0C000u + at);
    ASSERT_EQ(mem::read<std::uint32_t>(block + 12), 4u);
    // The new table follows the group records directly, at 40 + 4 * 16 = 104 bytes into the block,
    // instead of pointing back into the vanilla block.
    EXPECT_EQ(mem::read_pointer(block + 24), block + 40 + 4 * 16);
    // Records are sorted by id, but the new slots 81 to 83 are appended behind the vanilla ones.
    // That keeps the slot numbers of the vanilla records valid, so 300 stays at slot 80 although
    // its record is now last.
    const std::vector<std::array<std::uint32_t, 4>> want_groups{
        {0, 100, 179, 0}, {81, 180, 181, 0}, {83, 250, 250, 0}, {80, 300, 300, 0}};
    for (std::size_t g = 0; g < want_groups.size(); ++g) {
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_EQ(mem::read<std::uint32_t>(block + 40 + 16 * g + 4 * k), want_groups[g][k]) << g << "," << k;
        }
    }

    const auto rebuilt = fi::parse_fmg(block);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->entries.size(), 84u);
    EXPECT_EQ(rebuilt->text_of(180), "New 180");
    EXPECT_EQ(rebuilt->text_of(181), "New 181");
    EXPECT_EQ(rebuilt->text_of(250), "New 250");
    EXPECT_EQ(rebuilt->text_of(120), "Over 120");
    EXPECT_EQ(rebuilt->text_of(300), "Far too");
    EXPECT_EQ(rebuilt->text_of(999), std::nullopt);
    for (std::uint32_t id = 100; id <= 179; ++id) {
        if (id != 120) {
            EXPECT_EQ(rebuilt->text_of(id), parsed->text_of(id)) << id;
        }
    }
    // Strings follow the offset table: the vanilla ones first, then inserted, then overrides.
    EXPECT_EQ(entry_offset(block, 0), 40 + 4 * 16 + 84 * 8);
    // Slot 79 is vanilla id 179, 81 is inserted id 180, 83 is inserted id 250, and 20 and 80 are
    // the overridden ids 120 and 300. Comparing neighbours in this chain fixes the order of the
    // three string areas and the input order of the overrides.
    EXPECT_LT(entry_offset(block, 79), entry_offset(block, 81));
    EXPECT_LT(entry_offset(block, 83), entry_offset(block, 20));
    EXPECT_LT(entry_offset(block, 20), entry_offset(block, 80));
}

TEST_F(FmgBlocks, SharedStringsStaySharedAndLongStringsAreCut) {
    auto texts = numbered(100, 163);
    texts[0].text = u"Same";
    texts[5].text = u"Same";  // the sim lays one copy for both
    texts[7].text = std::u16string(5000, u'L');
    texts[9].text = std::nullopt;
    const std::uintptr_t vanilla = table(texts);
    ASSERT_EQ(entry_offset(vanilla, 0), entry_offset(vanilla, 5));
    const auto parsed = fi::parse_fmg(vanilla);
    ASSERT_TRUE(parsed);
    const auto built = fi::build_block(vanilla, parsed->groups, parsed->entries, {}, {});
    ASSERT_TRUE(built.has_value());
    // Equal offsets show that the rebuild writes a shared string once and does not unfold it into
    // two copies.
    EXPECT_EQ(entry_offset(*built, 0), entry_offset(*built, 5));
    EXPECT_EQ(entry_offset(*built, 9), 0u);
    const std::uintptr_t cut = *built + entry_offset(*built, 7);
    // Unit 4095 is the last one kept and unit 4096 the terminator, so the cut string still ends
    // properly for a reader without a cap.
    EXPECT_EQ(mem::read<char16_t>(cut + 2 * 4095), u'L');
    EXPECT_EQ(mem::read<char16_t>(cut + 2 * 4096), 0);
    const auto rebuilt = fi::parse_fmg(*built);
    for (std::uint32_t id = 100; id <= 163; ++id) {
        if (id != 107) {
            EXPECT_EQ(rebuilt->text_of(id), parsed->text_of(id)) << id;
        }
    }
    EXPECT_EQ(rebuilt->text_of(107), std::string(4096, 'L'));
}

TEST_F(FmgBlocks, TwoOverridesOfOneIdKeepBothTextsAndPointAtTheLater) {
    const std::uintptr_t vanilla = table(numbered(100, 163));
    const auto parsed = fi::parse_fmg(vanilla);
    const std::vector<FmgEntry> overrides{{110, u"first"}, {110, u"second"}};
    const auto built = fi::build_block(vanilla, parsed->groups, parsed->entries, {}, overrides);
    ASSERT_TRUE(built.has_value());
    // The override texts are written in input order right after each other: "first" stays in the
    // block, the entry points to "second".
    const std::uintptr_t second_at = *built + entry_offset(*built, 10);
    // "first" and its terminator are six units, so it begins 12 bytes before "second".
    EXPECT_EQ(fi::read_wide_string(second_at - 12), "first");
    EXPECT_EQ(fi::read_wide_string(second_at), "second");
    EXPECT_EQ(fi::parse_fmg(*built)->text_of(110), "second");
}

TEST_F(FmgBlocks, RefusedRebuildsAllocateNothing) {
    const std::uintptr_t vanilla = table(numbered(100, 199));
    const auto parsed = fi::parse_fmg(vanilla);
    struct Case {
        std::vector<FmgEntry> inserted;
        fi::BuildError error;
        const char* line;
    };
    // The vanilla table is one group from 100 to 199. Id 150 falls inside it, 300 before 250 is
    // descending, and 300 twice is not strictly ascending. The null line in the last case leaves
    // its log text unchecked.
    const std::vector<Case> cases{
        {{{150, u"covered"}}, fi::BuildError::GroupsNotOrdered,
         "FMG build_block: the rebuilt group array (1 vanilla + 1 injected record(s)) is not ascending/disjoint; NOT "
         "building (the game binary-searches it). An injected id that a vanilla group already covers is the usual "
         "cause -- it wants a REDIRECT, not a new entry."},
        {{{300, u"b"}, {250, u"a"}}, fi::BuildError::InsertedNotAscending,
         "FMG build_block: the 2 injected id(s) are not strictly ascending; NOT building. A run's ids must map to "
         "CONSECUTIVE offset-table slots, so an unsorted/duplicated input would point records at the wrong strings."},
        {{{300, u"b"}, {300, u"b"}}, fi::BuildError::InsertedNotAscending, nullptr},
    };
    for (const auto& c : cases) {
        ks_base::log::Capture log;
        // Both counters are taken anew for each case, so a refused build that allocated or
        // recorded a block would show up against its own case.
        const auto blocks = host.arena().live_blocks();
        const auto recorded = shared::crash_handler::foreign_block_count();
        const auto built = fi::build_block(vanilla, parsed->groups, parsed->entries, c.inserted, {});
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error(), c.error);
        EXPECT_EQ(host.arena().live_blocks(), blocks);
        EXPECT_EQ(shared::crash_handler::foreign_block_count(), recorded);
        if (c.line) {
            EXPECT_EQ(log.messages(ks_base::log::Level::Warn), std::vector<std::string>{c.line});
        }
    }
    // The same covered id as an override changes that entry only.
    const std::vector<FmgEntry> redirect{{150, u"covered"}};
    const auto built = fi::build_block(vanilla, parsed->groups, parsed->entries, {}, redirect);
    ASSERT_TRUE(built.has_value());
    const auto rebuilt = fi::parse_fmg(*built);
    for (std::uint32_t id = 100; id <= 199; ++id) {
        EXPECT_EQ(rebuilt->text_of(id), id == 150 ? std::optional<std::string>("covered") : parsed->text_of(id));
    }
}

}  // namespace fmg_blocks_test
