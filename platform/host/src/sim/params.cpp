/*
 * Packs typed rows into raw bytes, gathers them into named tables and lays each table out in
 * memory as a param file reachable from a repository singleton. load builds the file and the
 * pointer chain to it; drop clears the holder's pointer and frees the blocks. loaded_ describes
 * what is resident now, while files_ keeps a copy of the source table beyond a drop. reload and
 * the per-frame restoring of kept rows both draw on that copy.
 */
#include "platform/host/sim/params.hpp"

#include <algorithm>

#include "platform/host/memory.hpp"

namespace platform::host::sim {

namespace {

constexpr std::size_t kParamRepositorySize = 0x80 + ParamRepository::kHolders * 0x48;
constexpr std::size_t kResourceRecordSize = 0x100;

// Records of 0x48 bytes follow a 0x80-byte head, so holder 2 is at 0x110. The index must be below
// kHolders to land inside the instance.
std::uintptr_t holder_record(std::uintptr_t repository, std::uint32_t holder) {
    return repository + 0x80 + std::uintptr_t{holder} * 0x48;
}

// Rounds up to a multiple of a: 84 with a = 16 gives 96, and 96 stays 96.
std::size_t align(std::size_t v, std::size_t a) { return (v + a - 1) / a * a; }

ParamTable table_of(std::string type_name, std::uint32_t row_size, std::vector<ParamRow> rows,
                    DescriptorLayout layout) {
    return ParamTable{std::move(type_name), row_size, layout, std::move(rows)};
}

}  // namespace

ParamRow GoodsRow::row(std::uint32_t id) const {
    return RowBytes(kSize)
        .put(16, word16)
        .put(20, word20)
        .put(0x20, ref_id)
        .put(0x24, sell_value)
        .put(0x28, sort_id)
        .put(48, icon_id)
        .put(0x3A, field_3a)
        .put(0x3E, goods_type)
        .put(74, byte74)
        .put(84, location_id)
        .put(111, byte111)
        .put(0x70, field_70)
        .put(0x7A, sort_group_id)
        .row(id);
}

// Two parallel arrays of eight: slot 3 has its item id at byte 12 and its category at byte 44.
ParamRow ItemLotRow::row(std::uint32_t id) const {
    RowBytes r(kSize);
    for (std::size_t n = 0; n < 8; ++n) {
        r.put(4 * n, item_ids[n]);
        r.put(32 + 4 * n, categories[n]);
    }
    r.put(128, get_item_flag_id);
    return r.row(id);
}

ParamRow ShopLineupRow::row(std::uint32_t id) const {
    return RowBytes(kSize)
        .put(0, equip_id)
        .put(4, value)
        .put(12, event_flag_for_stock)
        .put(16, event_flag_for_release)
        .put(20, sell_quantity)
        .put(23, equip_type)
        .put(24, icon_id)
        .put(40, name_msg_id)
        .row(id);
}

ParamRow BonfireWarpRow::row(std::uint32_t id) const {
    return RowBytes(kSize).put(4, event_flag).put(8, entity_id).row(id);
}

ParamRow NpcRow::row(std::uint32_t id) const { return RowBytes(kSize).put(44, rune_reward).row(id); }

ParamRow GameAreaRow::row(std::uint32_t id) const {
    return RowBytes(kSize).put(4, boss_reward).put(8, second_boss_reward).row(id);
}

// This builder and those below pair a type name with a row size. load writes the name into the
// file and spaces the rows by the size, so both must belong to the struct that produced the rows.
ParamTable npc_table(std::vector<ParamRow> rows, DescriptorLayout layout) {
    return table_of("NPC_PARAM_ST", NpcRow::kSize, std::move(rows), layout);
}

ParamTable game_area_table(std::vector<ParamRow> rows, DescriptorLayout layout) {
    return table_of("GAME_AREA_PARAM_ST", GameAreaRow::kSize, std::move(rows), layout);
}

ParamTable goods_table(std::vector<ParamRow> rows, DescriptorLayout layout) {
    return table_of("EQUIP_PARAM_GOODS_ST", GoodsRow::kSize, std::move(rows), layout);
}
ParamTable item_lot_table(std::vector<ParamRow> rows, DescriptorLayout layout) {
    return table_of("ITEMLOT_PARAM_ST", ItemLotRow::kSize, std::move(rows), layout);
}
ParamTable shop_lineup_table(std::vector<ParamRow> rows, DescriptorLayout layout) {
    return table_of("SHOP_LINEUP_PARAM", ShopLineupRow::kSize, std::move(rows), layout);
}
ParamTable bonfire_warp_table(std::vector<ParamRow> rows, DescriptorLayout layout) {
    return table_of("BONFIRE_WARP_PARAM_ST", BonfireWarpRow::kSize, std::move(rows), layout);
}

ParamRepository::ParamRepository(SimHost& host) : host_(host) {
    instance_ = host_.arena().allocate(kParamRepositorySize);
    host_.set_singleton("SoloParamRepository", instance_);
}

// The frame work captures this object, so it goes first. The singleton is withdrawn before the
// memory behind it is released.
ParamRepository::~ParamRepository() {
    if (keep_work_) host_.remove_frame_work(*keep_work_);
    host_.remove_singleton("SoloParamRepository");
    for (auto& [holder, loaded] : loaded_) {
        for (std::uintptr_t b : loaded.blocks) host_.arena().release(b);
    }
    host_.arena().release(instance_);
}

// A bad holder throws before anything changes. Otherwise the holder's current file is dropped
// first, so row addresses taken from it are no longer valid.
void ParamRepository::load(std::uint32_t holder, const ParamTable& table, std::uint32_t resource_count) {
    if (holder >= kHolders) throw std::out_of_range("holder index");
    drop(holder);
    const std::size_t n = table.rows.size();
    const bool wide = table.layout == DescriptorLayout::Wide24At40;
    const std::size_t descriptors_at = table.layout == DescriptorLayout::Narrow12At30 ? 0x30 : 0x40;
    const std::size_t descriptor_size = wide ? 24 : 12;
    // Three rows of 32 bytes in the Narrow12At30 layout: descriptors end at 48 + 36 = 84, rows
    // start at 96 and the type name at 192. A 12-character name makes size 205, and the index
    // starts at 208.
    const std::size_t rows_at = align(descriptors_at + n * descriptor_size, 16);
    const std::size_t name_at = rows_at + n * table.row_size;
    const std::size_t size = name_at + table.type_name.size() + 1;
    const std::size_t index_at = align(size, 16);

    Loaded loaded;
    const std::uintptr_t block = host_.arena().allocate(16 + index_at + n * 8);
    // The 16 bytes in front of the file hold its size. The arena must get back the block address,
    // not the file address, which is why blocks stores the former.
    const std::uintptr_t file = block + 16;
    loaded.blocks.push_back(block);
    loaded.file = file;
    // The size leaves out the id index, which starts at this size rounded up to 16.
    memory::write<std::uint32_t>(block, static_cast<std::uint32_t>(size));

    memory::write<std::uint32_t>(file + 0x00, static_cast<std::uint32_t>(name_at));
    // The count field has 16 bits, so a table can describe at most 65535 rows.
    memory::write<std::uint16_t>(file + 0x0A, static_cast<std::uint16_t>(n));
    // For the three layouts, bit 1 goes with descriptors at 0x40 and bit 2 with the 24-byte form.
    const std::uint8_t flags = wide ? 0x07 : (table.layout == DescriptorLayout::Narrow12At40 ? 0x03 : 0x01);
    memory::write<std::uint8_t>(file + 0x2D, flags);
    std::memcpy(reinterpret_cast<void*>(file + name_at), table.type_name.c_str(), table.type_name.size() + 1);

    // Row data is laid out in the reverse order of the descriptors, so that a row's place never
    // follows from its position.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> index;
    for (std::size_t i = 0; i < n; ++i) {
        const ParamRow& r = table.rows[i];
        // With three rows, row 0 lands in the last place and row 2 in the first.
        const std::size_t data = rows_at + (n - 1 - i) * table.row_size;
        // Bytes beyond row_size are cut off, so a long row cannot spill into the next one.
        std::memcpy(reinterpret_cast<void*>(file + data), r.bytes.data(), std::min<std::size_t>(r.bytes.size(), table.row_size));
        const std::uintptr_t d = file + descriptors_at + i * descriptor_size;
        memory::write<std::uint32_t>(d, r.id);
        // Wide descriptors hold 64-bit offsets, which begin at byte 8 after the id. Both forms
        // count offsets from the file start, and the rows share the type name's offset.
        if (wide) {
            memory::write<std::uint64_t>(d + 8, data);
            memory::write<std::uint64_t>(d + 16, name_at);
        } else {
            memory::write<std::uint32_t>(d + 4, static_cast<std::uint32_t>(data));
            memory::write<std::uint32_t>(d + 8, static_cast<std::uint32_t>(name_at));
        }
        loaded.rows.emplace(r.id, file + data);
        index.emplace_back(r.id, static_cast<std::uint32_t>(i));
    }
    // Pairs an id with its descriptor position, sorted by id: rows 30, 10, 20 give (10, 1), (20,
    // 2), (30, 0). Equal ids keep their descriptor order.
    std::stable_sort(index.begin(), index.end(), [](auto a, auto b) { return a.first < b.first; });
    for (std::size_t k = 0; k < n; ++k) {
        memory::write<std::uint32_t>(file + index_at + 8 * k, index[k].first);
        memory::write<std::uint32_t>(file + index_at + 8 * k + 4, index[k].second);
    }

    const std::uintptr_t res1 = host_.arena().allocate(kResourceRecordSize);
    const std::uintptr_t res0 = host_.arena().allocate(kResourceRecordSize);
    loaded.blocks.push_back(res1);
    loaded.blocks.push_back(res0);
    // The chain runs from the holder record to res0, then res1, then the file. It is linked from
    // the far end, so the holder does not point at an unfinished chain.
    memory::write<std::uint64_t>(res1 + 0x80, file);
    memory::write<std::uint64_t>(res0 + 0x80, res1);
    const std::uintptr_t rec = holder_record(instance_, holder);
    memory::write<std::uint32_t>(rec + 0x00, resource_count);
    memory::write<std::uint64_t>(rec + 0x08, res0);
    loaded_[holder] = std::move(loaded);
    files_[holder] = {table, resource_count};
}

// Rebuilds the holder from the kept table, which discards changes made to the rows in memory and
// restores the resource count given to load. It also works after a drop; a holder that was never
// loaded is ignored.
void ParamRepository::reload(std::uint32_t holder) {
    auto it = files_.find(holder);
    if (it == files_.end()) return;
    // A copy, because load replaces this files_ entry at its end.
    const auto file = it->second;
    drop(holder);
    load(holder, file.first, file.second);
}

void ParamRepository::ignore_writes(std::uint32_t holder, std::uint32_t id) {
    kept_rows_.emplace_back(holder, id);
    // One piece of frame work serves the whole list, so it is registered with the first row alone.
    if (!keep_work_) keep_work_ = host_.add_frame_work([this] { put_kept_rows_back(); });
}

void ParamRepository::put_kept_rows_back() {
    for (const auto& [holder, id] : kept_rows_) {
        const std::uintptr_t at = row(holder, id);
        const auto file = files_.find(holder);
        // A row that is not resident is skipped for this frame but stays on the list, so it is
        // restored again once its holder is loaded.
        if (at == 0 || file == files_.end()) continue;
        for (const auto& r : file->second.first.rows) {
            if (r.id == id) std::memcpy(reinterpret_cast<void*>(at), r.bytes.data(), r.bytes.size());
        }
    }
}

// Clears the pointer before releasing the blocks, so the holder record does not lead to freed
// memory. The files_ entry stays for reload.
void ParamRepository::drop(std::uint32_t holder) {
    auto it = loaded_.find(holder);
    if (it == loaded_.end()) return;
    memory::write<std::uint64_t>(holder_record(instance_, holder) + 0x08, 0);
    for (std::uintptr_t b : it->second.blocks) host_.arena().release(b);
    loaded_.erase(it);
}

bool ParamRepository::resident(std::uint32_t holder) const { return loaded_.contains(holder); }

// Changes the count in the record alone; the table and the count kept for reload are untouched.
void ParamRepository::set_resource_count(std::uint32_t holder, std::uint32_t count) {
    memory::write<std::uint32_t>(holder_record(instance_, holder), count);
}

std::uintptr_t ParamRepository::file(std::uint32_t holder) const {
    auto it = loaded_.find(holder);
    return it == loaded_.end() ? 0 : it->second.file;
}

// The address holds until the holder is dropped or loaded again; 0 means not resident or no such
// id.
std::uintptr_t ParamRepository::row(std::uint32_t holder, std::uint32_t id) const {
    auto it = loaded_.find(holder);
    if (it == loaded_.end()) return 0;
    auto r = it->second.rows.find(id);
    return r == it->second.rows.end() ? 0 : r->second;
}

}  // namespace platform::host::sim
