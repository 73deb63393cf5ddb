/*
 * Builds character records in arena memory and plays the host's part in keeping them: sets of
 * characters hung on `WorldChrMan`, a linked list of effects per character, and the max HP and
 * equip load that follow from those effects. The constructor defines two native functions at
 * addresses chosen by build, and they reach the object through g_characters. A native call edits
 * the effect list at once, while a change of max HP is noted in pending_ and settled by frame_work
 * on a later frame. attach() is repeated before work that needs the world's records, since a
 * character may have been loaded in the meantime.
 */
#include "platform/host/sim/characters.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/host/memory.hpp"
#include "platform/host/sim/params.hpp"

namespace platform::host::sim {

namespace {

namespace mem = platform::host::memory;

// A set record points to an array of 16-byte entries. An entry starts with the character pointer,
// and zero there marks a free place.
constexpr std::uintptr_t kSetEntries = 0x08;
constexpr std::uintptr_t kSetCount = 0x10;
constexpr std::size_t kEntrySize = 0x10;
constexpr std::uintptr_t kEntryLoadStatus = 0x08;

constexpr std::uintptr_t kKeyLow = 0x08;
constexpr std::uintptr_t kKeyHigh = 0x0C;
constexpr std::uintptr_t kNpcParamId = 0x60;
constexpr std::uintptr_t kNpcId = 0x64;
constexpr std::uintptr_t kChrType = 0x68;
constexpr std::uintptr_t kTeam = 0x6C;
constexpr std::uintptr_t kSpEffects = 0x178;
constexpr std::uintptr_t kLastHitBy = 0x180;
constexpr std::uintptr_t kModuleHolder = 0x190;
constexpr std::uintptr_t kPhysics = 0x198;
constexpr std::uintptr_t kPosition = 0x70;
// Both hit point offsets count from the data module, not from the character record; data_module()
// finds the module.
constexpr std::uintptr_t kHp = 0x138;
constexpr std::uintptr_t kMaxHp = 0x13C;
// SpEffect entry: the SpEffectParam row pointer at 0x00, id at 0x08, remaining time at 0x0C, the
// next entry at 0x30.
constexpr std::uintptr_t kNodeRow = 0x00;
constexpr std::uintptr_t kNodeNext = 0x30;
constexpr std::uintptr_t kNodeId = 0x08;
constexpr std::uintptr_t kNodeTime = 0x0C;
constexpr std::size_t kChrNodeSize = 0x38;

constexpr std::uintptr_t kWorldChrManSpawnBlock = 0x1E580;
constexpr std::uintptr_t kSpawnNpc = 0x14;
constexpr std::uintptr_t kSpawnPosition = 0x1C;
constexpr std::uintptr_t kSpawnPending = 0x28;

constexpr std::uint32_t kMainCapacity = 256;
constexpr std::uint32_t kBlockCapacity = 64;
constexpr std::uint32_t kSmallCapacity = 16;

constexpr std::uint8_t kSpEffectPrologue[] = {0x48, 0x89, 0x5C, 0x24, 0x08, 0x57, 0x48, 0x83, 0xEC, 0x30};

// The ladder's rows of the host's SpEffectParam: their max-HP rates.
constexpr std::pair<std::uint32_t, float> kLadderRates[] = {
    {7010, 1.141f}, {7020, 1.281f}, {7030, 1.656f}, {7040, 1.813f}, {7050, 1.953f}, {7060, 2.266f}, {7070, 2.406f},
    {7080, 2.688f}, {7090, 3.25f},  {7100, 3.703f}, {7110, 4.125f}, {7120, 4.844f}, {7130, 5.484f}, {7140, 6.563f},
    {7150, 6.688f}, {7160, 6.875f}, {7170, 7.047f}, {7180, 7.203f}, {7190, 7.328f}, {7200, 7.422f},
};

// The native functions are static and receive only the host's arguments, so they find their object
// here. The object constructed last gets the calls.
SimCharacters* g_characters = nullptr;

// Two pointer steps: the character points to a holder, and the holder's first field points to the
// module.
std::uintptr_t data_module(std::uintptr_t chr) { return mem::read_pointer(mem::read_pointer(chr + kModuleHolder)); }

}  // namespace

// The two language builds of a version share one address: Ww2700 and Jp2701 both give 0x4FB830.
std::uint64_t SimCharacters::add_rva(HostBuild build) {
    switch (build) {
        case HostBuild::Ww2620:
        case HostBuild::Jp2621: return 0x4FA7E0;
        case HostBuild::Ww2700:
        case HostBuild::Jp2701: return 0x4FB830;
        case HostBuild::Ww2710:
        case HostBuild::Jp2711: return 0x4FB890;
    }
    return 0;
}

std::uint64_t SimCharacters::remove_rva(HostBuild build) {
    switch (build) {
        case HostBuild::Ww2620:
        case HostBuild::Jp2621: return 0x4FAB50;
        case HostBuild::Ww2700:
        case HostBuild::Jp2701: return 0x4FBBA0;
        case HostBuild::Ww2710:
        case HostBuild::Jp2711: return 0x4FBC00;
    }
    return 0;
}

// Needs a mapped image, because the build decides where the two functions are defined. Both are
// defined with the same first bytes.
SimCharacters::SimCharacters(SimWorld& world) : world_(world) {
    auto& host = world_.host();
    if (!host.build()) throw std::logic_error("simulated characters need a mapped executable image");
    host.define_function(add_rva(*host.build()), kSpEffectPrologue, code_address(&SimCharacters::native_add));
    host.define_function(remove_rva(*host.build()), kSpEffectPrologue, code_address(&SimCharacters::native_remove));
    for (const auto& [id, rate] : kLadderRates) hp_rates_[id] = rate;
    main_ = make_set(kMainCapacity);
    player_set_ = make_set(kSmallCapacity);
    ghost_ = make_set(kSmallCapacity);
    summon_ = make_set(kSmallCapacity);
    for (std::size_t i = 0; i < kWorldBlockSets; ++i) blocks_.push_back(make_set(kBlockCapacity));
    player_holder_ = host.arena().allocate(0x20);
    standin_row_ = host.arena().allocate(0x100);
    spawn_block_ = host.arena().allocate(0x30);
    g_characters = this;
    // The sets must exist by now, as attach() writes their record addresses into `WorldChrMan`.
    // With no character loaded it may find nothing to write to, and the attach() calls that follow
    // make up for it.
    attach();
    work_id_ = host.add_frame_work([this] { frame_work(); });
}

SimCharacters::~SimCharacters() {
    // The frame work captures this, so it has to be unregistered before the members go away.
    world_.host().remove_frame_work(work_id_);
    if (const std::uintptr_t wcm = world_.world_chr_man()) {
        for (std::uintptr_t at = kWorldChrManMainSet; at < kWorldChrManBlockSets + 8 * kWorldBlockSets; at += 8) {
            mem::write<std::uint64_t>(wcm + at, 0);
        }
    }
    // Cleared only by its current owner, so that destroying an older object does not cut the
    // native functions off from a newer one.
    if (g_characters == this) g_characters = nullptr;
}

// The memory record gets the entry array and the count; the capacity is kept in the returned Set,
// where add() checks it.
SimCharacters::Set SimCharacters::make_set(std::uint32_t capacity) {
    auto& arena = world_.host().arena();
    Set set{arena.allocate(0x20), arena.allocate(capacity * kEntrySize), capacity};
    mem::write<std::uint64_t>(set.record + kSetEntries, set.entries);
    mem::write<std::uint32_t>(set.record + kSetCount, 0);
    return set;
}

// Can be repeated at will: the set pointers are simply written again, and the player's own
// pointers are filled in only where they are null.
void SimCharacters::attach() {
    const std::uintptr_t wcm = world_.world_chr_man();
    if (wcm == 0) return;
    mem::write<std::uint64_t>(wcm + kWorldChrManMainSet, main_.record);
    mem::write<std::uint64_t>(wcm + kWorldChrManPlayerSet, player_set_.record);
    mem::write<std::uint64_t>(wcm + kWorldChrManGhostSet, ghost_.record);
    mem::write<std::uint64_t>(wcm + kWorldChrManSummonSet, summon_.record);
    mem::write<std::uint64_t>(wcm + kWorldChrManSpawnBlock, spawn_block_);
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        mem::write<std::uint64_t>(wcm + kWorldChrManBlockSets + 8 * i, blocks_[i].record);
    }
    if (const std::uintptr_t player = world_.main_player(); player != 0) {
        // player_holder_ is one block for the object's whole life. A player record that comes
        // without a holder gets this one, together with the effects already on its list.
        if (mem::read_pointer(player + kSpEffects) == 0) mem::write<std::uint64_t>(player + kSpEffects, player_holder_);
        if (mem::read_pointer(player + kPhysics) == 0) {
            mem::write<std::uint64_t>(player + kPhysics, world_.host().arena().allocate(0x100));
        }
    }
}

