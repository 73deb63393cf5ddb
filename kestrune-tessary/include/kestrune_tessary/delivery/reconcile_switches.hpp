#pragma once
// Which of the two delivery paths is in charge right now: the reconciler or the core's older
// grant handlers. Three action classes the reconciler may own (from RECONCILE_APPLY), a dry-run
// switch (RECONCILE_DRYRUN), the armed cell holding the armed reconciler, and the refused flag.
// The reconciler owns a class only while the class is on, dry run is off, the cell is armed and
// no refusal is held. The environment is read afresh at every call, so a change takes effect at
// the next one.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kestrune_tessary/delivery/reconcile_store.hpp"
#include "ks_logic/delivery/reconcile.hpp"

namespace kestrune_tessary::reconcile_io {

using ks_logic::reconcile::ApplyClasses;
using ks_logic::reconcile::GrantPacing;

// Reads one environment variable: nothing when unset; the bytes as they stand otherwise.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;

namespace test_support {
// Replaces the reader; an empty function goes back to the process environment.
void set_env_reader(EnvReader reader);
}  // namespace test_support

ApplyClasses apply_classes_from_env();
GrantPacing grant_pacing_from_env();
// RECONCILE_DRYRUN is exactly "1".
bool dry_run_from_env();

// "dry-run (logs plan, applies nothing)", "baseline (owns no class; old handlers authoritative)"
// or "apply=flags,goods,ledger" (the owned classes, in that order).
std::string mode_text();

// The content of the armed cell; session start assembles it.
struct ArmedReconciler {
    ks_logic::reconcile::Reconciler planner;
    ReconcileStore store;
    std::string identity_text;  // replaced by every set_config
    std::set<std::uint32_t> owed_goods;
    std::set<std::uint32_t> owed_armour;
    std::int32_t save_slot = -1;  // -1: the store is never written
    std::uint32_t armed_identity = 0;
    std::unique_ptr<ks_logic::reconcile::ReconcileBackend> backend;
    // Armed on a save with no marker: where that save stands, written into the character's
    // record once the first marker is stamped (a save rolled back to before it stands there).
    std::optional<std::int64_t> unmarked_at;
    // A stamp the game accepted but that did not read back (a band block the game does not
    // hold) was said once.
    bool marker_unlanded_said = false;
    // Armed on a save with neither marker nor record whose older-path cursor says the character
    // was played before: its start items are the backfill's, also in a bag that reads empty.
    bool start_items_to_backfill = false;
};

// Whether the cell holds an armed reconciler; takes no lock.
bool is_armed();

// Sets the cell. False, with `state` dropped, when it is already set. When the same character
// (identity text and save slot) was released at a world exit part-way through an index that owes
// several entries and arms again at that index, the planner takes back how far it got.
bool arm(ArmedReconciler state);

// Runs `body` with the armed reconciler locked. False (and `body` not run) when the cell is not
// set or its lock is poisoned.
bool with_armed(const std::function<void(ArmedReconciler&)>& body);

// The refused flag: set while a refusal is recorded. Read by the core's check reporting, the
// overlay and bingo on any thread.
bool refusal_latched();

bool owns_flags();
bool owns_goods();
bool owns_ledger();

// The core's per-tick hand-over of the configuration to the armed reconciler. A configuration of
// another room or slot than the one armed (its non-empty seed with its identity text hash to
// another identity) is not handed over: it is a room change, refused as such.
void set_config(ks_logic::reconcile::ReconcileConfig config);
// The configuration the armed planner holds (null when nothing is armed), to prepare the next
// one against away from the frame.
std::shared_ptr<const ks_logic::reconcile::ReconcileConfig> armed_config();
// set_config for a configuration prepared against armed_config(): the same checks and the same
// result, without the comparison and the tables on the frame. False, with nothing handed over,
// when nothing is armed or the armed planner's configuration is no longer the one prepared
// against; what the planner let go of is left in `prepared` (see Reconciler::set_prepared_config).
bool set_prepared_config(ks_logic::reconcile::PreparedConfig& prepared);

// True unless the reconciler owns the ledger and has not yet passed every start item's index.
// A reconciler that is to own the ledger but has not armed for the loaded character yet (session
// start still ahead, or the armed one belongs to another save slot) has not passed them either:
// it may arm fresh and hand out the start items itself.
bool ledger_caught_up();

// Everything above as a freshly started process has it: no armed reconciler, no refusal, no
// kept positions. For harnesses that run many sessions in one process.
void reset_process_state();

}  // namespace kestrune_tessary::reconcile_io
