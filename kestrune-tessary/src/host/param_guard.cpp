/*
 * Finds rows in the host's resident parameter tables and answers a few questions about warp
 * targets and goods rows. A lookup goes from the repository to a table's holder, to its resource,
 * to the file in memory, and then through a sorted row-id index to the row's data. A step that
 * cannot be resolved gives an empty optional, or false or an empty list in the functions at the
 * end. The returned references are bare addresses into host memory, with no ownership or lifetime
 * of their own.
 */
#include "kestrune_tessary/host/param_guard.hpp"

#include <algorithm>
#include <array>

#include "platform/host/host.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::param_guard {

namespace {

namespace mem = platform::host::memory;

constexpr std::string_view kTarget = "kestrune_tessary::param_guard";

struct TableInfo {
    std::string_view name;
    std::uint32_t holder;
};

// Order is significant: info() uses the ParamTableName value as the position here, so this list
// and the enum must change together. The number is the table's holder slot in the repository,
// which has gaps.
constexpr std::array<TableInfo, 16> kTables{{
    {"EquipParamWeapon", 0},
    {"EquipParamProtector", 1},
    {"EquipParamAccessory", 2},
    {"EquipParamGoods", 3},
    {"ReinforceParamWeapon", 4},
    {"NpcParam", 6},
    {"Magic", 14},
    {"SpEffectParam", 15},
    {"ItemLotParam_enemy", 20},
    {"ItemLotParam_map", 21},
    {"EquipMtrlSetParam", 24},
    {"ShopLineupParam", 27},
    {"GameAreaParam", 29},
    {"BonfireWarpParam", 43},
    {"GameSystemCommonParam", 141},
    {"EquipParamGem", 154},
}};

const TableInfo& info(ParamTableName table) { return kTables[static_cast<std::size_t>(table)]; }

// Resource record 0 of the table's holder, or nothing (with the deferred line) while the table
// is not resident.
std::optional<TableRef> resident(ParamTableName table, std::uintptr_t repository, std::string_view context) {
    if (!mem::plausible_pointer(repository)) return std::nullopt;
    const std::uint32_t index = holder_index(table);
    // Holders start at 0x80 and are 0x48 bytes apart, so holder 3 lies at repository + 0x158.
    const std::uintptr_t holder = repository + 0x80 + std::uintptr_t{index} * 0x48;
    const std::uintptr_t resource = mem::read_pointer(holder + 0x08);
    if (resource == 0) {
        ks_base::log::warn(kTarget, "param-guard: {} deferred: {} holder {} has no res-cap 0 (reported count {})",
                          context, table_name(table), index, mem::read<std::uint32_t>(holder));
        return std::nullopt;
    }
    if (!mem::plausible_pointer(resource)) return std::nullopt;
    return TableRef{resource};
}

std::optional<RowIdIndex> index_of(const TableRef& table) {
    const auto file = table.file();
    if (!file) return std::nullopt;
    const std::uint32_t size = mem::read<std::uint32_t>(file->address - 0x10);
    // The index follows the file at the next multiple of 16, and the file's size is stored 0x10
    // bytes before it. A size of 100 puts the index at +112, and a size of 112 leaves it at +112.
    const std::uintptr_t entries = file->address + ((std::uintptr_t{size} + 15) & ~std::uintptr_t{15});
    return RowIdIndex{*file, entries, file->row_count()};
}

// The row index of `row_id` by binary search over the row-id index.
std::optional<std::uint32_t> find_row_index(const RowIdIndex& index, std::uint32_t row_id) {
    if (index.count == 0) return std::nullopt;
    std::uint32_t base = 0;
    std::uint32_t size = index.count;
    // Needs ascending ids. A wanted id that exists stays within [base, base + size). Searching 10,
    // 20, 30, 40 for 30: mid 2 holds 30 and becomes the base, then mid 3 holds 40 and is passed
    // over, leaving base 2.
    while (size > 1) {
        const std::uint32_t half = size / 2;
        const std::uint32_t mid = base + half;
        if (index.entry(mid).row_id <= row_id) base = mid;
        size -= half;
    }
    const auto e = index.entry(base);
    // The loop always ends on some entry, so an id that is missing, or below the first one, is
    // caught here.
    if (e.row_id != row_id) return std::nullopt;
    return e.row_index;
}

std::uintptr_t repository_instance() {
    auto found = platform::host::current().find_singleton("SoloParamRepository");
    if (!found || !mem::plausible_pointer(*found)) return 0;
    return *found;
}

// Calls `f(row)` for every `BonfireWarpParam` row in row-id order until it returns true.
template <class F>
bool for_each_grace(std::string_view context, F&& f) {
    const std::uintptr_t repository = repository_instance();
    if (repository == 0) return false;
    const auto index = row_id_index(ParamTableName::BonfireWarpParam, repository, context);
    if (!index) return false;
    for (std::uint32_t k = 0; k < index->count; ++k) {
        const auto row = index->file.row_at(index->entry(k).row_index);
        // A row whose index lies outside the file is skipped rather than ending the walk.
        if (row && f(*row)) return true;
    }
    return false;
}

}  // namespace

std::string_view table_name(ParamTableName table) { return info(table).name; }
std::uint32_t holder_index(ParamTableName table) { return info(table).holder; }

std::uint16_t ParamFile::row_count() const { return mem::read<std::uint16_t>(address + 0x0A); }

