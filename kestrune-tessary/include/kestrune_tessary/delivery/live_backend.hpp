#pragma once
// The reconciler's view of the running game: the snapshot that gates every pass, possession tests
// over the player's inventory lists, and grants and flag writes through host access. Also the
// inventory observations printed when a grant cannot be seen: the bounded key-list walk and the
// one-line observation of a goods item.
//
// Everything runs on the host's task thread inside a pass, under the armed reconciler's lock.
//
// Log target: "kestrune_tessary::reconcile_io".

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ks_logic/delivery/reconcile_config.hpp"
#include "ks_base/clock.hpp"

namespace kestrune_tessary::reconcile_io {

// Milliseconds of quiet after the last talk-script command before the goods gate may open.
inline constexpr std::uint64_t kQuietAfterTalkMs = 2000;
// The first flag of the band that carries the save marker and the bundle receipt.
inline constexpr std::uint32_t kReceiptBaseFlag = 75000;

// A key list block as read: where its entries are, its capacity and its length.
struct KeyList {
    std::uintptr_t entries = 0;
    std::uint32_t capacity = 0;
    std::uint32_t length = 0;
};
KeyList read_key_list(std::uintptr_t block);

struct KeyListWalk {
    std::uintptr_t entries = 0;
    std::uint32_t slots = 0;
};
// The slots to walk: the whole capacity when it is sane (1..=4096, not below the length), else
// the length, with one warning per process for every walk of the reconciler, bingo and the
// start-item backfill.
KeyListWalk key_list_walk(const KeyList& list);

namespace test_support {
// The once-per-process warning may be given again.
void reset_key_list_warning();
}  // namespace test_support

// Whether an entry holds an item: an id below 0x90000000 whose category is weapon, armour,
// accessory, goods or gem.
bool entry_present(std::uint32_t id);

// The talk-command hook's record as the snapshot and the gate watch read it (the talk-command
// detour stamps every command it sees). Until the hook is installed nothing is stamped and the
// game counts as quiet.
struct TalkCommand {
    bool present = false;
    std::uint32_t talk_id = 0;
    std::uint32_t command = 0;
    std::vector<std::uint32_t> args;
};
// The talk clock reading + 1 at the last command; 0 when none was seen.
std::uint64_t last_talk_stamp();
std::uint64_t talk_dispatch_count();
TalkCommand last_talk_command();
// Milliseconds since the talk clock's first use (the host's clock), the clock the hook stamps by.
std::uint64_t talk_clock_ms();

// Where an accepted unique grant is also handed; nowhere while it is unset.
std::function<void(std::uint32_t full_id)>& unique_granted_sink();

class LiveBackend final : public ks_logic::reconcile::ReconcileBackend {
public:
    ks_logic::reconcile::BackendSnapshot snapshot() override;
    bool get_flag(std::uint32_t flag) override;
    bool set_flag(std::uint32_t flag, bool value) override;
    bool holds_goods(std::uint32_t goods) override;
    bool grant_with_flags(std::uint32_t goods, std::span<const std::uint32_t> flags) override;
    bool holds_protector(std::uint32_t armour) override;
    bool grant_unique(std::uint32_t full_id) override;
    std::optional<std::uint8_t> read_bundle_receipt(ks_logic::reconcile::ReceiveIndex index) override;
    bool begin_bundle_receipt(ks_logic::reconcile::ReceiveIndex index) override;
    bool bump_bundle_receipt(ks_logic::reconcile::ReceiveIndex index, std::uint8_t count) override;
    bool grant(std::uint32_t full_id, std::uint32_t qty) override;
    bool grant_ledgered(ks_logic::reconcile::ReceiveIndex index, std::uint32_t full_id, std::uint32_t qty) override;

    // The reconcile tick's world tracking: set once while the player is present, cleared while not.
    void track_world_entry(bool player_present);
    const std::optional<ks_base::Clock::Monotonic>& entered_world_at() const { return entered_world_at_; }

private:
    std::optional<ks_base::Clock::Monotonic> entered_world_at_;
};

// Where the key list holds goods row `row`: "key[{}]", "key[{}] (beyond len)" or "absent"; nothing
// while the player game data cannot be read.
std::optional<std::string> key_list_place(std::uint32_t row);
// The equipped great rune: its row when the word holds a goods entry, else "empty"; nothing while
// unreadable.
std::optional<std::string> equipped_great_rune_text();

// Where a goods item is observed: "observed: {}" with the places, "observed: ABSENT (...)", or
// "observed: inventory unreadable".
std::string report_observation(std::uint32_t goods_full_id);

}  // namespace kestrune_tessary::reconcile_io
