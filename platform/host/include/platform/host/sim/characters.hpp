#pragma once
// The simulated host's characters: the character sets of `WorldChrMan` (the main set, 196
// world-block sets, and the player, ghost and summon sets), character instances with the fields
// the client reads, the host's SpEffect add and remove functions at their pinned places, and the
// host's own recompute of a character's maximum HP after a SpEffect that changes it.
//
//   sim::SimCharacters chars(world);
//   auto enemy = chars.add(sim::ChrSetKind::WorldBlock, 3, {.npc_param_id = 1000, .speffects = {7400}});
//   chars.set_load_status(enemy, 0);   // unloaded: its max HP follows only once it loads
//
// Records (offsets the client reads):
//   WorldChrMan: set pointers: main set at 0x10, player set at 0x18, ghost set at 0x20, summon
//     set at 0x28, the 196 world-block sets at 0x40 + 8 * n.
//   character set: entries pointer at 0x08, entry count (u32) at 0x10; entry (16 bytes): the
//     character (pointer) at 0x00, load status (u8) at 0x08.
//   character: instance key (two u32) at 0x08 and 0x0C; NpcParam id (i32) at 0x60; npc id (u32) at
//     0x64; character type (u32) at 0x68; team type (u8) at 0x6C; SpEffect holder pointer at 0x178
//     (its first node at 0x08; node: SpEffectParam row pointer at 0x00, id (u32) at 0x08,
//     remaining time (f32) at 0x0C, next at 0x30; an effect the host function adds has a null row
//     pointer until the host resolves it on a later frame); last-hit-by handle (u64) at 0x180; module holder at 0x190 (its first field: the data module, HP (i32) at 0x138, max HP
//     (i32) at 0x13C); physics module pointer at 0x198 (position: three f32 at 0x70).
//   The main player carries the same fields (its SpEffect holder and max HP included).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/host/sim/world.hpp"

namespace platform::host::sim {

inline constexpr std::uintptr_t kWorldChrManMainSet = 0x10;
inline constexpr std::uintptr_t kWorldChrManPlayerSet = 0x18;
inline constexpr std::uintptr_t kWorldChrManGhostSet = 0x20;
inline constexpr std::uintptr_t kWorldChrManSummonSet = 0x28;
inline constexpr std::uintptr_t kWorldChrManBlockSets = 0x40;
inline constexpr std::size_t kWorldBlockSets = 196;

enum class ChrSetKind : std::uint8_t { Main, WorldBlock, Player, Ghost, Summon };

struct SimCharacter {
    std::uint32_t key_low = 0;   // 0 = the next free key
    std::uint32_t key_high = 0;
    std::int32_t npc_param_id = 0;
    std::uint32_t npc_id = 0;
    std::uint32_t chr_type = 0;
    std::uint8_t team = 6;
    std::int32_t hp = 1000;
    // The maximum HP without SpEffects; the host's recompute multiplies it by the HP rates of the
    // SpEffects carried.
    std::int32_t base_max_hp = 1000;
    std::vector<std::uint32_t> speffects;
    std::uint8_t load_status = 2;
    std::array<float, 3> position{};
};

class ParamRepository;

class SimCharacters {
public:
    // Builds the sets, defines the SpEffect functions and attaches to the world's `WorldChrMan`
    // whenever a character is loaded.
    explicit SimCharacters(SimWorld& world);
    ~SimCharacters();
    SimCharacters(const SimCharacters&) = delete;
    SimCharacters& operator=(const SimCharacters&) = delete;

    // Places a character in a set (`block` picks the world-block set); its max HP starts at the
    // recomputed value of what it carries.
    std::uintptr_t add(ChrSetKind kind, unsigned block, SimCharacter character);
    // `count` enemies spread over the world-block sets from `first_block`, with consecutive keys.
    std::vector<std::uintptr_t> fill(unsigned count, std::int32_t npc_param_id, std::vector<std::uint32_t> speffects,
                                     unsigned first_block = 0, std::uint8_t load_status = 2);
    // Takes the character out of its set (its entry becomes empty).
    void remove(std::uintptr_t chr);
    // Empties every set.
    void clear();

    void set_load_status(std::uintptr_t chr, std::uint8_t status);
    std::uint8_t load_status(std::uintptr_t chr) const;
    std::vector<std::uint32_t> speffects(std::uintptr_t chr) const;
    std::int32_t max_hp(std::uintptr_t chr) const;
    std::int32_t hp(std::uintptr_t chr) const;
    void set_hp(std::uintptr_t chr, std::int32_t hp);
    // The host withholds the recompute of this character's max HP (as it can while loaded).
    void withhold_recompute(std::uintptr_t chr, bool withhold);
    // The HP rate the host's SpEffectParam gives an id (the ladder's rows are known already).
    void set_hp_rate(std::uint32_t speffect, float rate);