// Allocates the character, its module holder, data module, effect holder and physics record, and
// links them. The character is in no set until add() enters it.
std::uintptr_t SimCharacters::build_character(const SimCharacter& c) {
    auto& arena = world_.host().arena();
    const std::uintptr_t chr = arena.allocate(0x200);
    const std::uintptr_t holder = arena.allocate(0x10);
    const std::uintptr_t module = arena.allocate(0x200);
    const std::uintptr_t effects = arena.allocate(0x20);
    mem::write<std::uint64_t>(chr + kModuleHolder, holder);
    mem::write<std::uint64_t>(holder, module);
    mem::write<std::uint64_t>(chr + kSpEffects, effects);
    mem::write<std::uint64_t>(chr + kPhysics, arena.allocate(0x100));
    set_position(chr, c.position);
    // A low key of 0 asks for the next free number from the counter; a key given by the caller is
    // not compared with those in use.
    const std::uint32_t low = c.key_low != 0 ? c.key_low : next_key_++;
    mem::write<std::uint32_t>(chr + kKeyLow, low);
    mem::write<std::uint32_t>(chr + kKeyHigh, c.key_high);
    mem::write<std::int32_t>(chr + kNpcParamId, c.npc_param_id);
    mem::write<std::uint32_t>(chr + kNpcId, c.npc_id);
    mem::write<std::uint32_t>(chr + kChrType, c.chr_type);
    mem::write<std::uint8_t>(chr + kTeam, c.team);
    mem::write<std::uint64_t>(chr + kLastHitBy, ~std::uint64_t{0});
    mem::write<std::int32_t>(module + kHp, c.hp);
    // Appended in reverse so that the list reads in the given order.
    for (auto it = c.speffects.rbegin(); it != c.speffects.rend(); ++it) {
        const std::uintptr_t node = arena.allocate(kChrNodeSize);
        mem::write<std::uint64_t>(node + kNodeNext, mem::read_pointer(effects + 0x08));
        mem::write<std::uint32_t>(node + kNodeId, *it);
        // count_down() lowers only times above zero, so -1 keeps the effect until it is removed.
        mem::write<float>(node + kNodeTime, -1.0f);
        mem::write<std::uint64_t>(node + kNodeRow, row_for(*it));
        mem::write<std::uint64_t>(effects + 0x08, node);
    }
    base_max_hp_[chr] = c.base_max_hp;
    recompute(chr);
    // The fresh module's maximum was 0, so recompute() set the maximum without scaling the hit
    // points, and they are capped here. With a base of 1000 and effect 7010 (rate 1.141) the
    // maximum is 1141: 1200 hit points become 1141, while 500 stay 500.
    mem::write<std::int32_t>(module + kHp, std::min(c.hp, max_hp(chr)));
    return chr;
}

