#include "kestrune_tessary/core/reconciler_phase.hpp"
#include "shared/core_driver.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "kestrune_tessary/bingo/bingo_state.hpp"
#include "kestrune_tessary/core/core_helpers.hpp"
#include "kestrune_tessary/runtime/file_jobs.hpp"
#include "kestrune_tessary/core/key_items_phase.hpp"
#include "kestrune_tessary/core/save_persistence.hpp"
#include "kestrune_tessary/delivery/keyitems.hpp"
#include "kestrune_tessary/delivery/reconcile_io.hpp"
#include "kestrune_tessary/delivery/reconcile_tick.hpp"
#include "kestrune_tessary/delivery/session_start.hpp"
#include "kestrune_tessary/delivery/startgrants.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/inventory_ptr.hpp"
#include "kestrune_tessary/shops/shop_sell.hpp"
#include "platform/os/prefetch.hpp"
#include "ks_base/clock.hpp"
#include "ks_base/log.hpp"
#include "tessary_rs/client/client.hpp"

namespace kestrune_tessary::core {

namespace {

namespace rc = ks_logic::reconcile;

constexpr std::uint32_t kReconcilerGoodsCategory = 0x40000000u;
constexpr std::uint32_t kProgressiveFallback = 0x40000B67u;
// The start flag every seed wants set when it has no start configuration of its own.
constexpr std::uint32_t kDefaultStartFlag = 82001;

rc::ReceivedKind progressive_kind(const std::vector<ks_logic::slot_data::ProgressiveGrantTier>& tiers) {
    rc::ReceivedKind::Progressive kind{kProgressiveFallback, {}};
    for (const auto& tier : tiers) {
        rc::ProgressiveTier out{{}, tier.flags, tier.consumed};
        for (const std::uint32_t row : tier.goods) out.goods.push_back(kReconcilerGoodsCategory | (row & 0x0FFFFFFFu));
        kind.tiers.push_back(std::move(out));
    }
    return kind;
}

// A region lock that the reconciler would keep as flags.
bool is_region_lock_flags(const SeedTables& seed, const std::string& name, const rc::ReceivedKind& kind) {
    if (!seed.seed_config || !std::holds_alternative<rc::ReceivedKind::Flags>(kind.value)) return false;
    return seed.seed_config->region_locks.region_open_flags.contains(name);
}

// From this many received entries on, what session start reads and derives (the planner's copy
// of the configuration, its tables, the store file and the save files beside it) is made off the
// task thread: over 20,000 items the tables alone take tens of milliseconds.
constexpr std::size_t kOffFrameConfig = 2048;

// A stream longer than this is also classified against the clock: the count alone cannot tell
// what a frame's share costs on a slow minute. A stream the size of the test rooms keeps its
// count-only slices.
constexpr std::size_t kTimedClassifyFrom = 4 * kClassifySlice;
// A timed frame's share ends once this much has passed (looked at every kClassifyClockEvery
// entries; a frame always classifies at least that many).
constexpr auto kClassifyTime = std::chrono::microseconds(40);
constexpr std::size_t kClassifyClockEvery = 64;

}  // namespace

// The classifications of each distinct item (by id and name: the same id under another name is
// another item to the classification), with what tells the tables they were made from.
struct ClassifiedItems {
    struct Known {
        std::string name;
        rc::ReceivedKind kind;
        bool region_lock = false;
    };
    // Sizes of the tables the classification reads and the seed they were applied for: the
    // tables are replaced whole when slot data is applied, never edited in place.
    struct Stamp {
        bool seed = false;
        std::optional<std::string> applied_seed;
        std::size_t progressive = 0, region_locks = 0, bundles = 0, item_counts = 0;
        std::optional<std::size_t> item_map;
        bool operator==(const Stamp&) const = default;
    };