namespace {
// Where row descriptors begin, how far apart they are, and whether the data offset is 64-bit at +8
// (wide) or 32-bit at +4.
struct DescriptorLayout {
    std::uintptr_t first;
    std::uintptr_t stride;
    bool wide;
};
DescriptorLayout descriptor_layout(std::uintptr_t file) {
    const auto flags = mem::read<std::uint8_t>(file + 0x2D);
    // Bit 0x04 is tested first and decides alone: 0x07 is wide, 0x03 is narrow starting at 0x40,
    // and 0x01 is narrow starting at 0x30.
    if ((flags & 0x04) != 0) return {0x40, 24, true};
    if ((flags & 0x03) == 0x03) return {0x40, 12, false};
    return {0x30, 12, false};
}
}  // namespace

std::optional<std::uint32_t> ParamFile::row_id_at(std::uint32_t index) const {
    if (index >= row_count()) return std::nullopt;
    const auto d = descriptor_layout(address);
    return mem::read<std::uint32_t>(address + d.first + std::uintptr_t{index} * d.stride);
}

std::optional<RowRef> ParamFile::row_at(std::uint32_t index) const {
    if (index >= row_count()) return std::nullopt;
    const auto d = descriptor_layout(address);
    const std::uintptr_t descriptor = address + d.first + std::uintptr_t{index} * d.stride;
    // The offset counts from the start of the file, not from the descriptor. For row 2 of a wide
    // file the descriptor is at 0x40 + 2 * 24 = 0x70 and its offset at 0x78.
    const std::uint64_t offset = d.wide ? mem::read<std::uint64_t>(descriptor + 8)
                                        : mem::read<std::uint32_t>(descriptor + 4);
    return RowRef{address + offset};
}

std::optional<ParamFile> TableRef::file() const {
    const std::uintptr_t step = mem::follow(resource + 0x80);
    if (step == 0) return std::nullopt;
    const std::uintptr_t file = mem::follow(step + 0x80);
    if (file == 0) return std::nullopt;
    return ParamFile{file};
}

// Entries are 8 bytes, the row id followed by the row's position in the file. `k` is not checked
// here, so callers must keep it below count.
RowIdIndex::Entry RowIdIndex::entry(std::uint32_t k) const {
    const std::uintptr_t at = entries + std::uintptr_t{k} * 8;
    return Entry{mem::read<std::uint32_t>(at), mem::read<std::uint32_t>(at + 4)};
}

std::optional<RowRef> row_by_id(ParamTableName table, std::uintptr_t repository, std::uint32_t row_id,
                                std::string_view context) {
    const auto ref = resident(table, repository, context);
    if (!ref) return std::nullopt;
    const auto index = index_of(*ref);
    if (!index) return std::nullopt;
    const auto row_index = find_row_index(*index, row_id);
    if (!row_index) return std::nullopt;
    // The index gives the row's position in the file, which can differ from its place in the
    // sorted index, so the position found by the search must not be passed on in its stead.
    return index->file.row_at(*row_index);
}

std::optional<TableRef> whole_table(ParamTableName table, std::uintptr_t repository, std::string_view context) {
    return resident(table, repository, context);
}

std::optional<RowIdIndex> row_id_index(ParamTableName table, std::uintptr_t repository, std::string_view context) {
    const auto ref = resident(table, repository, context);
    if (!ref) return std::nullopt;
    return index_of(*ref);
}

bool warp_target_check(std::uint32_t target) {
    // Adding 1000 to 0xFFFFFC18 or more wraps past zero and could match an unrelated small id.
    // 0xFFFFFC17 is the last value that fits, giving 0xFFFFFFFF.
    const bool plus_fits = target < 0xFFFFFC18u;
    return for_each_grace("warp target check", [&](const RowRef& row) {
        const auto entity = row.get<std::uint32_t>(8);
        // A target of 5000 is accepted if some row holds 5000 or 6000.
        return entity == target || (plus_fits && entity == target + 1000);
    });
}

// Matches the flag at +4 and returns the value at +8 of the first such row in row-id order. An
// empty result can also mean that the table was not resident.
std::optional<std::uint32_t> grace_flag_lookup(std::uint32_t flag) {
    std::optional<std::uint32_t> found;
    for_each_grace("warp grace-flag lookup", [&](const RowRef& row) {
        if (row.get<std::uint32_t>(4) != flag) return false;
        found = row.get<std::uint32_t>(8);
        return true;
    });
    return found;
}

bool is_synthetic_check_goods(std::uint32_t row_id) {
    // Setting bit 30 first lets a row pass with or without the goods category: 3780001 and
    // 0x40000000 + 3780001 both qualify, while an id with category 1, 2 or 8 ends up above
    // 0x4FFFFFFF.
    return (row_id | 0x40000000u) <= 0x4FFFFFFFu && (row_id & 0x0FFFFFFFu) >= 3780001u;
}

std::vector<std::uint32_t> synthetic_goods_scan() {
    std::vector<std::uint32_t> ids;
    const std::uintptr_t repository = repository_instance();
    if (repository == 0) return ids;
    const auto index = row_id_index(ParamTableName::EquipParamGoods, repository, "synthetic-goods scan");
    // An empty list therefore means either no such rows or a table that is not loaded yet.
    if (!index) return ids;
    for (std::uint32_t k = 0; k < index->count; ++k) {
        const std::uint32_t id = index->entry(k).row_id;
        if (is_synthetic_check_goods(id)) ids.push_back(id);
    }
    // The host keeps its index sorted; a list that is not would still name each row once.
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace kestrune_tessary::param_guard