// Takes the first free entry below the count, or else the one just past it, and returns the new
// character's address.
std::uintptr_t SimCharacters::add(ChrSetKind kind, unsigned block, SimCharacter character) {
    attach();
    Set* set = nullptr;
    switch (kind) {
        case ChrSetKind::Main: set = &main_; break;
        // The block number wraps around, so fill() may count on past the last block set.
        case ChrSetKind::WorldBlock: set = &blocks_.at(block % kWorldBlockSets); break;
        case ChrSetKind::Player: set = &player_set_; break;
        case ChrSetKind::Ghost: set = &ghost_; break;
        case ChrSetKind::Summon: set = &summon_; break;
    }
    const std::uint32_t count = mem::read<std::uint32_t>(set->record + kSetCount);
    std::uint32_t index = count;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (mem::read_pointer(set->entries + i * kEntrySize) == 0) {
            index = i;
            break;
        }
    }
    // Checked before anything is built, so a full set throws without leaving a half-entered
    // character behind.
    if (index >= set->capacity) throw std::out_of_range("character set is full");
    const std::uintptr_t chr = build_character(character);
    mem::write<std::uint64_t>(set->entries + index * kEntrySize, chr);
    mem::write<std::uint8_t>(set->entries + index * kEntrySize + kEntryLoadStatus, character.load_status);
    // The count marks the end of the used range, not the number of characters. With a count of 3
    // and entry 1 empty, the new character goes to entry 1 and the count stays 3.
    if (index == count) mem::write<std::uint32_t>(set->record + kSetCount, count + 1);
    // The stored Set pointer holds because blocks_ is filled in the constructor and does not grow
    // afterwards.
    slots_[chr] = Slot{set, index};
    return chr;
}

