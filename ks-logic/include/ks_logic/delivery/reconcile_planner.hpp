#pragma once
// The reconciler's decision core. Every pass re-plans from the configuration and a fresh
// observation of the game and carries out what pacing allows; only the ledger watermark, the
// owed sets and a few grant-stall counters survive between passes. Nothing here logs: the
// caller logs the plan it gets back.

#include "ks_logic/delivery/reconcile_config.hpp"
#include "ks_logic/delivery/reconcile_entries.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace ks_logic::reconcile {

// A grant or flag write that the game accepts this many times without it showing is parked
// until the next world edge.
inline constexpr std::uint32_t kGrantStallThreshold = 3;

// A pass looks at about this many ledger entries at most (never part of one receive index) and
// leaves the rest to the next pass, which goes on from the watermark: on a long stream the ledger
// owed from the watermark is tens of thousands of entries, and a pass runs on every frame.
inline constexpr std::size_t kLedgerEntriesPerPass = 1024;

// The receipt counts members in four bits.
inline constexpr std::size_t kMaxBundleMembers = 15;

// A bundle member that was granted or found held but whose receipt step is not yet confirmed.
struct BundleCursor {
    ReceiveIndex index = 0;
    std::uint8_t position = 0;

    bool operator==(const BundleCursor&) const = default;
};

// A bundle's receipt kept by the client (in the character's record) where the game keeps no flags
// in the band: `count` members were handed out. Members below `recheck` are looked for in the bag
// again before the count is trusted (the record ran ahead of a save that was rolled back).
struct KeptReceipt {
    ReceiveIndex index = 0;
    std::uint32_t count = 0;
    std::uint32_t recheck = 0;

    bool operator==(const KeptReceipt&) const = default;
};

// A bundle no receipt can count: its members were made owed armour and the watermark passed it.
struct OwedBundle {
    ReceiveIndex index = 0;
    std::vector<std::uint32_t> members;

    bool operator==(const OwedBundle&) const = default;
};

// How far delivery got inside the receive index the watermark is held at, when that index owes
// more than one entry (a consumed progressive tier with several goods): its first `done`
// entries were carried out in this process.
struct LedgerPosition {
    ReceiveIndex index = 0;
    std::size_t done = 0;

    bool operator==(const LedgerPosition&) const = default;
};

struct ReconcileObservation {
    std::map<std::uint32_t, bool> flags;      // every wanted flag's current value
    std::set<std::uint32_t> held_goods;       // only filled while the goods gate is open
    std::set<std::uint32_t> held_protectors;  // likewise
    ReceiveIndex watermark = 0;
    std::optional<LedgerPosition> ledger_position;
};

struct ReconcilePlan {
    std::vector<LedgerEntry> applied;  // in the order carried out
    std::vector<std::uint32_t> parked_uniques;
    std::vector<std::uint32_t> parked_armour;  // the armour among parked_uniques
    std::vector<std::uint32_t> held_goods;
    std::vector<std::uint32_t> held_protectors;
    std::vector<std::uint32_t> parked_flags;
    std::vector<OwedBundle> owed_bundles;  // made owed in this pass
    bool unstable = false;
    bool converged = false;
};

class Reconciler;

// Without read_flags the desired flags are not read (the observation holds none of them).
ReconcileObservation observe(const Reconciler& reconciler, ReconcileBackend& backend,
                             bool goods_gate_open, bool read_flags = true);

// Everything still to do: flags, then unique goods, then owed armour, then the ledger class in
// receive-index order (ledger grants before bundles at one index). Owed armour is what bundles
// left owed, so the ledger class that delivers bundles hands it out as well as the goods class.
std::vector<LedgerEntry> pending_entries(const ReconcileTables& tables,
                                         const ReconcileObservation& observation);

// The same with at most about `ledger_limit` ledger entries: the cut falls between two receive
// indices once the limit is reached; `cut` tells whether anything was left for a later pass.
std::vector<LedgerEntry> pending_entries(const ReconcileTables& tables,
                                         const ReconcileObservation& observation,
                                         std::size_t ledger_limit, bool& cut);

// Keeps the entries of the classes asked for (owed armour with the goods or the ledger class).
void retain_classes(std::vector<LedgerEntry>& entries, const ApplyClasses& classes);
void drop_parked_goods(std::vector<LedgerEntry>& entries, const std::set<std::uint32_t>& parked);
void drop_parked_armour(std::vector<LedgerEntry>& entries, const std::set<std::uint32_t>& parked);
void drop_parked_flags(std::vector<LedgerEntry>& entries, const std::set<std::uint32_t>& parked);

// One pass that plans and carries out. A caller that has no use for the held goods and armour
// of the plan says so (`held_wanted` false): the bag is then read only where the pass itself
// needs it (the goods class, or goods still tried, parked or owed), and the plan's held lists
// stay empty when it was not read.
ReconcilePlan plan(Reconciler& reconciler, ReconcileBackend& backend, const GrantPacing& pacing,
                   const ApplyClasses& classes, bool held_wanted = true);

// A configuration made ready for Reconciler::set_prepared_config away from the frame: compared
// with the one the planner held when it was made and, when they differ, with its tables derived.
struct PreparedConfig {
    std::shared_ptr<const ReconcileConfig> config;
    ReconcileTables tables;
    std::shared_ptr<const ReconcileConfig> compared_with;
    bool same = false;
};

