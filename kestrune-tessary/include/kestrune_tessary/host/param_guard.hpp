#pragma once
// The one way to the host's parameter tables. A table is reached through its holder in
// `SoloParamRepository`; while the host has not loaded it (or has dropped it during a world load)
// the holder has no resource record, every lookup yields nothing with one warn line naming the
// caller's context, and the caller tries again on a later frame. References handed out point
// into host memory and are good for the current frame only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/host/memory.hpp"

namespace kestrune_tessary::param_guard {

enum class ParamTableName : std::uint8_t {
    EquipParamWeapon,
    EquipParamProtector,
    EquipParamAccessory,
    EquipParamGoods,
    ReinforceParamWeapon,
    NpcParam,
    Magic,
    SpEffectParam,
    ItemLotParam_enemy,
    ItemLotParam_map,
    EquipMtrlSetParam,
    ShopLineupParam,
    GameAreaParam,
    BonfireWarpParam,
    GameSystemCommonParam,
    EquipParamGem,
};

// The host's name of the table and the index of its holder in the repository.
std::string_view table_name(ParamTableName table);
std::uint32_t holder_index(ParamTableName table);

// One row's bytes in host memory.
struct RowRef {
    std::uintptr_t address = 0;
    template <class T>
    T get(std::size_t offset) const {
        return platform::host::memory::read<T>(address + offset);
    }
    template <class T>
    void set(std::size_t offset, T value) const {
        platform::host::memory::write<T>(address + offset, value);
    }
};

// A parameter file: row count, row descriptors and the data they point to.
struct ParamFile {
    std::uintptr_t address = 0;
    std::uint16_t row_count() const;
    // The descriptor at `index` (file order): its row id and its row's bytes; nothing when the
    // index is not below the row count.
    std::optional<std::uint32_t> row_id_at(std::uint32_t index) const;
    std::optional<RowRef> row_at(std::uint32_t index) const;
};

// A table as a whole: its resource record 0, through which the parameter file is reached.
struct TableRef {
    std::uintptr_t resource = 0;
    // The parameter file two pointer steps inside the resource record.
    std::optional<ParamFile> file() const;
};

// The host's index of a file's rows by id: (row id, row index) pairs sorted by id, kept right
// after the file.
struct RowIdIndex {
    ParamFile file;
    std::uintptr_t entries = 0;
    std::uint32_t count = 0;
    struct Entry {
        std::uint32_t row_id;
        std::uint32_t row_index;
    };
    Entry entry(std::uint32_t k) const;
};

// The three shapes, for any table.
std::optional<RowRef> row_by_id(ParamTableName table, std::uintptr_t repository, std::uint32_t row_id,
                                std::string_view context);
std::optional<TableRef> whole_table(ParamTableName table, std::uintptr_t repository, std::string_view context);
std::optional<RowIdIndex> row_id_index(ParamTableName table, std::uintptr_t repository, std::string_view context);

// Row by id.
#define KS_PARAM_ROW(fn, table)                                                                   \
    inline std::optional<RowRef> fn(std::uintptr_t repository, std::uint32_t row_id,                \
                                    std::string_view context) {                                     \
        return row_by_id(ParamTableName::table, repository, row_id, context);                       \
    }
KS_PARAM_ROW(row_equip_param_weapon, EquipParamWeapon)
KS_PARAM_ROW(row_equip_param_protector, EquipParamProtector)
KS_PARAM_ROW(row_equip_param_accessory, EquipParamAccessory)
KS_PARAM_ROW(row_equip_param_goods, EquipParamGoods)
KS_PARAM_ROW(row_equip_param_goods_b, EquipParamGoods)
KS_PARAM_ROW(row_reinforce_param_weapon, ReinforceParamWeapon)
KS_PARAM_ROW(row_npc_param, NpcParam)
KS_PARAM_ROW(row_sp_effect_param, SpEffectParam)
KS_PARAM_ROW(row_sp_effect_param_b, SpEffectParam)
KS_PARAM_ROW(row_item_lot_param_enemy, ItemLotParam_enemy)
KS_PARAM_ROW(row_item_lot_param_enemy_b, ItemLotParam_enemy)
KS_PARAM_ROW(row_item_lot_param_map, ItemLotParam_map)
KS_PARAM_ROW(row_shop_lineup_param, ShopLineupParam)
KS_PARAM_ROW(row_shop_lineup_param_b, ShopLineupParam)
KS_PARAM_ROW(row_game_area_param, GameAreaParam)
KS_PARAM_ROW(row_game_system_common_param, GameSystemCommonParam)
#undef KS_PARAM_ROW

// Whole table.
#define KS_PARAM_TABLE(fn, table)                                                                 \
    inline std::optional<TableRef> fn(std::uintptr_t repository, std::string_view context) {        \
        return whole_table(ParamTableName::table, repository, context);                              \
    }
KS_PARAM_TABLE(table_shop_lineup_param, ShopLineupParam)
KS_PARAM_TABLE(table_equip_param_weapon, EquipParamWeapon)
KS_PARAM_TABLE(table_equip_param_accessory, EquipParamAccessory)
KS_PARAM_TABLE(table_equip_param_protector, EquipParamProtector)
#undef KS_PARAM_TABLE

// Row-id index.
#define KS_PARAM_INDEX(fn, table)                                                                 \
    inline std::optional<RowIdIndex> fn(std::uintptr_t repository, std::string_view context) {      \
        return row_id_index(ParamTableName::table, repository, context);                             \
    }
KS_PARAM_INDEX(row_index_shop_lineup_param, ShopLineupParam)
KS_PARAM_INDEX(row_index_equip_param_gem, EquipParamGem)
KS_PARAM_INDEX(row_index_game_area_param, GameAreaParam)
KS_PARAM_INDEX(row_index_equip_param_accessory, EquipParamAccessory)
KS_PARAM_INDEX(row_index_equip_param_protector, EquipParamProtector)
KS_PARAM_INDEX(row_index_magic, Magic)
KS_PARAM_INDEX(row_index_npc_param, NpcParam)
KS_PARAM_INDEX(row_index_equip_param_goods, EquipParamGoods)
KS_PARAM_INDEX(row_index_equip_param_weapon, EquipParamWeapon)
KS_PARAM_INDEX(row_index_equip_mtrl_set_param, EquipMtrlSetParam)
#undef KS_PARAM_INDEX

// Whether some grace's entity id in `BonfireWarpParam` is `target`, or `target` + 1000 when that
// fits in 32 bits.
bool warp_target_check(std::uint32_t target);

// The entity id of the first grace, in row-id order, whose event flag is `flag`.
std::optional<std::uint32_t> grace_flag_lookup(std::uint32_t flag);

// Whether an `EquipParamGoods` row id is one of the synthetic check goods (rows from 3780001 up,
// each standing for one location check).
bool is_synthetic_check_goods(std::uint32_t row_id);

// Every synthetic check goods row of `EquipParamGoods`, ascending; empty while the repository or
// the table is not there.
std::vector<std::uint32_t> synthetic_goods_scan();

}  // namespace kestrune_tessary::param_guard
