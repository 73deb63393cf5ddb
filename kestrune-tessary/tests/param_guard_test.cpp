/*
 * Checks how the param guard finds rows in the game's parameter tables, from the repository
 * through a holder to a file, its sorted index and the row. Files are first written byte by byte
 * to pin down the offsets, then the same lookups run on simulated tables in three descriptor
 * layouts. Further tests cover tables that are not resident, which give an empty result and a
 * warning, and the two scans over BonfireWarpParam. Those scans take no repository argument and
 * find it as a singleton of the simulated host, so the host must be installed before they are
 * called.
 */
#include "kestrune_tessary/host/param_guard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "ks_base/log.hpp"

namespace param_guard_test {

namespace pg = kestrune_tessary::param_guard;
namespace sim = platform::host::sim;
using ks_test::RawMemory;
using ::testing::ElementsAre;

// Leaves the build unset, since the fixtures supply the memory that the lookups read.
sim::SimHost::Options no_image() {
    sim::SimHost::Options o;
    o.build = std::nullopt;
    return o;
}

// A repository and parameter files laid out by hand, field by field.
class HandLaidParams : public ::testing::Test {
protected:
    void SetUp() override {
        host.install();
        // A 0x80-byte head followed by 160 holder records of 0x48 bytes, enough for the highest
        // holder index used by the guard, 154.
        repository = mem.block(0x80 + 0x48 * 160);
    }
    // Holder `holder` gets resource record 0 -> 0x80 -> 0x80 -> `file`.
    void attach(std::uint32_t holder, std::uintptr_t file, std::uint32_t count) {
        const std::uintptr_t res1 = mem.block(0x90);
        const std::uintptr_t res0 = mem.block(0x90);
        RawMemory::u64(res1 + 0x80, file);
        RawMemory::u64(res0 + 0x80, res1);
        // A holder record has its reported count at +0 and the pointer to resource record 0 at +8.
        // For holder 27 the record starts at 0x80 + 27 * 0x48 = 0x818, so the pointer is at 0x820.
        RawMemory::u32(repository + 0x80 + holder * 0x48, count);
        RawMemory::u64(repository + 0x80 + holder * 0x48 + 0x08, res0);
    }

    sim::SimHost host{no_image()};
    RawMemory mem;
    std::uintptr_t repository = 0;
};

TEST_F(HandLaidParams, NarrowDescriptorsFrom0x30WhenTheLowFlagBitsAreNotBothSet) {
    // Size 0x8A: three 12-byte descriptors at 0x30 (ids 30, 10, 20 in file order), rows of 16
    // bytes at 0x58, 0x68, 0x78, a type name at 0x88; the index at 0x90 (0x8A rounded up).
    const std::uintptr_t block = mem.block(16 + 0x90 + 3 * 8);
    // The file address lies 16 bytes into the block because the size word sits in front of the
    // file, at file - 0x10. The guard needs that size to find the index: it starts at the size
    // rounded up to 16.
    const std::uintptr_t file = block + 16;
    RawMemory::u32(block, 0x8A);
    RawMemory::u16(file + 0x0A, 3);
    // Bit 1 alone: the two low bits are not both set and bit 2 is clear, so descriptors are 12
    // bytes wide and start at 0x30.
    RawMemory::u8(file + 0x2D, 0x02);
    const std::uint32_t ids[] = {30, 10, 20};
    const std::uint32_t data[] = {0x78, 0x58, 0x68};
    // A narrow descriptor has the id at +0 and a 32-bit offset from the file start at +4. Each row
    // carries its id times 100 at +4, so row 30, at 0x78, has 3000 at 0x7C, and a lookup that
    // lands on the wrong row shows up.
    for (std::uint32_t i = 0; i < 3; ++i) {
        RawMemory::u32(file + 0x30 + 12 * i, ids[i]);
        RawMemory::u32(file + 0x30 + 12 * i + 4, data[i]);
        RawMemory::u32(file + data[i] + 4, ids[i] * 100);
    }
    // Index entries are pairs of id and descriptor number, sorted by id. Id 30 comes last here but
    // names descriptor 0, so the position in the index must not be taken for the row's position in
    // the file.
    const std::uint32_t sorted[][2] = {{10, 1}, {20, 2}, {30, 0}};
    for (std::uint32_t k = 0; k < 3; ++k) {
        RawMemory::u32(file + 0x90 + 8 * k, sorted[k][0]);
        RawMemory::u32(file + 0x90 + 8 * k + 4, sorted[k][1]);
    }
    attach(27, file, 1);

    for (std::uint32_t id : ids) {
        SCOPED_TRACE(id);
        const auto row = pg::row_shop_lineup_param(repository, id, "test");
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->get<std::uint32_t>(4), id * 100);
    }
    // One id in a gap and one past the end: a search that settles for the nearest entry would
    // return a row here.
    EXPECT_FALSE(pg::row_shop_lineup_param(repository, 15, "test").has_value());
    EXPECT_FALSE(pg::row_shop_lineup_param(repository, 31, "test").has_value());