// Spreads the characters over consecutive blocks, one to each: a first_block of 2 and a count of 3
// use block numbers 2, 3 and 4.
std::vector<std::uintptr_t> SimCharacters::fill(unsigned count, std::int32_t npc_param_id,
                                                std::vector<std::uint32_t> speffects, unsigned first_block,
                                                std::uint8_t load_status) {
    std::vector<std::uintptr_t> out;
    out.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        SimCharacter c;
        c.npc_param_id = npc_param_id;
        c.speffects = speffects;
        c.load_status = load_status;
        out.push_back(add(ChrSetKind::WorldBlock, first_block + i, std::move(c)));
    }
    return out;
}

// Empties the entry but neither moves its neighbours nor lowers the count, so the indexes held in
// slots_ for other characters stay right. The character's memory stays allocated in the arena.
void SimCharacters::remove(std::uintptr_t chr) {
    auto it = slots_.find(chr);
    if (it == slots_.end()) return;
    mem::write<std::uint64_t>(it->second.set->entries + it->second.index * kEntrySize, 0);
    mem::write<std::uint8_t>(it->second.set->entries + it->second.index * kEntrySize + kEntryLoadStatus, 0);
    pending_.erase(chr);
    slots_.erase(it);
}

// The counts may drop to 0 only once the entries are empty; otherwise listed characters would fall
// outside the range that readers walk.
void SimCharacters::clear() {
    while (!slots_.empty()) remove(slots_.begin()->first);
    for (Set* set : {&main_, &player_set_, &ghost_, &summon_}) mem::write<std::uint32_t>(set->record + kSetCount, 0);
    for (auto& set : blocks_) mem::write<std::uint32_t>(set.record + kSetCount, 0);
}

// A withheld character keeps its pending change even when it loads; frame_work() settles it after
// the hold is lifted. Unknown characters are ignored.
void SimCharacters::set_load_status(std::uintptr_t chr, std::uint8_t status) {
    auto it = slots_.find(chr);
    if (it == slots_.end()) return;
    mem::write<std::uint8_t>(it->second.set->entries + it->second.index * kEntrySize + kEntryLoadStatus, status);
    // A character that loads is built again: its max HP follows what it carries at once.
    if (status != 0 && pending_.contains(chr) && !withheld_.contains(chr)) {
        pending_.erase(chr);
        recompute(chr);
    }
}

