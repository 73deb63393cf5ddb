#pragma once
// The session state: everything the client holds for one running game, built once at start-up
// and locked for a whole frame by the per-frame task and by the overlay.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kestrune_tessary/delivery/auto_equip.hpp"
#include "kestrune_tessary/delivery/keyitems.hpp"
#include "kestrune_tessary/progression/lock_hints.hpp"
#include "ks_logic/progression/tracker.hpp"
#include "ks_logic/delivery/reconcile_config.hpp"
#include "kestrune_tessary/runtime/off_frame.hpp"
#include "kestrune_tessary/core/seed_config.hpp"
#include "kestrune_tessary/core/map_pin_follower.hpp"
#include "kestrune_tessary/integrations/map_engine.hpp"
#include "ks_logic/overlay/map_colors.hpp"
#include "ks_logic/overlay/lock_hints.hpp"
#include "ks_logic/checks/sweep_clause.hpp"
#include "ks_logic/integrations/tobbin.hpp"
#include "ks_logic/bingo/board.hpp"
#include "ks_logic/checks/collect_cue.hpp"
#include "ks_logic/core/items.hpp"
#include "ks_logic/core/mfg_targets.hpp"
#include "ks_logic/checks/flagpoll.hpp"
#include "ks_logic/checks/sweep_watch.hpp"
#include "ks_logic/core/save_state.hpp"
#include "ks_logic/overlay/toast.hpp"
#include "shared/clock.hpp"
#include "shared/config.hpp"
#include "shared/core.hpp"
#include "shared/core_driver.hpp"
#include "shared/error.hpp"
#include "tessary_rs/interned_text.hpp"

namespace kestrune_tessary::core {

// Progressive item names, their counters and the highest stream index counted. The counts are
// the bound character's: each character has its own tiers. When another character is bound (or
// the first after the save file was read, whose counts may be another character's), they are
// counted afresh from the stream below that character's cursor, `recount_until`, before its walk
// goes on.
struct ProgressiveState {
    std::set<std::string> names;
    std::unordered_map<std::string, std::int32_t> counters;
    std::int64_t high_index = -1;
    std::optional<std::int32_t> character;
    bool recounting = false;
    std::int64_t recount_until = 0;
    std::int64_t counted_through = 0;

    explicit ProgressiveState(std::set<std::string> item_names = {}) : names(std::move(item_names)) {}
    // Absent when the set is empty or does not hold the name.
    std::optional<std::string> find(std::string_view name) const;
};

// A received-items stream shorter than the bound cursor, as first seen.
struct ReceiveRepair {
    std::uint64_t stream_length = 0;
    std::uint64_t first_seen_ms = 0;
};

// The delayed second look at the item-lot edits after a world entry.
struct SuppressionRearm {
    std::uint64_t entered_at_ms = 0;  // session clock at the entry
    std::uint8_t stage = 0;           // delays passed so far (0, 1 or 2)
    bool pending = false;
};

// The slot data's tables that the honeblade split consults (filled by the slot-data application).
struct KeyItemTables {
    // Name -> records of goods row 2919.
    std::unordered_map<std::string, std::vector<std::uint32_t>> name_records;
    // The region configuration's name -> flag table; absent without a region configuration.
    std::optional<std::unordered_map<std::string, std::uint32_t>> name_flag;
    std::unordered_map<std::string, std::vector<std::uint32_t>> name_flag_list;
    // Framework item id -> ids, and -> copies per grant.
    std::unordered_map<std::int64_t, std::vector<std::uint32_t>> key_list;
    std::unordered_map<std::int64_t, std::uint32_t> key_count;
};

// A boss of the seed whose defeat is a check ("Felled: " and the boss name).
struct BossLockDef {
    std::string name;
    std::int64_t location = 0;
    std::uint32_t defeat_flag = 0;
};

// A slot-data application under way: a large seed's is spread over several ticks.
struct SlotDataRun;
// The static tables of the next slot-data application, read off the frame while the connection
// is made (slot_data_apply).
struct StaticTablesRead;
// The save-state file read ahead of the arming (save_persistence).
struct SaveFileRead;

// A region that attunes when enough of its locations are checked.
struct AttunementGate {
    std::unordered_set<std::int64_t> members;
    std::uint32_t threshold = 0;
};

// The flag poll's tables and state for one seed (cleared by the per-seed reset).
struct FlagPollState {
    // Tables, installed with the slot data.
    ks_logic::flagpoll::FlagSweepGroups flag_sweeps;
    ks_logic::flagpoll::LocationSweepGroups location_sweeps;
    std::vector<BossLockDef> boss_locks;
    std::map<std::string, AttunementGate> attunement_gates;
    std::map<std::string, std::vector<std::uint32_t>> bloom_flags;
    std::unordered_map<std::int64_t, std::string> location_regions;
    std::unordered_map<std::int64_t, std::uint32_t> key_item_guard;
    // The location-flag table's entries as a list, shared with the polls that walk it.
    std::shared_ptr<const std::vector<std::pair<std::int64_t, std::uint32_t>>> entries;