    static Stamp stamp_of(const SeedTables& seed) {
        Stamp stamp;
        stamp.seed = seed.seed_config.has_value();
        stamp.applied_seed = seed.last_applied_seed;
        if (seed.seed_config) {
            stamp.progressive = seed.seed_config->progressive_grants.size();
            stamp.region_locks = seed.seed_config->region_locks.region_open_flags.size();
            stamp.bundles = seed.seed_config->armor_bundles.size();
        }
        stamp.item_counts = seed.item_counts.size();
        if (seed.item_map) stamp.item_map = seed.item_map->size();
        return stamp;
    }

    const Known& classify(const SeedTables& seed, std::string_view name, std::int64_t item_id) {
        auto [first, last] = known.equal_range(item_id);
        for (; first != last; ++first) {
            if (first->second.name == name) return first->second;
        }
        Known made{std::string(name), classify_received_item(seed, name, item_id), false};
        made.region_lock = is_region_lock_flags(seed, made.name, made.kind);
        return known.emplace(item_id, std::move(made))->second;
    }

    // What may be kept for the next frame: a region lock's classification also reads the bingo
    // board, which can change at any time, so it is made again.
    void forget_region_locks() {
        std::erase_if(known, [](const auto& entry) { return entry.second.region_lock; });
    }

