/*
 * Samples menu and player state from the running game and logs it when it changes. check_switch
 * arms the probe; run() then builds a snapshot, compares it with the stored one, and logs and
 * stores it if something differs. While the world, the player or the menu manager is absent, run()
 * returns early and the stored snapshot stays as it was. take_state drops that snapshot, so the
 * next sample is logged in full.
 */
#include "kestrune_tessary/integrations/ability_probe.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <vector>

#include "kestrune_tessary/host/chr_set.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/integrations/probes.hpp"
#include "platform/host/host.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/log.hpp"
#include "shared/probes.hpp"

namespace kestrune_tessary::ability_probe {

namespace {

namespace mem = platform::host::memory;

constexpr std::string_view kTarget = "kestrune_tessary::ability_probe";
// Used only to add a remark to the region line in the log.
constexpr std::uint32_t kHubRegion = 11100;

// Byte offsets into the object behind the CSMenuMan singleton; the kPlayer offsets further down
// apply to the main player.
constexpr std::uintptr_t kMenuPopup = 0x80;
constexpr std::uintptr_t kMenuSelectedGoods = 0x668;
constexpr std::uintptr_t kMenuSelectedMagic = 0x66C;
constexpr std::uintptr_t kMenuChrFlags = 0x680;
constexpr std::uintptr_t kPlayerDebugFlags = 0x530;
constexpr std::uintptr_t kPlayerPlayRegion = 0x6E8;

// One sample. The flags are held as the text that is logged, so comparing two samples compares
// what a reader would see.
struct AbilityProbeSnapshot {
    std::int32_t play_region = 0;
    bool popup_open = false;
    std::string chr_menu_flags;
    std::optional<std::uint32_t> selected_goods;
    std::optional<std::uint32_t> selected_magic;
    std::string debug_flags;
    std::vector<std::int32_t> speffects;
};

// Guards snapshot_slot() and must be held for as long as the reference it returns is used.
std::mutex& snapshot_mutex() {
    static std::mutex m;
    return m;
}

std::optional<AbilityProbeSnapshot>& snapshot_slot() {
    static std::optional<AbilityProbeSnapshot> s;
    return s;
}

// Writes a value in hex, followed by its set bits from the lowest up. A bit whose name is empty is
// shown by its number: as menu flags, 0x09 gives 0x09[bit0,pause_menu].
std::string bits_text(std::uint32_t value, unsigned width, std::string_view (*name)(unsigned)) {
    std::vector<std::string> names;
    for (unsigned bit = 0; bit < width; ++bit) {
        if ((value >> bit) & 1u) {
            const std::string_view n = name(bit);
            names.push_back(n.empty() ? fmt::format("bit{}", bit) : std::string(n));
        }
    }
    // One hex digit covers four bits, so 8 bits are padded to 2 digits and 32 bits to 8.
    return fmt::format("0x{:0{}X}[{}]", value, width / 4, fmt::join(names, ","));
}

std::string_view menu_bit_name(unsigned bit) { return bit == 3 ? "pause_menu" : ""; }
// The host gives the debug bits no names this client knows; their numbers are what a tester
// compares between lines.
std::string_view debug_bit_name(unsigned) { return ""; }

// Keeps a selected row 0, shown as Some(0), apart from no usable selection, shown as None.
std::string some_text(const std::optional<std::uint32_t>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

// play_region is left out because run() compares it first and gets here only when it is equal.
bool same_state(const AbilityProbeSnapshot& a, const AbilityProbeSnapshot& b) {
    return a.popup_open == b.popup_open && a.chr_menu_flags == b.chr_menu_flags &&
           a.selected_goods == b.selected_goods && a.selected_magic == b.selected_magic &&
           a.debug_flags == b.debug_flags && a.speffects == b.speffects;
}

}  // namespace

std::string menu_flags_text(std::uint8_t flags) { return bits_text(flags, 8, menu_bit_name); }
std::string debug_flags_text(std::uint32_t flags) { return bits_text(flags, 32, debug_bit_name); }

// The top four bits decide whether the id is accepted, and the low 28 bits are the row. 0x40000123
// gives row 0x123, while 0xFFFFFFFF has 15 on top and gives nothing.
std::optional<std::uint32_t> selection_row(std::uint32_t full_id) {
    switch (full_id >> 28) {
        case 0:
        case 1:
        case 2:
        case 4:
        case 8:
            return full_id & 0x0FFFFFFFu;
        default:
            return std::nullopt;
    }
}

// Can only arm the probe: with the switch off, Active keeps the value it had.
void check_switch() {
    if (!shared::probes::is_enabled("KS_ABILITY_PROBE", "ability")) return;
    // Pairs with the acquire load at the start of run().
    Active.store(true, std::memory_order_release);
    ks_base::log::info(kTarget,
                      "ability-probe: ACTIVE -- menu-context + Hearthall state sampler (SPEC-ability-lock-mode, "
                      "ks-tessary#945). Protocol: (1) open/close pause menu, equipment (tab through with the shoulder "
                      "buttons), map, a merchant, gestures -- ~5s each; (2) one full NPC dialogue; (3) walk into the "
                      "Hearthall Hold, TRY to attack, walk out; (4) stop and post the log. Log-only: this module "
                      "writes nothing.");
}

void run() {
    if (!Active.load(std::memory_order_acquire)) return;
    if (chr_set::world_chr_man() == 0) return;
    const std::uintptr_t player = game::main_player();
    if (!mem::plausible_pointer(player)) return;
    const auto menu = platform::host::current().find_singleton("CSMenuMan");
    if (!menu || !mem::plausible_pointer(*menu)) return;

    // The game is read before the lock is taken, so the mutex covers just the comparison, the log
    // lines and the store.
    AbilityProbeSnapshot sample;
    sample.play_region = mem::read<std::int32_t>(player + kPlayerPlayRegion);
    // Only tested against zero; the value is never followed as a pointer.
    sample.popup_open = mem::read<std::uint64_t>(*menu + kMenuPopup) != 0;
    sample.chr_menu_flags = menu_flags_text(mem::read<std::uint8_t>(*menu + kMenuChrFlags));
    sample.selected_goods = selection_row(mem::read<std::uint32_t>(*menu + kMenuSelectedGoods));
    sample.selected_magic = selection_row(mem::read<std::uint32_t>(*menu + kMenuSelectedMagic));
    sample.debug_flags = debug_flags_text(mem::read<std::uint32_t>(player + kPlayerDebugFlags));
    // Compared as an ordered list, so the same ids in another order count as a change.
    sample.speffects = probes::collect_speffect_ids(player);

    std::lock_guard lock(snapshot_mutex());
    auto& stored = snapshot_slot();
    // An empty slot counts as a region change, so the first sample writes both lines. A new region
    // also leads on to the full line, even if nothing else differs.
    if (!stored || stored->play_region != sample.play_region) {
        ks_base::log::info(kTarget, "ability-probe: PLAY_REGION -> {}{}", sample.play_region,
                          sample.play_region == static_cast<std::int32_t>(kHubRegion)
                              ? " -- THE HEARTHALL HOLD: what just flipped is the no-combat mechanism"
                              : "");
    } else if (same_state(*stored, sample)) {
        return;
    }
    ks_base::log::info(kTarget,
                      "ability-probe: pr={} popup={} chr_menu_flags={} sel_goods={} sel_magic={} debug_flags={} "
                      "speffects=[{}]",
                      sample.play_region, sample.popup_open, sample.chr_menu_flags, some_text(sample.selected_goods),
                      some_text(sample.selected_magic), sample.debug_flags, fmt::join(sample.speffects, ", "));
    // Comes last because the log call above still reads the sample, and moving from it would empty
    // its texts and list.
    stored = std::move(sample);
}

void take_state() {
    std::lock_guard lock(snapshot_mutex());
    snapshot_slot().reset();
}

}  // namespace kestrune_tessary::ability_probe