    // What the polls have shown, once per seed.
    std::unordered_set<std::uint32_t> felled_bosses;
    std::unordered_set<std::uint32_t> sweep_banners_shown;
    std::unordered_set<std::uint32_t> implied_terminal_logged;
    std::map<std::uint32_t, bool> sweep_census;
    ks_logic::sweep_watch::SweepWatchState sweep_watch;
    // The last poll's group observations and the guarding flags of the checked locations it
    // handed the pickup sync: a poll that reads the same again (nearly every poll) has nothing
    // to rebuild.
    std::vector<ks_logic::sweep_watch::SweepObservation> observed_groups;
    std::vector<std::uint32_t> synced_collected;
    // The entries table `synced_collected` was read from, in whose order it stands.
    std::shared_ptr<const std::vector<std::pair<std::int64_t, std::uint32_t>>> synced_entries;

    // Swept members' flags not yet confirmed set, and the burst that drains them.
    struct FlushBurst {
        shared::Clock::Monotonic started;
        std::size_t peak = 0;
        std::uint32_t ticks = 0;
    };
    std::vector<std::uint32_t> owed_sweep_flags;
    std::optional<FlushBurst> flush_burst;

    bool attunement_primed = false;
    std::set<std::string> attuned_regions;

    // A poll under way: a large table is read over several ticks (flag_poll).
    struct PollPass;
    std::shared_ptr<PollPass> pass;
};

// The lock-hint progress the Settings menu shows: surface checks made against the price of the
// next hint.
struct LockHintStats {
    std::uint64_t progress = 0;
    std::uint64_t cost = 0;
};

// A hint that names a location of the own world (or a watched one), as the tracker and the map
// colours read it.
struct HintedLocation {
    std::string item;
    std::string receiver;
    std::int64_t location = 0;
    bool mine = false;  // the own player is the finder
    bool found = false;
};

// The tracker's distinct region names, kept until the seed's location regions change.
struct TrackerRegionNames {
    const void* source = nullptr;
    std::size_t size = 0;
    std::vector<std::string> names;
};

// One map-engine publication (lot styles or check states).
struct MapPublishState {
    std::optional<std::string> status;  // none shows the default text
    std::uint64_t next_due = 0;         // ms
    bool switch_applied = true;
    bool published = false;             // a non-empty list is live in the engine
};

// The received-item tallies of the history pass, counted on from where the last pass stopped:
// the stream only grows while one connection lasts, so a frame counts just the new items, and a
// long stream is counted over several frames. `stones`, `fragments` and `flask_upgrades` are the
// last complete count, what the steps read; a count still under way never lowers them.
struct ReceivedTallies {
    std::uint64_t connection = 0;  // the driver's connection of the count under way
    std::size_t through = 0;       // stream items counted
    bool stones_on = false;        // the stone switch they were counted under
    ks_logic::items::StoneTally stones;
    std::uint64_t fragments = 0;
    std::uint64_t flask_upgrades = 0;  // items named "Progressive Flask Upgrade"
    // The count under way; handed to the fields above once it reaches the stream's end.
    ks_logic::items::StoneTally counting_stones;
    std::uint64_t counting_fragments = 0;
    std::uint64_t counting_flask_upgrades = 0;
};

// Where the talismans and spells of the received stream stand, counted on like the tallies: the
// talisman walk runs always, the spell walk only while the player is in the world and the goods
// table is loaded (a spell is told from other goods by its row).
struct EquipStream {
    std::uint64_t connection = 0;
    std::size_t talismans_through = 0;
    std::uint64_t talismans = 0;
    std::uint8_t satchels = 0;
    std::unordered_map<std::size_t, auto_equip::StreamPosition> talisman_at;  // by receive index
    std::size_t spells_through = 0;
    std::uint64_t spells = 0;
    std::uint8_t pebbles = 0;
    std::unordered_map<std::size_t, auto_equip::SpellPosition> spell_at;
    // Every spell walked, in receive order, with its index (for the backfill list).
    std::vector<std::pair<std::size_t, auto_equip::BackfillEntry>> spell_list;
    // The backfill list handed over last: the receive cursor and the spells it covered.
    std::optional<std::pair<std::size_t, std::size_t>> pending_for;
    // What each goods row is to the walk (a row is looked up once).
    std::unordered_map<std::uint32_t, auto_equip::SpellClass> class_of_row;
};

// The start grants of the loaded seed: what is done, and the timer that tells the player has
// stood still in the world long enough to be written to.
struct StartGrantProgress {
    bool graces_applied = false;
    bool unique_settled = false;
    std::set<std::size_t> unique_decided;
    std::set<std::size_t> unique_warned;
    bool sentinel_warned = false;
    std::optional<std::uint32_t> stable_region;
};

// The names of the received items, counted on like the tallies above. Within one connection the
// set only grows; the stream of a new connection is walked into `rebuilt` while `names`, the last
// complete set, stays in use until the walk reaches the stream's end.
struct ReceivedNames {
    std::uint64_t connection = 0;
    std::size_t through = 0;
    keyitems::ReceivedNameSet names;
    std::optional<keyitems::ReceivedNameSet> rebuilt;
    // Changes whenever `names` does (0: the empty set it starts as), and is never reused in the
    // process: what was derived from the set stays good while it holds.
    std::uint64_t generation = 0;
};

// Session start's tables over a long stream, being built off the task thread (reconciler phase).
struct SessionStartBuild;
struct ClassifiedItems;
struct ConfigHandover;

// The reconciler's configuration, its received entries added as the stream grows (their meaning
// comes from the seed's tables, fixed until the per-seed reset).
struct ReconcileFeed {
    std::uint64_t connection = 0;
    std::size_t through = 0;
    ks_logic::reconcile::ReconcileConfig config;
    bool sent = false;  // handed to the armed reconciler as it stands
    // Region locks in the feed: each is fed as nothing until the lock riders have seen it in
    // this binding, so the reconciler's open flag cannot hide the region from the riders.
    std::vector<std::size_t> region_lock_entries;
    // While set, the configuration is with session start's build and the feed waits for it.
    std::shared_ptr<SessionStartBuild> build;
    // A long stream is classified a slice per frame: until it is through, the configuration is
    // not handed on and nothing waits on it as if it were complete.
    bool catching_up = false;
    // A long catch-up's classification of each distinct item, kept from frame to frame while the
    // tables it was made from stand.
    std::shared_ptr<ClassifiedItems> classified;
    // While set, a long configuration is being prepared for the armed planner off the frame; the
    // configuration waits with it (read through fed_config) and the feed waits for it.
    std::shared_ptr<ConfigHandover> handover;
    // Set when what the feed classified by no longer stands (a built-in lock table armed during
    // the grant walk): the feed is classified again from the start on the next reconciler step,
    // never under the walk that reads it.
    bool reclassify = false;
};

// An armour bundle the grant loop is part-way through handing out itself: the character and
// receive index it belongs to and how many of its members the game already took, so that a
// member the game could not take is the only one tried again.
struct KeptBundle {
    std::optional<std::int32_t> character;
    std::int64_t index = -1;
    std::size_t placed = 0;
};

// The goal gate's regions not yet completed, kept until what they were worked out from grows:
// checked locations and viewed shop checks only ever grow, so their counts tell a change.
struct OutstandingRegionsCache {
    std::uint64_t connection = 0;
    std::size_t counted = 0;
    std::size_t checked = 0;
    std::size_t viewed = 0;
    std::optional<std::string> left_out;
    std::vector<std::string> regions;
    bool valid = false;
};

// The region-lock model's names as the "!grace" search reads them: grace or lock name -> event
// flag, and bundle name -> its flags, each in name order.
struct RegionLockNames {
    std::map<std::string, std::uint32_t, std::less<>> graces;
    std::map<std::string, std::vector<std::uint32_t>, std::less<>> bundles;
};

// The tracker's counts and region rows (overlay/tracker_window.hpp).
struct TrackerSummary;
class TrackerSummaryBuild;

// A generation counter of an overlay view that a seed change invalidates.
struct OverlayView {
    std::uint64_t generation = 0;
};

class CoreState final : public shared::core::Session {
public:
    // Builds the connection driver first (it reads the connection configuration file with its
    // probe switches and starts the first connection); fails when the file cannot be read or
    // parsed. The driver's services run on `clock`.
    static std::expected<std::unique_ptr<CoreState>, shared::Error> create(
        shared::Clock& clock = shared::system_clock(),
        shared::core::DriverServices services = shared::core::DriverServices::production());