    const auto index = pg::row_index_shop_lineup_param(repository, "test");
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->file.address, file);
    EXPECT_EQ(index->entries, file + 0x90);
    ASSERT_EQ(index->count, 3u);
    EXPECT_EQ(index->entry(2).row_id, 30u);
    EXPECT_EQ(index->entry(2).row_index, 0u);
}

TEST_F(HandLaidParams, WideDescriptorsFrom0x40AndAnIndexRightAtASizeThatIsAMultipleOf16) {
    // Size 0xA0: two 24-byte descriptors at 0x40 (ids 7, 3), rows at 0x70 and 0x88 (24 bytes
    // each); the index starts exactly at 0xA0. Only bit 2 of the flags is set.
    const std::uintptr_t block = mem.block(16 + 0xA0 + 2 * 8);
    const std::uintptr_t file = block + 16;
    RawMemory::u32(block, 0xA0);
    RawMemory::u16(file + 0x0A, 2);
    // With bit 2 set the descriptors are 24 bytes wide, with the id at +0 and a 64-bit offset at
    // +8. The second one therefore starts at 0x40 + 24 = 0x58 and has its offset at 0x60.
    RawMemory::u8(file + 0x2D, 0x04);
    RawMemory::u32(file + 0x40, 7);
    RawMemory::u64(file + 0x48, 0x88);
    RawMemory::u32(file + 0x58, 3);
    RawMemory::u64(file + 0x60, 0x70);
    RawMemory::u64(file + 0x88 + 8, 7007);
    RawMemory::u64(file + 0x70 + 8, 3003);
    // 0xA0 is already a multiple of 16, so rounding must leave it alone; always adding a step
    // would look for the index at 0xB0.
    RawMemory::u32(file + 0xA0, 3);
    RawMemory::u32(file + 0xA4, 1);
    RawMemory::u32(file + 0xA8, 7);
    RawMemory::u32(file + 0xAC, 0);
    attach(3, file, 2);

    // Both goods accessors resolve to holder 3, whose reported count is 2 here and not 1; the
    // count does not stand in the way of a lookup.
    EXPECT_EQ(pg::row_equip_param_goods(repository, 7, "test")->get<std::uint64_t>(8), 7007u);
    EXPECT_EQ(pg::row_equip_param_goods_b(repository, 3, "test")->get<std::uint64_t>(8), 3003u);
    EXPECT_FALSE(pg::row_equip_param_goods(repository, 5, "test").has_value());
}

TEST_F(HandLaidParams, NarrowDescriptorsFrom0x40WhenBothLowFlagBitsAreSet) {
    // One row: id 42 at 0x40 with data at 0x50; size 0x58, index at 0x60.
    const std::uintptr_t block = mem.block(16 + 0x60 + 8);
    const std::uintptr_t file = block + 16;
    RawMemory::u32(block, 0x58);
    RawMemory::u16(file + 0x0A, 1);
    // With both low bits set and bit 2 clear, the descriptors move to 0x40 but stay 12 bytes wide,
    // ending at 0x4C before the data at 0x50.
    RawMemory::u8(file + 0x2D, 0x03);
    RawMemory::u32(file + 0x40, 42);
    RawMemory::u32(file + 0x44, 0x50);
    RawMemory::u32(file + 0x50, 0xC0FFEE);
    RawMemory::u32(file + 0x60, 42);
    RawMemory::u32(file + 0x64, 0);
    attach(6, file, 1);

    EXPECT_EQ(pg::row_npc_param(repository, 42, "test")->get<std::uint32_t>(0), 0xC0FFEEu);
    // With a single entry, the ids just below and just above it try both ends of the search.
    EXPECT_FALSE(pg::row_npc_param(repository, 41, "test").has_value());
    EXPECT_FALSE(pg::row_npc_param(repository, 43, "test").has_value());
}