std::uint8_t SimCharacters::load_status(std::uintptr_t chr) const {
    auto it = slots_.find(chr);
    if (it == slots_.end()) return 0;
    return mem::read<std::uint8_t>(it->second.set->entries + it->second.index * kEntrySize + kEntryLoadStatus);
}

std::vector<std::uint32_t> SimCharacters::speffects(std::uintptr_t chr) const {
    std::vector<std::uint32_t> out;
    for (std::uintptr_t node = mem::read_pointer(mem::read_pointer(chr + kSpEffects) + 0x08); node != 0;
         node = mem::read_pointer(node + kNodeNext)) {
        out.push_back(mem::read<std::uint32_t>(node + kNodeId));
    }
    return out;
}

std::int32_t SimCharacters::max_hp(std::uintptr_t chr) const { return mem::read<std::int32_t>(data_module(chr) + kMaxHp); }
std::int32_t SimCharacters::hp(std::uintptr_t chr) const { return mem::read<std::int32_t>(data_module(chr) + kHp); }
void SimCharacters::set_hp(std::uintptr_t chr, std::int32_t hp) { mem::write<std::int32_t>(data_module(chr) + kHp, hp); }

void SimCharacters::withhold_recompute(std::uintptr_t chr, bool withhold) {
    if (withhold) {
        withheld_.insert(chr);
    } else {
        withheld_.erase(chr);
    }
}

// An address of 0 means the main player. attach() runs first in that case because it supplies a
// missing physics record, and without a player nothing happens.
void SimCharacters::set_position(std::uintptr_t chr, std::array<float, 3> position) {
    if (chr == 0) {
        attach();
        chr = world_.main_player();
    }
    if (chr == 0) return;
    const std::uintptr_t physics = mem::read_pointer(chr + kPhysics);
    for (std::size_t i = 0; i < 3; ++i) mem::write<float>(physics + kPosition + 4 * i, position[i]);
}

void SimCharacters::set_hp_rate(std::uint32_t speffect, float rate) { hp_rates_[speffect] = rate; }

// Copies the attacker's two key words into the player's last-hit handle, low word first.
void SimCharacters::hit_player(std::uintptr_t attacker) {
    attach();
    const std::uintptr_t player = world_.main_player();
    if (player == 0 || attacker == 0) return;
    mem::write<std::uint32_t>(player + kLastHitBy, mem::read<std::uint32_t>(attacker + kKeyLow));
    mem::write<std::uint32_t>(player + kLastHitBy + 4, mem::read<std::uint32_t>(attacker + kKeyHigh));
}

// Falls back to a blank, zero-filled row when no params are set or the id has no row, so an effect
// node does not end up with a null row pointer.
std::uintptr_t SimCharacters::row_for(std::uint32_t id) const {
    if (params_ != nullptr) {
        if (const std::uintptr_t row = params_->row(holder::SpEffectParam, id)) return row;
    }
    return standin_row_;
}

void SimCharacters::set_player(std::uint32_t key_low, std::uint32_t key_high, std::uint8_t team) {
    attach();
    const std::uintptr_t player = world_.main_player();
    if (player == 0) throw std::logic_error("no character is loaded");
    mem::write<std::uint32_t>(player + kKeyLow, key_low);
    mem::write<std::uint32_t>(player + kKeyHigh, key_high);
    mem::write<std::uint8_t>(player + kTeam, team);
}