    ~CoreState() override;

    void update(bool not_in_world) override;
    std::optional<shared::Error> take_pending_fatal_error() override;
    shared::core::ConnectionDriver* connection_driver() override { return &driver; }
    void core_tick() override;
    void world_entry_hold_frame() override;
    void watch_config() override;
    bool handle_command(std::string_view command, std::optional<std::string_view> arguments) override;
    std::optional<shared::core::SeedTags> seed_tags() const override;
    shared::overlay::ModOverlay* mod_overlay() override;

    // Returns the per-seed fields to their initial values (the connection, the toasts and the
    // overlay's window choices survive).
    void reset_per_seed_state();

    shared::Clock& clock;
    // The connection, the protocol client, the connection log and the connection tags.
    shared::core::ConnectionDriver driver;
    // The seed's DeathLink, TrapLink and RegionSync options, recorded by the slot-data application.
    std::optional<shared::core::SeedTags> tag_options;

    // Receive and persistence cursors.
    ks_logic::save_state::ReceiveStatusTracker receive_status;
    std::int64_t granted_through = 0;
    std::int64_t hooks_through = 0;
    // The furthest the bound character's cursor has stood (its record's `reached`).
    std::int64_t cursor_reached = 0;
    // The bound character's stream positions below this one were passed while the reconciler
    // owned unique goods (its record's `goods_left`), and how far an older path that grants them
    // has looked at them again, with the copies of each progressive item counted on the way.
    std::int64_t goods_left = 0;
    struct GoodsSweep {
        std::int64_t at = 0;
        std::unordered_map<std::string, std::uint32_t> copies;
    } goods_sweep;
    KeptBundle kept_bundle;
    std::uint64_t last_saved_cursor = ~std::uint64_t{0};
    std::map<std::int32_t, ks_logic::save_state::ReceiveCursor> received_cursors;
    // The save slots the file held a cursor for when it was read: characters an earlier run of
    // the older path bound (a binding of this run adds its own entry above, not here).
    std::set<std::int32_t> cursors_in_file;
    // Runes a DeathLink kill withheld, by save slot, until the restore after the respawn ends.
    std::map<std::int32_t, std::uint32_t> withheld_runes;
    // The save-state writes handed to the writer (numbered from 1), the highest whose file is on
    // the disk and the highest that failed (the writer's thread raises them). A later text carries
    // everything an earlier one did, so a landed number covers every number below it.
    std::uint64_t save_writes_submitted = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> save_writes_landed = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> save_writes_failed = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The write that carries the runes a pending DeathLink kill is to withhold; while its writes
    // fail, when the next one is handed over and whether the player has been told.
    std::optional<std::uint64_t> withheld_runes_write;
    std::optional<shared::Clock::Monotonic> withheld_runes_retry_at;
    bool withheld_runes_failure_told = false;
    std::int64_t legacy_received_index = 0;
    std::int64_t traps_received_through = 0;
    std::optional<std::int32_t> bound_character;
    std::optional<std::string> save_path;
    std::optional<ReceiveRepair> receive_repair;
    std::unordered_set<std::uint32_t> flag_poll_baseline;
    bool starting_left_slots_normalized = false;
    bool starting_left_slots_pending = false;
    // The starting loadout has taken this session start's verdict (cleared while there is none).
    bool starting_loadout_classified = false;
    ProgressiveState progressive;
    ks_logic::bingo::EarnedMap bingo_earned;
    ks_logic::bingo::AcquiredMap bingo_acquired;
    // The seed's bingo board, once the board gate has read it; and the square locations already
    // warned about as missing from the slot.
    std::optional<ks_logic::bingo::Board> bingo_board;
    std::set<std::int64_t> bingo_unknown_locations;
    // Phase 31's evaluation of the board, spread over ticks on a large board: the marks and the
    // counter squares' (credit, target) pairs of the last finished pass (what the card shows), the
    // pass under way, and the flags the board watches (built once per board).
    struct BingoPass {
        std::string board;
        std::vector<std::uint8_t> marks;
        std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> progress;
        bool running = false;
        std::size_t next = 0;
        std::vector<std::uint8_t> next_marks;
        std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> next_progress;
        std::optional<std::unordered_set<std::uint32_t>> watched_flags;
    };
    BingoPass bingo_pass;
    // Where the save-state file goes when not in the mod directory (set by tests and tools).
    std::optional<std::filesystem::path> save_directory;
    // Framework item id -> copies per grant, from the slot data.
    std::unordered_map<std::int64_t, std::int64_t> item_counts;
    // The received-items phase of this tick: whether its history pass ran, the trap cursor when
    // the tick began, and the trap names it queued for a TrapLink broadcast.
    bool receive_history_ran = false;
    std::int64_t traps_through_at_tick_start = 0;
    std::vector<std::string> trap_link_names;
    ReceivedTallies received_tallies;
    EquipStream equip_stream;
    // The player's folded play region for the tracker window (none while no player is present).
    std::optional<std::uint32_t> player_folded_region;
    // The names of every item received so far on this connection (the region locks, key items and
    // the goal read them through received_name_set).
    ReceivedNames received_names;
    ReconcileFeed reconcile_feed;
    OutstandingRegionsCache outstanding_regions;

