#pragma once
// The simulated `SoloParamRepository` and its parameter files.
//
// Repository: 72-byte holder records from 0x80, one per table at its holder index; a holder
// keeps its resource count (u32 at 0x00) and resource record 0 (pointer at 0x08, null while the
// table is not resident). The parameter file is two pointer steps on: resource record 0 -> 0x80
// -> 0x80.
// Parameter file: its byte size 16 bytes before it (u32), the row count at 0x0A (u16), format
// flags at 0x2D, row descriptors from 0x40 (24 bytes: id u32, data offset u64) or 12 bytes (id
// u32, data offset u32) from 0x40 or 0x30, then the rows' data; after the file, at its size
// rounded up to 16, the row-id index: (row id u32, descriptor index u32) sorted by id.

#include <array>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/sim/sim_host.hpp"

namespace platform::host::sim {

// Holder indices of the host's tables.
namespace holder {
inline constexpr std::uint32_t EquipParamWeapon = 0;
inline constexpr std::uint32_t EquipParamProtector = 1;
inline constexpr std::uint32_t EquipParamAccessory = 2;
inline constexpr std::uint32_t EquipParamGoods = 3;
inline constexpr std::uint32_t ReinforceParamWeapon = 4;
inline constexpr std::uint32_t NpcParam = 6;
inline constexpr std::uint32_t Magic = 14;
inline constexpr std::uint32_t SpEffectParam = 15;
inline constexpr std::uint32_t ItemLotParam_enemy = 20;
inline constexpr std::uint32_t ItemLotParam_map = 21;
inline constexpr std::uint32_t EquipMtrlSetParam = 24;
inline constexpr std::uint32_t ShopLineupParam = 27;
inline constexpr std::uint32_t GameAreaParam = 29;
inline constexpr std::uint32_t BonfireWarpParam = 43;
inline constexpr std::uint32_t GameSystemCommonParam = 141;
inline constexpr std::uint32_t EquipParamGem = 154;
}  // namespace holder

enum class DescriptorLayout : std::uint8_t {
    Wide24At40,    // 64-bit descriptors (format flags 0x07)
    Narrow12At40,  // 32-bit descriptors, both low flag bits set (0x03)
    Narrow12At30,  // 32-bit descriptors, low flag bits not both set (0x01)
};

struct ParamRow {
    std::uint32_t id = 0;
    std::vector<std::uint8_t> bytes;
};

struct ParamTable {
    std::string type_name;
    std::uint32_t row_size = 0;
    DescriptorLayout layout = DescriptorLayout::Wide24At40;
    std::vector<ParamRow> rows;  // in file order; the row-id index sorts them
};

// Builds a row of `size` bytes field by field at the offsets the host uses.
class RowBytes {
public:
    explicit RowBytes(std::size_t size) : bytes_(size, 0) {}
    template <class T>
    RowBytes& put(std::size_t offset, T value) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (offset + sizeof value > bytes_.size()) throw std::out_of_range("field outside the row");
        std::memcpy(bytes_.data() + offset, &value, sizeof value);
        return *this;
    }
    ParamRow row(std::uint32_t id) const { return ParamRow{id, bytes_}; }

private:
    std::vector<std::uint8_t> bytes_;
};

// The rows the client reads, with the host's field offsets.
struct GoodsRow {
    static constexpr std::uint32_t kSize = 0xB0;
    std::uint32_t word16 = 0;       // byte 16
    std::uint32_t word20 = 1;       // byte 20
    std::uint32_t ref_id = 0;       // byte 0x20 (999999 = none)
    std::int32_t sell_value = 0;    // byte 0x24
    std::int32_t sort_id = 0;       // byte 0x28
    std::uint16_t icon_id = 0;      // byte 48
    std::int16_t field_3a = 0;      // byte 0x3A
    std::uint8_t goods_type = 0;    // byte 0x3E (10 = tear)
    std::int16_t field_70 = 0;      // byte 0x70
    std::uint8_t sort_group_id = 0; // byte 0x7A
    std::uint8_t byte74 = 0;        // byte 74 (bit 5 read by the inventory scan)
    std::uint8_t byte111 = 0;       // byte 111
    std::uint64_t location_id = 0;  // byte 84 (placeholder goods of location checks)
    ParamRow row(std::uint32_t id) const;
};

struct ItemLotRow {
    static constexpr std::uint32_t kSize = 0x98;
    std::array<std::int32_t, 8> item_ids{};    // byte 4 * (N - 1)
    std::array<std::int32_t, 8> categories{};  // byte 32 + 4 * (N - 1); 1 = goods
    std::int32_t get_item_flag_id = 0;         // byte 128
    ParamRow row(std::uint32_t id) const;
};