// The same lookups against the simulated repository, in each descriptor layout.
class SimParams : public ::testing::TestWithParam<sim::DescriptorLayout> {
protected:
    void SetUp() override { host.install(); }
    // Builds a row whose contents follow from its id, so a test can tell from the data alone
    // whether it was given the right row.
    static sim::ParamRow goods(std::uint32_t id) {
        sim::GoodsRow g;
        g.location_id = 500000 + id;
        g.icon_id = static_cast<std::uint16_t>(id & 0xFFFF);
        return g.row(id);
    }
    // Loads the ids in the order given, in the layout of the current test parameter. The last
    // argument is the count the holder reports, not the number of rows.
    void load_goods(std::vector<std::uint32_t> ids) {
        std::vector<sim::ParamRow> rows;
        for (std::uint32_t id : ids) rows.push_back(goods(id));
        repo.load(sim::holder::EquipParamGoods, sim::goods_table(std::move(rows), GetParam()), 4);
    }

    // Declared before repo, which is built on it.
    sim::SimHost host{no_image()};
    sim::ParamRepository repo{host};
};

TEST_P(SimParams, EveryRowIsFoundAndIdsBetweenAreNot) {
    // Out of order on purpose, and with both ends of the 32-bit range among them.
    const std::vector<std::uint32_t> ids{3780005, 100, 3780001, 7, 0xFFFFFFFF, 0, 3780002};
    load_goods(ids);
    for (std::uint32_t id : ids) {
        SCOPED_TRACE(id);
        const auto row = pg::row_equip_param_goods(repo.instance(), id, "add-item goods decode");
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->address, repo.row(sim::holder::EquipParamGoods, id));
        // For id 0xFFFFFFFF the sum wraps to 499999 in 32 bits, both here and in goods(), so the
        // two still agree.
        EXPECT_EQ(row->get<std::uint64_t>(84), 500000u + id);
    }
    // Chosen to sit right beside ids that exist: 3780003 follows the run 3780001 to 3780002, and
    // 0xFFFFFFFE is one below the highest.
    for (std::uint32_t id : {1u, 8u, 101u, 3780000u, 3780003u, 3780006u, 0xFFFFFFFEu}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(pg::row_equip_param_goods(repo.instance(), id, "add-item goods decode").has_value());
    }
}

TEST_P(SimParams, OneRowAndEmptyTables) {
    load_goods({8853});
    EXPECT_TRUE(pg::row_equip_param_goods(repo.instance(), 8853, "t").has_value());
    EXPECT_FALSE(pg::row_equip_param_goods(repo.instance(), 8852, "t").has_value());
    EXPECT_FALSE(pg::row_equip_param_goods(repo.instance(), 8854, "t").has_value());
    // An empty table is still a resident one: row lookups miss, but the index is returned with a
    // count of 0 instead of being absent.
    load_goods({});
    EXPECT_FALSE(pg::row_equip_param_goods(repo.instance(), 8853, "t").has_value());
    const auto index = pg::row_id_index(pg::ParamTableName::EquipParamGoods, repo.instance(), "t");
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->count, 0u);
}

// Loads rows out of order and walks the index, checking each entry against the file: the
// descriptor it names must carry the same id, and the row's first field must be three times that
// id.
TEST_P(SimParams, TheIndexWalksEveryRowInIdOrder) {
    std::vector<sim::ParamRow> rows;
    for (std::uint32_t id : {40u, 10u, 30u, 20u}) {
        sim::ShopLineupRow s;
        s.equip_id = static_cast<std::int32_t>(id * 3);
        rows.push_back(s.row(id));
    }
    repo.load(sim::holder::ShopLineupParam, sim::shop_lineup_table(std::move(rows), GetParam()));
    const auto index = pg::row_index_shop_lineup_param(repo.instance(), "t");
    ASSERT_TRUE(index.has_value());
    std::vector<std::uint32_t> walked;
    for (std::uint32_t k = 0; k < index->count; ++k) {
        const auto e = index->entry(k);
        walked.push_back(e.row_id);
        EXPECT_EQ(index->file.row_id_at(e.row_index), e.row_id);
        EXPECT_EQ(index->file.row_at(e.row_index)->get<std::int32_t>(0), static_cast<std::int32_t>(e.row_id * 3));
    }
    EXPECT_THAT(walked, ElementsAre(10, 20, 30, 40));
    // Four rows are numbered 0 to 3, so 4 is the first number that must be refused.
    EXPECT_FALSE(index->file.row_at(4).has_value());

    const auto table = pg::table_shop_lineup_param(repo.instance(), "t");
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->file()->address, repo.file(sim::holder::ShopLineupParam));
    EXPECT_EQ(table->file()->row_count(), 4);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SimParams,
                         ::testing::Values(sim::DescriptorLayout::Wide24At40, sim::DescriptorLayout::Narrow12At40,
                                           sim::DescriptorLayout::Narrow12At30),
                         [](const ::testing::TestParamInfo<sim::DescriptorLayout>& layout) -> std::string {
                             // The returned text becomes part of the test's name, where GoogleTest
                             // accepts only letters, digits and underscores.
                             switch (layout.param) {
                                 case sim::DescriptorLayout::Wide24At40: return "Wide24At40";
                                 case sim::DescriptorLayout::Narrow12At40: return "Narrow12At40";
                                 case sim::DescriptorLayout::Narrow12At30: return "Narrow12At30";
                             }
                             return "Unknown";
                         });