    // Seed identity.
    std::optional<std::string> parsed_seed;
    std::optional<std::string> player_name;
    std::optional<std::string> seed_refusal;
    shared::Clock::Monotonic seed_started_at;
    shared::Clock::Monotonic started_at;

    // The applied slot data of this seed and slot, the room seed it was last applied for (kept
    // across the per-seed reset, so that the next application can name the seed change), and
    // whether the feature handshake of this application is still to run.
    std::optional<SeedConfig> seed_config;
    std::optional<std::string> last_applied_seed;
    bool feature_handshake_pending = false;
    // The notices on screen; they outlive reconnects and seed changes.
    ks_logic::toast::ToastQueue toasts;

    // Per-seed tables filled from the slot data.
    std::optional<std::unordered_map<std::int64_t, std::uint32_t>> item_map;
    std::unordered_map<std::int64_t, std::uint32_t> area_lock_items;
    std::unordered_map<std::int64_t, std::vector<std::uint32_t>> progressive_items;
    std::optional<std::unordered_map<std::int64_t, std::uint32_t>> flag_poll_table;
    std::unordered_set<std::int64_t> sweep_group_locations;
    std::unordered_set<std::int64_t> sweep_granted_locations;
    std::unordered_set<std::int64_t> progression_locations;
    std::unordered_set<std::int64_t> progression_targets;
    std::unordered_set<std::int64_t> slot_locations;
    // The slot's locations of a large slot, gathered a share a tick and put in place with the
    // map-progression tables on the tick after the last share (slot_data_apply).
    struct SlotLocationsGather {
        std::unordered_set<std::int64_t> locations;
        // Their grouping by boss flag, built alongside from the flag-poll table.
        ks_logic::mfg_targets::GroupingMap grouping;
        // Where the walk over the client's location table goes on, and that table, its size and
        // the connection when the walk began: a table that grew since (its walk no longer valid),
        // or another connection's, is walked again from the start.
        std::unordered_map<std::int64_t, bool>::const_iterator next;
        const std::unordered_map<std::int64_t, bool>* table = nullptr;
        std::size_t table_size = 0;
        std::uint64_t connection = 0;
        bool complete = false;
        // `locations` and `targets` reserved off the frame; the walk begins once they are here.
        runtime::OffFrame<std::pair<std::unordered_set<std::int64_t>, std::unordered_set<std::int64_t>>> reserved;
        // Once the walk is complete: the progression locations of the slot, gathered into
        // `targets` a share a tick (the walk over `progression_locations`, of the size it had
        // when it began), before the sweep groups are applied on a tick of their own.
        std::unordered_set<std::int64_t> targets;
        std::unordered_set<std::int64_t>::const_iterator progression_next;
        std::size_t progression_size = 0;
        bool progression_walking = false;
    };
    std::optional<SlotLocationsGather> slot_locations_building;
    std::unordered_set<std::uint32_t> flag_poll_seen;
    FlagPollState flag_poll;
    KeyItemTables key_item_tables;
    // Filled by the region locks; absent while the seed has none.
    std::optional<RegionLockNames> region_locks;