    Stamp stamp;
    std::unordered_multimap<std::int64_t, Known> known;
};

namespace {

// The start wishes derived from the seed's start grants, kept while the grants stay the same:
// every tick compares against them, and deriving them again each time is the idle tick's cost.
const rc::ReconcileConfig& start_wishes(const SeedTables& seed) {
    struct Derived {
        bool made = false;
        std::optional<startgrants::StartGrantsConfig> grants;
        rc::ReconcileConfig start;
    };
    thread_local Derived derived;
    const startgrants::StartGrantsConfig* grants = seed.seed_config ? &seed.seed_config->start_grants : nullptr;
    const bool same = derived.made && (grants == nullptr ? !derived.grants : derived.grants && *derived.grants == *grants);
    if (same) return derived.start;
    rc::ReconcileConfig start;
    start.start_flags = {kDefaultStartFlag};
    if (grants != nullptr) {
        start.start_grace_flags = grants->start_graces;
        start.start_flags = startgrants::start_flag_ids(*grants);
        start.map_reveal_flags = startgrants::map_reveal_flags(*grants);
        start.start_item_flags = startgrants::start_item_flags(*grants);
        for (const auto id : grants->start_items) start.start_items.push_back({id, 1});
        start.reveal_all_maps = grants->reveal_all_maps;
    }
    derived.made = true;
    derived.grants = grants == nullptr ? std::nullopt : std::optional(*grants);
    derived.start = std::move(start);
    return derived.start;
}

}  // namespace

struct SessionStartBuild {
    rc::ReconcileConfig config;          // the feed's, held here until the build is done
    rc::ReconcileConfig planner_config;  // the planner's own copy
    std::filesystem::path store;
    std::optional<reconcile_io::PreparedSessionStart> prepared;
    std::atomic<bool> done{false};
};

// A configuration for the armed planner made on a worker: over a long stream, copying it,
// comparing it with the planner's and deriving its tables take milliseconds. The feed's
// configuration waits in `source` meanwhile (the frame only reads it there; the worker copies it)
// and goes back to the feed once the worker is done.
struct ConfigHandover {
    std::shared_ptr<rc::ReconcileConfig> source;
    std::optional<rc::PreparedConfig> prepared;
    std::atomic<bool> done{false};
};

namespace {

void start_config_handover(ReconcileFeed& feed) {
    auto handover = std::make_shared<ConfigHandover>();
    handover->source = std::make_shared<rc::ReconcileConfig>(std::move(feed.config));
    feed.config = rc::ReconcileConfig{};
    feed.handover = handover;
    runtime::run_file_job([handover, current = reconcile_io::armed_config()] {
        handover->prepared = rc::prepare_config(*handover->source, current);
        handover->done.store(true, std::memory_order_release);
    });
}

// Once the worker is done: the configuration goes back to the feed and the prepared one to the
// planner; what the planner let go of is dropped off the frame. A planner that changed meanwhile
// (released, armed again) leaves the feed unsent, to be prepared again.
void finish_config_handover(ReconcileFeed& feed) {
    if (!feed.handover->done.load(std::memory_order_acquire)) return;
    const auto handover = std::move(feed.handover);
    feed.handover.reset();
    feed.config = std::move(*handover->source);
    feed.sent = reconcile_io::set_prepared_config(*handover->prepared);
    // Freeing a long configuration and its tables takes a good part of a millisecond. The thread
    // alone owns them: no copy of its body left here could be the last owner.
    auto* dropped = new rc::PreparedConfig(std::move(*handover->prepared));
    runtime::run_file_job([dropped] { delete dropped; });
}

// Hands the feed's configuration to a worker thread that copies it for the planner, derives its
// tables, reads the store file (moving one that neither form reads aside) and lists the folder
// beside it; the worker touches nothing else, and a feed reset meanwhile simply drops the build.
void start_session_start_build(ReconcileFeed& feed, const std::filesystem::path& store) {
    auto build = std::make_shared<SessionStartBuild>();
    build->config = std::move(feed.config);
    build->store = store;
    feed.config = rc::ReconcileConfig{};
    feed.build = build;
    ks_base::log::debug("kestrune_tessary::reconcile_io",
                       "[reconcile] session start: tables of {} received item(s) built off the task thread",
                       build->config.received.size());
    runtime::run_file_job([build] {
        build->planner_config = build->config;
        build->prepared = reconcile_io::prepare_session_start(build->config, build->store);
        build->done.store(true, std::memory_order_release);
    });
}

}  // namespace

rc::ReceivedKind classify_received_item(const SeedTables& seed, std::string_view name, std::int64_t item_id) {
    const std::string key(name);
    if (seed.seed_config) {
        if (auto it = seed.seed_config->progressive_grants.find(key); it != seed.seed_config->progressive_grants.end()) {
            return progressive_kind(it->second);
        }
    }
    // What the name and id stand for among the seed's named entries: a region lock's flags, a
    // honeblade, goods with or without key-item flags.
    KeyItemPlan plan = split_honeblade_checks(seed, name, item_id, 0);
    if (plan.kind == KeyItemPlan::kFlags) {
        // A lock's flags, then its region's graces. The region steps relight graces only while
        // they keep the flags themselves; with the flag class handed over, a grace the game or a
        // reload turns off is this class's to set again. A grace the bingo board watches is the
        // player's to touch, as in the region steps.
        rc::ReceivedKind::Flags flags{std::move(plan.flags)};
        const auto& graces = seed.seed_config->region_locks.region_graces;
        if (auto it = graces.find(key); it != graces.end()) {
            for (const std::uint32_t grace : it->second) {
                if (!bingo_state::contains_id(grace)) flags.flags.push_back(grace);
            }
        }
        return flags;
    }
    if (seed.seed_config) {
        if (auto it = seed.seed_config->armor_bundles.find(item_id); it != seed.seed_config->armor_bundles.end()) {
            rc::ReceivedKind::Bundle bundle;
            for (const std::int32_t member : it->second) bundle.members.push_back(static_cast<std::uint32_t>(member));
            return bundle;
        }
    }
    switch (plan.kind) {
        case KeyItemPlan::kHoneblade:
            return rc::ReceivedKind::Flags{std::move(plan.flags)};
        case KeyItemPlan::kUniqueGoods:
            return rc::ReceivedKind::UniqueGoods{plan.host_item, std::move(plan.flags)};
        case KeyItemPlan::kGoods:
            // Whether it is the echo of a native sale depends on where it was found, not on what
            // it is: the feed marks that per entry.
            return rc::ReceivedKind::Ledgered{plan.host_item, plan.count, false};
        default:
            break;
    }
    return rc::ReceivedKind::Nothing{};
}

const rc::ReconcileConfig& fed_config(const ReconcileFeed& feed) {
    return feed.handover ? *feed.handover->source : feed.config;
}

bool reconciler_takes(const rc::ReceivedKind& kind) {
    return std::visit(
        [](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, rc::ReceivedKind::UniqueGoods>) {
                return reconcile_io::owns_goods();
            } else if constexpr (std::is_same_v<K, rc::ReceivedKind::Ledgered> ||
                                 std::is_same_v<K, rc::ReceivedKind::Bundle> ||
                                 std::is_same_v<K, rc::ReceivedKind::Progressive>) {
                return reconcile_io::owns_ledger();
            } else {
                return false;
            }
        },
        kind.value);
}