// Used with TEST_F, so there is no test parameter: GetParam(), and with it load_goods(), must not
// be called here. Tables are built in the default layout instead.
class SimParamResidency : public SimParams {};

// Follows a table through three states: never loaded, loaded and dropped, loaded again. The first
// two give an empty result and a warning that names the caller's purpose, the table and its
// holder.
TEST_F(SimParamResidency, ATableThatIsNotResidentDefersWithOneWarnLinePerCall) {
    ks_base::log::Capture capture;
    EXPECT_FALSE(pg::row_equip_param_goods(repo.instance(), 1, "add-item goods decode").has_value());
    EXPECT_THAT(capture.messages(ks_base::log::Level::Warn),
                ElementsAre("param-guard: add-item goods decode deferred: EquipParamGoods holder 3 has no res-cap 0 "
                            "(reported count 0)"));
    EXPECT_EQ(capture.lines().at(0).target, "kestrune_tessary::param_guard");

    repo.load(sim::holder::ShopLineupParam, sim::shop_lineup_table({sim::ShopLineupRow{}.row(1)}), 5);
    // Dropping removes the resource but leaves the reported count at 5, so the message tells a
    // table that has gone from one that never came, which reports 0.
    repo.drop(sim::holder::ShopLineupParam);
    capture.clear();
    EXPECT_FALSE(pg::table_shop_lineup_param(repo.instance(), "shop stock").has_value());
    EXPECT_FALSE(pg::row_index_shop_lineup_param(repo.instance(), "shop stock").has_value());
    EXPECT_THAT(capture.messages(ks_base::log::Level::Warn),
                ElementsAre("param-guard: shop stock deferred: ShopLineupParam holder 27 has no res-cap 0 "
                            "(reported count 5)",
                            "param-guard: shop stock deferred: ShopLineupParam holder 27 has no res-cap 0 "
                            "(reported count 5)"));

    repo.load(sim::holder::ShopLineupParam, sim::shop_lineup_table({sim::ShopLineupRow{}.row(1)}), 5);
    capture.clear();
    // Once the table is resident, an id that does not exist is an ordinary miss and logs nothing.
    EXPECT_TRUE(pg::row_shop_lineup_param_b(repo.instance(), 1, "shop stock").has_value());
    EXPECT_FALSE(pg::row_shop_lineup_param(repo.instance(), 2, "shop stock").has_value());
    EXPECT_TRUE(capture.messages().empty());
}

// The holder index is the table's place in the repository, and the indices have gaps, so they
// cannot be derived from the order of the names. A wrong one would read another table's rows.
TEST(ParamTables, NamesAndHolderIndices) {
    using T = pg::ParamTableName;
    const std::pair<T, std::uint32_t> expected[] = {
        {T::EquipParamWeapon, 0},       {T::EquipParamProtector, 1}, {T::EquipParamAccessory, 2},
        {T::EquipParamGoods, 3},        {T::ReinforceParamWeapon, 4}, {T::NpcParam, 6},
        {T::Magic, 14},                 {T::SpEffectParam, 15},      {T::ItemLotParam_enemy, 20},
        {T::ItemLotParam_map, 21},      {T::EquipMtrlSetParam, 24},  {T::ShopLineupParam, 27},
        {T::GameAreaParam, 29},         {T::BonfireWarpParam, 43},   {T::GameSystemCommonParam, 141},
        {T::EquipParamGem, 154},
    };
    for (auto [table, holder] : expected) EXPECT_EQ(pg::holder_index(table), holder) << pg::table_name(table);
    EXPECT_EQ(pg::table_name(T::ItemLotParam_enemy), "ItemLotParam_enemy");
}