    // Live session state.
    std::set<std::int64_t> pending_checks;  // found, not yet confirmed as sent
    // Checks handed to a connection and not yet seen as checked by the server, and the driver's
    // connection they were last matched against: a connection that dies with a report unsent or
    // unprocessed must not lose it.
    std::set<std::int64_t> reported_checks;
    std::uint64_t reported_checks_connection = 0;
    ks_logic::collect_cue::CollectCueState collect_cue;
    OverlayView tracker_cache;
    OverlayView probe_panel;
    std::uint32_t tick_counter = 0;  // wraps
    // The one-off works that gave way on the tick before (`take_share_turn`), and on this one.
    std::uint8_t shares_owed = 0;
    std::uint8_t shares_owed_next = 0;
    // Whether the DeathLink detection ran on the last tick, and the driver's connection it last
    // ran on while connected.
    bool death_detection_running = false;
    std::uint64_t death_detection_connection = 0;

    // Session flags.
    bool add_item_hook_installed = false;
    bool slot_data_applied = false;
    // The application under way while `slot_data_applied` is still false (slot_data_apply).
    std::shared_ptr<SlotDataRun> slot_data_run;
    std::shared_ptr<StaticTablesRead> static_tables_read;
    std::shared_ptr<SaveFileRead> save_file_read;
    bool save_armed = false;
    // The save-state file exists but could not be read when persistence was armed: nothing is
    // written over it and no receive cursor is bound (its cursors are unknown).
    bool save_unreadable = false;
    bool progression_targets_applied = false;
    bool flag_poll_baseline_held = false;
    bool goal_sent = false;
    // The driver's connection count when the goal status was last sent.
    std::uint64_t goal_sent_connection = 0;
    // Clear after a per-seed reset: the first regions opened are logged, not toasted.
    bool region_notices_primed = false;
    // When the character became stable in the world (set by the start grants; the backfill
    // reads it).
    std::optional<shared::Clock::Monotonic> world_stable_since;
    StartGrantProgress start_grants;
    // The flask step has run once since the state was built (its first raise is not toasted).
    bool flask_step_ran = false;
    bool tracker_open = false;
    bool hint_toasts_enabled = true;
    // The player acknowledged the kept refusal in the tracker; cleared whenever a refusal is raised.
    bool version_mismatch_acknowledged = false;
    std::optional<LockHintStats> lock_hint_stats;
    // The lock-hint ledger of this seed (recreated empty at the per-seed reset).
    lock_hints::LockHintLedger lock_hint_ledger;
    // The tracker's region grouping, rebuilt by every slot-data application.
    ks_logic::tracker::TrackerRegions tracker_regions;
    // Hint notices: log entries scanned (counted as the driver counts appended lines), the hints
    // seen, the own world's hinted locations and the (location, finding slot) pairs of the own
    // items' hints elsewhere.
    std::uint64_t hint_scan_cursor = 0;
    ks_logic::toast::HintToastSeen hint_toast_seen;
    std::map<std::int64_t, HintedLocation> hinted_locations;
    std::set<std::pair<std::int64_t, std::uint32_t>> hinted_for_me;
    std::uint64_t lock_hint_computed_at = 0;
    bool lock_hint_intro_shown = false;
    std::optional<bool> lock_hint_affordable;  // unknown until the first evaluation
    TrackerRegionNames tracker_region_names;
    MapPublishState lot_style_state;
    MapPublishState check_state_state;
    std::string map_pins_summary;
    // The lots the colours can ring, worked out once per connection (the names do not change).
    std::optional<std::uint64_t> colourable_connection;
    std::vector<ks_logic::map_colors::ColourableLot> colourable_lots;
    bool follow_map_pins = false;
    bool color_map_pins = true;
    bool share_check_states = true;
    map_engine::MapPinRecorder map_pin_recorder;
    MapPinFollower map_pin_follower;
    std::optional<bool> map_recorder_connected;  // the connection state the recorder last saw
    // The tracker's names, worked out again only when the connection or the received list changes.
    struct TrackerNames {
        std::optional<std::uint64_t> connection;
        std::size_t received = 0;
        std::unordered_map<std::int64_t, std::string> locations;
        std::vector<std::string> items;
        // The counts and region rows, and a fingerprint of what they were built from.
        std::shared_ptr<const TrackerSummary> summary;
        std::uint64_t summary_key = 0;
        std::set<std::string> summary_open;
        // A summary being built over several frames, and what it is built from.
        std::shared_ptr<TrackerSummaryBuild> build;
        std::uint64_t build_key = 0;
        std::set<std::string> build_open;
        // The seed's sweep members (location labels) and lock placements, read once per connection.
        std::optional<ks_logic::sweep_clause::SweepIndex> sweep_clauses;
        ks_logic::lock_hints::LockPlacements lock_placements;
    } tracker_names;
    bool help_verify_locations = false;
    bool tracker_in_logic_only = false;
    bool tracker_surface_only = false;
    // Lock hints the tracker chose, waiting for the lock-hint feature to buy them.
    std::vector<ks_logic::lock_hints::LockHintPurchase> lock_hint_purchase_queue;
    bool tracker_notes = true;
    bool report_deferred = false;
    bool refusal_shown = false;
    bool region_sync_primed = false;
    bool reconcile_armed = false;

    // World edge. The in-world byte follows the player (set at entry, cleared at exit); a frame
    // without the player is noted even when the driver holds the tick back, so that the next
    // tick sees the exit. The world-entry toasts show once per process (this state lives as long
    // as the process) and survive the per-seed reset, as the in-world byte does.
    bool in_world = false;
    bool world_exit_noted = false;
    SuppressionRearm suppression_rearm;
    bool icon_toast_shown = false;
    bool backup_toast_shown = false;
    // The companion library's synchronisation. Its identity, "{room seed}:{slot}" of the connection
    // the per-seed state was last set up for, is kept for every seed: a different one while
    // connected is a change of slot (or room) and resets the per-seed state.
    ks_logic::tobbin::TobbinSyncState tobbin;

private:
    CoreState(shared::Clock& clock, shared::core::ConnectionDriver driver);
    std::unique_ptr<shared::overlay::ModOverlay> overlay_part_;
};

// The per-frame core tick; the driver runs it once the connection and the world allow.
void tick(CoreState& core);

}  // namespace kestrune_tessary::core