struct ShopLineupRow {
    static constexpr std::uint32_t kSize = 0x30;
    std::int32_t equip_id = 0;                 // byte 0
    std::int32_t value = 0;                    // byte 4, the price
    std::uint32_t event_flag_for_stock = 0;    // byte 12
    std::uint32_t event_flag_for_release = 0;  // byte 16
    std::int16_t sell_quantity = -1;           // byte 20 (-1: no limit)
    std::uint8_t equip_type = 0;               // byte 23
    std::int32_t icon_id = 0;                  // byte 24
    std::int32_t name_msg_id = -1;           // byte 40
    ParamRow row(std::uint32_t id) const;
};

struct BonfireWarpRow {
    static constexpr std::uint32_t kSize = 0x60;
    std::uint32_t event_flag = 0;  // byte 4
    std::uint32_t entity_id = 0;   // byte 8
    ParamRow row(std::uint32_t id) const;
};

// An enemy's rune reward.
struct NpcRow {
    static constexpr std::uint32_t kSize = 0x60;
    std::uint32_t rune_reward = 0;  // byte 44
    ParamRow row(std::uint32_t id) const;
};

// A boss area's two rune rewards.
struct GameAreaRow {
    static constexpr std::uint32_t kSize = 0x20;
    std::uint32_t boss_reward = 0;         // byte 4
    std::uint32_t second_boss_reward = 0;  // byte 8
    ParamRow row(std::uint32_t id) const;
};

ParamTable npc_table(std::vector<ParamRow> rows, DescriptorLayout layout = DescriptorLayout::Wide24At40);
ParamTable game_area_table(std::vector<ParamRow> rows, DescriptorLayout layout = DescriptorLayout::Wide24At40);

ParamTable goods_table(std::vector<ParamRow> rows, DescriptorLayout layout = DescriptorLayout::Wide24At40);
ParamTable item_lot_table(std::vector<ParamRow> rows, DescriptorLayout layout = DescriptorLayout::Wide24At40);
ParamTable shop_lineup_table(std::vector<ParamRow> rows, DescriptorLayout layout = DescriptorLayout::Wide24At40);
ParamTable bonfire_warp_table(std::vector<ParamRow> rows, DescriptorLayout layout = DescriptorLayout::Wide24At40);

class ParamRepository {
public:
    static constexpr std::uint32_t kHolders = 192;

    // Builds an empty repository (no table resident) and registers it as "SoloParamRepository".
    explicit ParamRepository(SimHost& host);
    ~ParamRepository();
    ParamRepository(const ParamRepository&) = delete;
    ParamRepository& operator=(const ParamRepository&) = delete;

    std::uintptr_t instance() const { return instance_; }

    // Makes the table resident at `holder` (replacing what was there).
    void load(std::uint32_t holder, const ParamTable& table, std::uint32_t resource_count = 1);
    // Drops the table as the host does while a world loads: resource record 0 becomes null and
    // the file's memory is freed.
    void drop(std::uint32_t holder);
    bool resident(std::uint32_t holder) const;
    void set_resource_count(std::uint32_t holder, std::uint32_t count);
    // The host reads the table again from its files, as it may some time after a world load:
    // the rows as they were last loaded, every edit gone. Nothing when the holder never had one.
    void reload(std::uint32_t holder);
    // The host keeps this row as its file has it: whatever is written into it is put back at the
    // end of every frame (as when the game applies that row again from its own copy).
    void ignore_writes(std::uint32_t holder, std::uint32_t id);

    // The sim's own bookkeeping, independent of the descriptors and the index.
    std::uintptr_t file(std::uint32_t holder) const;
    std::uintptr_t row(std::uint32_t holder, std::uint32_t id) const;

private:
    struct Loaded {
        std::vector<std::uintptr_t> blocks;
        std::uintptr_t file = 0;
        std::map<std::uint32_t, std::uintptr_t> rows;
    };

    SimHost& host_;
    std::uintptr_t instance_ = 0;
    std::map<std::uint32_t, Loaded> loaded_;
    std::map<std::uint32_t, std::pair<ParamTable, std::uint32_t>> files_;  // what each holder last loaded
    std::vector<std::pair<std::uint32_t, std::uint32_t>> kept_rows_;         // (holder, row id)
    std::optional<std::size_t> keep_work_;
    void put_kept_rows_back();
};

}  // namespace platform::host::sim