class GraceScans : public SimParams {
protected:
    // Each tuple is row id, flag and entity, in that order.
    void load_graces(std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> graces) {
        std::vector<sim::ParamRow> rows;
        for (auto [id, flag, entity] : graces) rows.push_back(sim::BonfireWarpRow{flag, entity}.row(id));
        repo.load(sim::holder::BonfireWarpParam, sim::bonfire_warp_table(std::move(rows)));
    }
};

// A target matches an entity equal to it or exactly 1000 above it: 1042360950 + 1000 = 1042361950.
// The offset works in one direction only, so 1042362950, which is 1000 above the entity, does not
// match.
TEST_F(GraceScans, WarpTargetMatchesTheEntityOrTheEntityAThousandAbove) {
    load_graces({{300, 71000, 1042361950}, {100, 71001, 0xFFFFFC18}, {200, 71002, 0xFFFFFFFF}, {400, 71003, 0}});
    struct Case {
        std::uint32_t target;
        bool expected;
    };
    const Case cases[] = {
        {1042361950, true}, {1042360950, true}, {1042361951, false}, {1042362950, false},
        {0xFFFFFC18, true},  // itself; target + 1000 would not fit
        {0xFFFFFC17, true},  // + 1000 is 0xFFFFFFFF
        {0xFFFFFC19, false}, {0xFFFFFFFF, true}, {0xFFFFFC20, false},
        {0, true},            // entity 0 itself
    };
    for (const Case& c : cases) EXPECT_EQ(pg::warp_target_check(c.target), c.expected) << c.target;
}

TEST_F(GraceScans, AWrappedSumNeverMatches) {
    load_graces({{1, 71000, 0}, {2, 71001, 999}});
    // 0xFFFFFC18 + 1000 and 0xFFFFFFFF + 1000 would wrap to 0 and 999.
    EXPECT_FALSE(pg::warp_target_check(0xFFFFFC18));
    EXPECT_FALSE(pg::warp_target_check(0xFFFFFFFF));
}

// Three rows share flag 71190. Row 900 was given first, but row 120 has the smallest id, so its
// entity, 2, is the answer; the order of loading does not matter.
TEST_F(GraceScans, GraceFlagLookupTakesTheSmallestRowId) {
    load_graces({{900, 71190, 1}, {120, 71190, 2}, {500, 71190, 3}, {50, 76100, 4}});
    EXPECT_EQ(pg::grace_flag_lookup(71190), std::optional<std::uint32_t>(2));
    EXPECT_EQ(pg::grace_flag_lookup(76100), std::optional<std::uint32_t>(4));
    EXPECT_EQ(pg::grace_flag_lookup(76101), std::nullopt);
}

TEST_F(GraceScans, ScansWithoutTheTableOrTheRepository) {
    // A resident table without rows. Zero must not match by default, either as a target or as a
    // flag.
    load_graces({});
    EXPECT_FALSE(pg::warp_target_check(0));
    EXPECT_EQ(pg::grace_flag_lookup(0), std::nullopt);

    // From here on the table is not resident: each scan reports nothing found and logs one warning
    // under its own purpose.
    repo.drop(sim::holder::BonfireWarpParam);
    ks_base::log::Capture capture;
    EXPECT_FALSE(pg::warp_target_check(1000));
    EXPECT_EQ(pg::grace_flag_lookup(71000), std::nullopt);
    EXPECT_THAT(capture.messages(),
                ElementsAre("param-guard: warp target check deferred: BonfireWarpParam holder 43 has no res-cap 0 "
                            "(reported count 1)",
                            "param-guard: warp grace-flag lookup deferred: BonfireWarpParam holder 43 has no res-cap "
                            "0 (reported count 1)"));

    capture.clear();
    // Without the repository itself the scans also find nothing, but they stay silent, unlike the
    // case of a missing table.
    host.remove_singleton("SoloParamRepository");
    EXPECT_FALSE(pg::warp_target_check(1000));
    EXPECT_EQ(pg::grace_flag_lookup(71000), std::nullopt);
    EXPECT_TRUE(capture.messages().empty());
}

}  // namespace param_guard_test