bool update_reconcile_config(const TickContext& ctx, SessionStartState& session_start, ReceiveState& receive,
                             const SeedTables& seed, TickFrame& frame, std::size_t slice) {
    slice = std::max<std::size_t>(slice, 1);
    ReconcileFeed& feed = session_start.reconcile_feed;
    const auto* client = connected_client(ctx);
    const std::size_t length = client == nullptr ? 0 : client->received_items.size();
    bool changed = false;
    if (feed.connection != ctx.driver.connections || feed.through > length || feed.reclassify) {
        feed = ReconcileFeed{};
        feed.connection = ctx.driver.connections;
        changed = true;
    }
    rc::ReconcileConfig& config = feed.config;
    static const std::string kNoText;
    const std::string& room_seed = frame.room_seed ? *frame.room_seed : seed.parsed_seed ? *seed.parsed_seed : kNoText;
    const std::string& identity = seed.seed_config ? seed.seed_config->player_name : kNoText;
    if (config.room_seed != room_seed || config.identity != identity) {
        config.room_seed = room_seed;
        config.identity = identity;
        changed = true;
    }
    {
        // The start wishes of the seed; a seed without start-grant data still wants 82001.
        const rc::ReconcileConfig& start = start_wishes(seed);
        if (config.start_grace_flags != start.start_grace_flags || config.start_flags != start.start_flags ||
            config.map_reveal_flags != start.map_reveal_flags || config.start_item_flags != start.start_item_flags ||
            config.start_items != start.start_items || config.reveal_all_maps != start.reveal_all_maps) {
            config.start_grace_flags = start.start_grace_flags;
            config.start_flags = start.start_flags;
            config.map_reveal_flags = start.map_reveal_flags;
            config.start_item_flags = start.start_item_flags;
            config.start_items = start.start_items;
            config.reveal_all_maps = start.reveal_all_maps;
            changed = true;
        }
    }
    if (client != nullptr) {
        const std::size_t end = length - feed.through > slice ? feed.through + slice : length;
        const bool timed = length > kTimedClassifyFrom;
        const auto started = ks_base::work_now();
        std::size_t since_clock = 0;
        // The whole stream's room at once, and as much again for what arrives later: grown by
        // doubling, the table would be moved whole into a fresh block (and the old one handed
        // back to the system) on some frame of the catch-up, or on the first item after it.
        // Room not yet written to costs no memory.
        if (feed.through < end && config.received.capacity() < length) {
            config.received.reserve(2 * length);
            // A long stream's table is a block fresh from the system: the file-jobs worker maps its
            // pages ahead of the catch-up, which would otherwise pay a fault for every few dozen
            // entries and, its time share spent on them, take hundreds of frames.
            if (timed) {
                const auto* free_from = config.received.data() + config.received.size();
                const std::size_t bytes = (config.received.capacity() - config.received.size()) * sizeof(rc::ReceivedEntry);
                runtime::run_file_job([free_from, bytes] { platform::os::prefault_writable(free_from, bytes); });
            }
        }
        // A stream repeats its items many times over: each distinct item is classified once
        // within a call, and over a timed catch-up once while the tables stand.
        std::optional<ClassifiedItems> this_call;
        ClassifiedItems* classified = nullptr;
        if (timed && feed.through < end) {
            auto stamp = ClassifiedItems::stamp_of(seed);
            if (!feed.classified || feed.classified->stamp != stamp) {
                feed.classified = std::make_shared<ClassifiedItems>();
                feed.classified->stamp = std::move(stamp);
            }
            classified = feed.classified.get();
        } else if (feed.through < end) {
            feed.classified.reset();
            classified = &this_call.emplace();
        }
        for (; feed.through < end; ++feed.through) {
            if (timed && ++since_clock > kClassifyClockEvery) {
                if (ks_base::work_now() - started >= kClassifyTime) break;
                since_clock = 1;
            }
            const auto& received = client->received_items[feed.through].item.item;
            const ClassifiedItems::Known& known = classified->classify(seed, received.name.str(), received.id);
            rc::ReceivedKind kind = known.kind;
            if (auto* ledgered = std::get_if<rc::ReceivedKind::Ledgered>(&kind.value)) {
                // This player's own find, bought at a shop row that sold it natively: the sale
                // handed it out already, and only the watermark moves past it.
                const auto& located = client->received_items[feed.through].item;
                const bool own_world =
                    located.sender && located.receiver && located.sender->slot == located.receiver->slot;
                if (own_world && shop_sell::echo_skip_check(located.location.id)) ledgered->delivered = true;
            }
            if (known.region_lock) {
                feed.region_lock_entries.push_back(feed.through);
                if (static_cast<std::int64_t>(feed.through) >= receive.hooks_through) kind = rc::ReceivedKind::Nothing{};
            }
            config.received.push_back(
                rc::ReceivedEntry{received.name.str(), std::move(kind), static_cast<rc::ReceiveIndex>(feed.through)});
            changed = true;
        }
        feed.catching_up = feed.through < length;
        if (!feed.catching_up) {
            feed.classified.reset();
        } else if (feed.classified) {
            feed.classified->forget_region_locks();
        }
        // A lock is the reconciler's only once its riders have seen it in this binding; a new
        // binding walks the stream again from the start, so the locks wait for it again.
        for (const std::size_t index : feed.region_lock_entries) {
            if (index >= config.received.size()) continue;
            auto& entry = config.received[index];
            const bool seen = static_cast<std::int64_t>(index) < receive.hooks_through;
            const bool held_back = std::holds_alternative<rc::ReceivedKind::Nothing>(entry.kind.value);
            if (seen && held_back) {
                const auto& received = client->received_items[index].item.item;
                entry.kind = classify_received_item(seed, received.name.str(), received.id);
                changed = true;
            } else if (!seen && !held_back) {
                entry.kind = rc::ReceivedKind::Nothing{};
                changed = true;
            }
        }
    }
    auto great_runes = keyitems::great_runes_in_name_set(received_name_set(ctx, receive), required_great_runes(seed));
    if (great_runes != config.great_rune_flags) {
        config.great_rune_flags = std::move(great_runes);
        changed = true;
    }
    if (changed) feed.sent = false;
    if (client == nullptr) feed.catching_up = false;
    return changed;
}