// Max HP is the base times the rate of each listed effect, and an effect listed twice counts
// twice. A base of 1000 with 7010 and 7020 gives 1000 x 1.141 x 1.281, rounded to 1462; a
// character at 500 of 1000 hit points then moves to 731. Starting from the base each time keeps
// rounding errors from piling up.
void SimCharacters::recompute(std::uintptr_t chr) {
    auto base = base_max_hp_.find(chr);
    if (base == base_max_hp_.end()) return;
    double rate = 1.0;
    for (std::uint32_t id : speffects(chr)) {
        if (auto it = hp_rates_.find(id); it != hp_rates_.end()) rate *= it->second;
    }
    const std::uintptr_t module = data_module(chr);
    const std::int32_t old_max = mem::read<std::int32_t>(module + kMaxHp);
    const auto new_max = static_cast<std::int32_t>(std::lround(base->second * rate));
    mem::write<std::int32_t>(module + kMaxHp, new_max);
    // Hit points keep their share of the maximum.
    if (old_max > 0) {
        const std::int32_t hp = mem::read<std::int32_t>(module + kHp);
        mem::write<std::int32_t>(module + kHp,
                                 static_cast<std::int32_t>(std::lround(static_cast<double>(hp) * new_max / old_max)));
    }
}

// Characters not made by build_character(), the main player among them, have no base maximum and
// are left out. A further change overwrites the frame number, so the wait starts again.
void SimCharacters::schedule(std::uintptr_t chr) {
    if (base_max_hp_.contains(chr)) pending_[chr] = world_.host().frame();
}

// Leaves the player with one effect whose id is blessing_base_ plus the blessing level, or with
// none at level 0. A base of 0 or below turns this off.
void SimCharacters::keep_blessing_rung() {
    const std::uintptr_t player = world_.main_player();
    const std::uintptr_t pgd = world_.player_game_data();
    if (blessing_base_ <= 0 || player == 0 || pgd == 0) return;
    const std::uintptr_t effects = mem::read_pointer(player + kSpEffects);
    if (effects == 0) return;
    const std::uint8_t level = mem::read<std::uint8_t>(pgd + pgd::kBlessingLevel);
    const auto wanted = static_cast<std::uint32_t>(blessing_base_) + level;
    bool has = false;
    // `at` is the address of the link that leads to a node, so the first node is unlinked in the
    // same way as a later one. After unlinking, `at` stays put, because it already leads to the
    // next node.
    for (std::uintptr_t at = effects + 0x08; mem::read_pointer(at) != 0;) {
        const std::uintptr_t node = mem::read_pointer(at);
        const std::uint32_t id = mem::read<std::uint32_t>(node + kNodeId);
        const bool rung = id >= static_cast<std::uint32_t>(blessing_base_) &&
                          id <= static_cast<std::uint32_t>(blessing_base_) + 20;
        // With a base of 500 and level 3, a 501 is unlinked, the first 503 stays and a second 503
        // goes. Ids outside 500 to 520 are not touched.
        if (rung && (level == 0 || id != wanted || has)) {
            mem::write<std::uint64_t>(at, mem::read_pointer(node + kNodeNext));
            continue;
        }
        if (rung) has = true;
        at = node + kNodeNext;
    }
    if (level == 0 || has) return;
    // The missing rung goes to the front of the list, unlike effects from native_add(), which go
    // to the end.
    const std::uintptr_t node = world_.host().arena().allocate(kChrNodeSize);
    mem::write<std::uint32_t>(node + kNodeId, wanted);
    mem::write<float>(node + kNodeTime, -1.0f);
    mem::write<std::uint64_t>(node + kNodeRow, row_for(wanted));
    mem::write<std::uint64_t>(node + kNodeNext, mem::read_pointer(effects + 0x08));
    mem::write<std::uint64_t>(effects + 0x08, node);
}

// The params pointer is kept and not owned, so the repository must outlive its use here. It also
// feeds row_for() and the durations and weight rates read in native_add().
void SimCharacters::set_equip_load(float base, const ParamRepository* params) {
    equip_load_base_ = base;
    params_ = params;
    keep_equip_load();
}