    // The host's expansion-blessing ladder (SpEffect rows base + 0..20): from the next frame on the
    // player carries the rung of its blessing byte (none at 0), as the host keeps it.
    void set_blessing_ladder(std::int32_t base) { blessing_base_ = base; }

    // The player's maximum equip load: from the next frame on the player game data holds `base`
    // times the equipWeightChangeRate (SpEffectParam byte 228) of each effect the player carries,
    // as the effect's row read when it was applied; an effect applied before its row changed keeps
    // the old rate. Without `params` no effect changes the load.
    void set_equip_load(float base, const ParamRepository* params);
    // A co-loaded parameter set in which the effects' rows are not the ones written: their rate
    // does not take (the load stays at the base).
    void set_equip_weight_ignored(bool ignored) { equip_weight_ignored_ = ignored; }
    // Something else on the player multiplies the load by `rate` as well.
    void set_foreign_equip_weight_rate(float rate) { foreign_equip_weight_rate_ = rate; }

    // The host's SpEffectParam: an effect the host function adds runs for its row's duration
    // (f32 at 0x08; 0 or less: without end), counting down one frame at a time, and leaves the
    // character when it runs out.
    void use_params(const ParamRepository* params) { params_ = params; }
    // The remaining time of the first effect with this id the character carries.
    std::optional<float> remaining(std::uintptr_t chr, std::uint32_t id) const;

    // Where a character (or, with 0, the player) stands.
    void set_position(std::uintptr_t chr, std::array<float, 3> position);

    // `attacker` hits the player: the player's last-hit-by handle (u64 at 0x180; a low word of
    // 0xFFFFFFFF means nobody) becomes the attacker's instance key.
    void hit_player(std::uintptr_t attacker);

    // `WorldChrMan`'s character-spawn request: a pointer at 0x1E580 to the request block (model
    // name, 16 bytes of text, at 0x00; chara-init param id (i32) at 0x10; NpcParam id (i32) at 0x14;
    // think param id (i32) at 0x18; position (three f32) at 0x1C; pending byte at 0x28). The host
    // takes the block once per frame and creates the character in the main set on that frame's
    // work, so several requests written within one frame collapse into the last.
    std::size_t spawned() const { return spawned_; }

    // The player's own instance key and team type.
    void set_player(std::uint32_t key_low, std::uint32_t key_high, std::uint8_t team);

    // Calls of the host's SpEffect functions since the last reset.
    std::size_t add_calls() const { return add_calls_; }
    std::size_t remove_calls() const { return remove_calls_; }
    void reset_calls() { add_calls_ = remove_calls_ = 0; }

    // Pinned places of the two functions for a build.
    static std::uint64_t add_rva(HostBuild build);
    static std::uint64_t remove_rva(HostBuild build);

private:
    struct Set {
        std::uintptr_t record = 0;
        std::uintptr_t entries = 0;
        std::uint32_t capacity = 0;
    };
    struct Slot {
        Set* set;
        std::uint32_t index;
    };

    static void native_add(std::uintptr_t chr, std::uint32_t id, std::uint32_t extra);
    static void native_remove(std::uintptr_t chr, std::uint32_t id);
    void attach();
    void frame_work();
    void recompute(std::uintptr_t chr);
    std::uintptr_t build_character(const SimCharacter& c);
    Set make_set(std::uint32_t capacity);
    void schedule(std::uintptr_t chr);

    SimWorld& world_;
    std::size_t work_id_ = 0;
    Set main_, player_set_, ghost_, summon_;
    std::vector<Set> blocks_;
    std::map<std::uintptr_t, Slot> slots_;
    std::map<std::uintptr_t, std::int32_t> base_max_hp_;
    std::map<std::uint32_t, float> hp_rates_;
    std::map<std::uintptr_t, std::uint64_t> pending_;  // character -> frame the change was made
    std::set<std::uintptr_t> withheld_;
    std::uintptr_t player_holder_ = 0;
    // Rows of effects not in the parameter set the sim was given point here once resolved.
    std::uintptr_t standin_row_ = 0;
    std::map<std::uintptr_t, std::uint64_t> unresolved_;  // node -> frame it was added
    std::uintptr_t row_for(std::uint32_t id) const;
    std::int32_t blessing_base_ = 0;
    void keep_blessing_rung();
    float equip_load_base_ = 0.0f;
    const ParamRepository* params_ = nullptr;
    bool equip_weight_ignored_ = false;
    float foreign_equip_weight_rate_ = 1.0f;
    std::map<std::pair<std::uintptr_t, std::uint32_t>, float> applied_weight_rates_;
    void keep_equip_load();
    void count_down(std::uintptr_t chr);
    void take_spawn_request();
    std::uintptr_t spawn_block_ = 0;
    std::size_t spawned_ = 0;
    std::uint32_t next_key_ = 0x1000;
    std::size_t add_calls_ = 0;
    std::size_t remove_calls_ = 0;
};

}  // namespace platform::host::sim