std::uint64_t stored_receive_cursor(const ReceiveState& receive, std::int32_t save_slot, std::uint32_t play_time_ms) {
    if (auto it = receive.received_cursors.find(save_slot); it != receive.received_cursors.end()) {
        if (2 * std::uint64_t{play_time_ms} >= std::uint64_t{it->second.play_time_ms}) {
            return static_cast<std::uint64_t>(std::max<std::int64_t>(it->second.index, 0));
        }
        return 0;
    }
    return static_cast<std::uint64_t>(std::max<std::int64_t>(receive.legacy_received_index, 0));
}

bool receive_cursor_kept(const ReceiveState& receive, std::int32_t save_slot, std::uint32_t play_time_ms) {
    if (!receive.cursors_in_file.contains(save_slot)) return false;
    const auto it = receive.received_cursors.find(save_slot);
    return it != receive.received_cursors.end() && 2 * std::uint64_t{play_time_ms} >= std::uint64_t{it->second.play_time_ms};
}

PhaseResult reconciler_phase(const TickContext& ctx, const SeedTables& seed, const WorldEdgeState& world,
                             SessionStartState& session_start, ReceiveState& receive, const SaveFileState& save,
                             TickFrame& frame, const std::function<void()>& bind_character) {
    const std::uint64_t now = core_clock_ms(ctx);
    // A frame without the player that no tick has seen may hide a character switch: the armed
    // session and its plan may belong to the character that left. Nothing is armed or applied
    // until this tick's world edge has taken the exit.
    if (seed.slot_data_applied && !world.world_exit_noted) {
        ReconcileFeed& feed = session_start.reconcile_feed;
        if (feed.handover) finish_config_handover(feed);
        if (!feed.build && !feed.handover) update_reconcile_config(ctx, session_start, receive, seed, frame);
        if (feed.handover) {
            // The feed waits for its hand-over.
        } else if (session_start.reconcile_armed) {
            if (!feed.sent && !feed.catching_up && reconcile_io::is_armed()) {
                if (feed.config.received.size() >= kOffFrameHandover) {
                    start_config_handover(feed);
                } else {
                    reconcile_io::set_config(feed.config);
                    feed.sent = true;
                }
            }
        } else if (!feed.catching_up && detour::inventory_ptr_usable() && game::main_player() != 0) {
            // Session start waits for the loaded character as the cursor binding sees it: its
            // stored cursor decides where an existing save without a ledger resumes.
            // The store lies in the client's folder, whatever became of the save-state file. Without
            // that folder (the save arming said so) there is nowhere to keep the promise: nothing
            // is armed.
            const auto character = reconcile_io::character_identity();
            const auto store_path = character ? reconcile_store_path(save) : std::nullopt;
            if (character && store_path) {
                const std::filesystem::path& store = *store_path;
                const auto slot = static_cast<std::int32_t>(character->save_slot);
                const std::uint64_t cursor = stored_receive_cursor(receive, slot, character->play_time_ms);
                const bool kept = receive_cursor_kept(receive, slot, character->play_time_ms);
                if (feed.build) {
                    if (feed.build->done.load(std::memory_order_acquire)) {
                        const auto build = std::move(feed.build);
                        feed.config = std::move(build->config);
                        reconcile_io::arm_or_refuse(std::move(build->planner_config), store, cursor,
                                                    std::move(build->prepared), kept, save.damaged_file);
                        feed.sent = true;
                        session_start.reconcile_armed = true;
                    }
                } else if (feed.config.received.size() >= kOffFrameConfig) {
                    start_session_start_build(feed, store);
                } else {
                    reconcile_io::arm_or_refuse(feed.config, store, cursor, std::nullopt, kept, save.damaged_file);
                    feed.sent = true;
                    session_start.reconcile_armed = true;
                }
            }
        }
        // The pass may grant: the cursor and the bingo state it credits must be this
        // character's before it runs, on the tick that arms as on every other.
        bind_character();
        frame.bingo_looked_up = true;
        reconcile_io::reconcile_tick();
    }
    for (auto& line : reconcile_io::take_client_window_lines()) shared::core::log_string(ctx.driver, std::move(line));
    if (auto banner = reconcile_io::refusal_banner()) ctx.toasts.push_owned(std::move(*banner), now);
    if (auto notice = reconcile_io::take_pending_notice()) ctx.toasts.push_owned(std::move(*notice), now);
    if (game::main_player() != 0) reconcile_io::note_in_world(now);
    if (auto warning = reconcile_io::warn_delivery_not_started(now)) ctx.toasts.push_owned(std::move(*warning), now);
    return PhaseResult::next();
}

}  // namespace kestrune_tessary::core