// Pure: safe on any thread, as long as `current` is not changed meanwhile (a planner only ever
// replaces its configuration whole).
PreparedConfig prepare_config(ReconcileConfig config, std::shared_ptr<const ReconcileConfig> current);

class Reconciler {
public:
    // Tables derived from the configuration; watermark as given; no history. Session start
    // hands over the tables it derived from this configuration off the frame (`tables`); without
    // them they are derived here.
    Reconciler(ReconcileConfig config, ReceiveIndex watermark,
               std::optional<ReconcileTables> tables = std::nullopt);

    // Starts at the smallest owed index (capped at 0): start items make that -1000000.
    static Reconciler fresh(ReconcileConfig config, std::optional<ReconcileTables> tables = std::nullopt);

    // The constructor of session start. A stored watermark beyond the receive cursor cannot be
    // trusted; a cursor past 0 means the older handlers delivered everything before it.
    static Reconciler resume(ReconcileConfig config, bool has_stored, ReceiveIndex stored_watermark,
                             ReceiveIndex receive_cursor, bool start_fresh,
                             std::optional<ReconcileTables> tables = std::nullopt);

    // Debts from earlier play (ascending ids), handed over once right after construction.
    void adopt_owed(std::span<const std::uint32_t> owed_goods,
                    std::span<const std::uint32_t> owed_armour);

    // Where bundle receipts are kept: in the save's band (false, the default) or, for a game that
    // keeps no flags there, in the planner's kept receipt, which the caller stores in the record.
    void keep_receipts_in_record(bool in_record) { receipts_in_record_ = in_record; }
    bool receipts_in_record() const { return receipts_in_record_; }
    // The kept receipt a record held, handed over once right after construction.
    void adopt_kept_receipt(KeptReceipt receipt) { kept_receipt_ = receipt; }
    const std::optional<KeptReceipt>& kept_receipt() const { return kept_receipt_; }

    // Takes back how far this process got inside the held index when the same character arms
    // again at that watermark (its earlier entries there must not be handed out twice); ignored
    // for any other index.
    void restore_ledger_position(LedgerPosition position);

    // Called every tick; costs one equality test unless the configuration changed.
    void set_config(ReconcileConfig config);
    // The same with the comparison and the tables made beforehand: false, with nothing changed,
    // when the planner's configuration is no longer the one compared with. What the planner let
    // go of (its configuration and tables) is left in `prepared`, for the caller to drop where
    // that costs no frame time.
    bool set_prepared_config(PreparedConfig& prepared);

    // What a pass would do now, without doing it or touching any state.
    std::vector<LedgerEntry> outstanding(ReconcileBackend& backend) const;

    ReceiveIndex watermark() const { return watermark_; }
    const ReconcileConfig& config() const { return *config_; }
    // The configuration as it stands, to be compared with elsewhere: never changed in place.
    std::shared_ptr<const ReconcileConfig> shared_config() const { return config_; }
    const ReconcileTables& tables() const { return tables_; }
    const std::string& room_seed() const { return room_seed_; }
    const std::optional<BundleCursor>& bundle_cursor() const { return bundle_cursor_; }
    const std::optional<LedgerPosition>& ledger_position() const { return ledger_position_; }
    const std::optional<std::uint64_t>& last_grant_ms() const { return last_grant_ms_; }
    const std::optional<std::uint64_t>& epoch() const { return epoch_; }
    const std::set<std::uint32_t>& owed_goods() const { return owed_goods_; }
    const std::set<std::uint32_t>& owed_armour() const { return owed_armour_; }
    const std::map<std::uint32_t, std::uint32_t>& unique_attempts() const {
        return unique_attempts_;
    }
    const std::set<std::uint32_t>& parked_uniques() const { return parked_uniques_; }
    const std::map<std::uint32_t, std::uint32_t>& flag_attempts() const { return flag_attempts_; }
    const std::set<std::uint32_t>& parked_flags() const { return parked_flags_; }

private:
    void take_config(std::shared_ptr<const ReconcileConfig>&& config, ReconcileTables& tables);

    friend ReconcileObservation observe(const Reconciler&, ReconcileBackend&, bool, bool);
    friend class PassRunner;

    std::optional<BundleCursor> bundle_cursor_;
    std::optional<KeptReceipt> kept_receipt_;
    bool receipts_in_record_ = false;
    std::optional<LedgerPosition> ledger_position_;
    std::optional<std::uint64_t> last_grant_ms_;
    std::optional<std::uint64_t> epoch_;
    // Replaced whole on a change, never edited: a copy may be compared with off the frame.
    std::shared_ptr<const ReconcileConfig> config_;
    ReconcileTables tables_;
    std::string room_seed_;
    ReceiveIndex watermark_ = 0;
    std::set<std::uint32_t> owed_goods_;
    std::set<std::uint32_t> owed_armour_;
    std::map<std::uint32_t, std::uint32_t> unique_attempts_;
    std::set<std::uint32_t> parked_uniques_;
    std::map<std::uint32_t, std::uint32_t> flag_attempts_;
    std::set<std::uint32_t> parked_flags_;
};

}  // namespace ks_logic::reconcile