// The load is the base times foreign_equip_weight_rate_ times the rates noted when the listed
// effects were added. A base of 100 with one rate of 1.5 and a foreign rate of 1 gives 150. An
// effect without a noted rate counts as 1, and a base of 0 or below leaves the field alone.
void SimCharacters::keep_equip_load() {
    const std::uintptr_t player = world_.main_player();
    const std::uintptr_t pgd = world_.player_game_data();
    if (equip_load_base_ <= 0.0f || player == 0 || pgd == 0) return;
    double rate = foreign_equip_weight_rate_;
    for (std::uint32_t id : speffects(player)) {
        if (auto it = applied_weight_rates_.find({player, id}); it != applied_weight_rates_.end()) rate *= it->second;
    }
    mem::write<float>(pgd + pgd::kMaxEquipLoad, static_cast<float>(equip_load_base_ * rate));
}

// Gives the time of the first node with this id, which is -1 for an effect that does not run out,
// and no value when the effect is absent. An address of 0 means the main player.
std::optional<float> SimCharacters::remaining(std::uintptr_t chr, std::uint32_t id) const {
    if (chr == 0) chr = world_.main_player();
    if (chr == 0) return std::nullopt;
    for (std::uintptr_t node = mem::read_pointer(mem::read_pointer(chr + kSpEffects) + 0x08); node != 0;
         node = mem::read_pointer(node + kNodeNext)) {
        if (mem::read<std::uint32_t>(node + kNodeId) == id) return mem::read<float>(node + kNodeTime);
    }
    return std::nullopt;
}

// Takes a sixtieth of a second off each running effect and unlinks those that reach zero. A time
// of 0.04 falls to about 0.023, then to 0.007, and the third call removes the node.
void SimCharacters::count_down(std::uintptr_t chr) {
    const std::uintptr_t effects = chr != 0 ? mem::read_pointer(chr + kSpEffects) : 0;
    if (effects == 0) return;
    constexpr float kFrame = 1.0f / 60.0f;
    for (std::uintptr_t at = effects + 0x08; mem::read_pointer(at) != 0;) {
        const std::uintptr_t node = mem::read_pointer(at);
        const float left = mem::read<float>(node + kNodeTime);
        if (left > 0.0f) {
            if (left - kFrame <= 0.0f) {
                const std::uint32_t id = mem::read<std::uint32_t>(node + kNodeId);
                mem::write<std::uint64_t>(at, mem::read_pointer(node + kNodeNext));
                // Forgotten here too, so that frame_work() does not fill in a row for a node that
                // has left the list.
                unresolved_.erase(node);
                if (hp_rates_.contains(id)) schedule(chr);
                continue;
            }
            mem::write<float>(node + kNodeTime, left - kFrame);
        }
        at = node + kNodeNext;
    }
}

// The pending byte is cleared before anything else, so a request is acted on once, and one made
// while no player is in the world is dropped.
void SimCharacters::take_spawn_request() {
    if (mem::read<std::uint8_t>(spawn_block_ + kSpawnPending) == 0) return;
    mem::write<std::uint8_t>(spawn_block_ + kSpawnPending, 0);
    if (world_.main_player() == 0) return;
    SimCharacter c;
    c.npc_param_id = mem::read<std::int32_t>(spawn_block_ + kSpawnNpc);
    c.team = 2;
    for (std::size_t i = 0; i < 3; ++i) c.position[i] = mem::read<float>(spawn_block_ + kSpawnPosition + 4 * i);
    add(ChrSetKind::Main, 0, c);
    ++spawned_;
}

// The order matters: spawned characters join before the countdown, and expired effects are gone
// before the equip load is worked out, so the load drops on the same frame.
void SimCharacters::frame_work() {
    attach();
    take_spawn_request();
    count_down(world_.main_player());
    // count_down() may change pending_ and unresolved_ but not slots_, so walking the map here is
    // sound.
    for (const auto& [chr, slot] : slots_) count_down(chr);
    keep_blessing_rung();
    keep_equip_load();
    const std::uint64_t frame = world_.host().frame();
    // The host resolves a new effect's parameter row a frame after the effect was added.
    for (auto it = unresolved_.begin(); it != unresolved_.end();) {
        // Strictly earlier: an effect added while the frame counter reads 10 keeps its null row
        // pointer until the counter reads 11 or more.
        if (it->second < frame) {
            mem::write<std::uint64_t>(it->first + kNodeRow, row_for(mem::read<std::uint32_t>(it->first + kNodeId)));
            it = unresolved_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
        const std::uintptr_t chr = it->first;
        // The host rebuilds a loaded character's max HP on a frame after the change; an unloaded
        // one waits for its load.
        if (it->second < frame && load_status(chr) != 0 && !withheld_.contains(chr)) {
            recompute(chr);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
}

// Each call appends a new node, even when the character already carries the id. The third argument
// is unused, and an address below the lowest pointer is ignored without being counted.
void SimCharacters::native_add(std::uintptr_t chr, std::uint32_t id, std::uint32_t) {
    SimCharacters* self = g_characters;
    if (self == nullptr || chr < mem::kLowestPointer) return;
    ++self->add_calls_;
    const std::uintptr_t effects = mem::read_pointer(chr + kSpEffects);
    if (effects == 0) return;
    // New effects go to the end of the list.
    const std::uintptr_t node = self->world_.host().arena().allocate(kChrNodeSize);
    mem::write<std::uint32_t>(node + kNodeId, id);
    // The effect lasts until removed unless its row holds a positive time at 0x08.
    float duration = -1.0f;
    if (self->params_ != nullptr) {
        if (const std::uintptr_t row = self->params_->row(holder::SpEffectParam, id)) {
            if (const float d = mem::read<float>(row + 0x08); d > 0.0f) duration = d;
        }
    }
    mem::write<float>(node + kNodeTime, duration);
    self->unresolved_[node] = self->world_.host().frame();
    // Ends up as the address of the last null link. In an empty list that is the holder's own head
    // field, so the write below needs no special case.
    std::uintptr_t at = effects + 0x08;
    while (mem::read_pointer(at) != 0) at = mem::read_pointer(at) + kNodeNext;
    mem::write<std::uint64_t>(at, node);
    if (self->hp_rates_.contains(id)) self->schedule(chr);
    // The effect takes its equip-weight rate from its row as it is now.
    self->applied_weight_rates_.erase({chr, id});
    // When weights are ignored or the id has no row, the rate erased above stays absent and the
    // effect counts as 1.
    if (self->params_ != nullptr && !self->equip_weight_ignored_) {
        if (const std::uintptr_t row = self->params_->row(holder::SpEffectParam, id)) {
            // The key is the character and the id, so two copies of an effect share the rate noted
            // last, and keep_equip_load() multiplies it in once per copy.
            self->applied_weight_rates_[{chr, id}] = mem::read<float>(row + 228);
        }
    }
    // The host takes a changed entry into the load at once.
    self->keep_equip_load();
}

// Unlinks only the first node with this id; a second copy needs another call. An id that is not on
// the list changes nothing except the call count.
void SimCharacters::native_remove(std::uintptr_t chr, std::uint32_t id) {
    SimCharacters* self = g_characters;
    if (self == nullptr || chr < mem::kLowestPointer) return;
    ++self->remove_calls_;
    const std::uintptr_t effects = mem::read_pointer(chr + kSpEffects);
    if (effects == 0) return;
    for (std::uintptr_t at = effects + 0x08; mem::read_pointer(at) != 0; at = mem::read_pointer(at) + kNodeNext) {
        const std::uintptr_t node = mem::read_pointer(at);
        if (mem::read<std::uint32_t>(node + kNodeId) == id) {
            mem::write<std::uint64_t>(at, mem::read_pointer(node + kNodeNext));
            self->unresolved_.erase(node);
            if (self->hp_rates_.contains(id)) self->schedule(chr);
            self->applied_weight_rates_.erase({chr, id});
            self->keep_equip_load();
            return;
        }
    }
}

}  // namespace platform::host::sim
