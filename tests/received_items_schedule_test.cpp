// Random schedules of the second main road: items sent while online and offline, dropped
// connections and reconnects, clean restarts of the game with the client, and moments in which
// the game cannot take an item (a warp that retires the inventory pointer; the first flask while
// the player stands in the starting region). Whatever the order, every item sent lands exactly
// once: never twice at any point, and all of them once the player is back online. The schedules
// per reconciler mode add an armour bundle, a key item with its flag, a progressive item with a
// tier of two goods, a start item, a built-in region lock (the seed has no region tables of its
// own), a seed whose slot data takes several ticks to apply, and characters of other save slots
// (new ones among them); and, drawn per schedule, either the game's own save points and crashes
// that roll it back, or restarts into another reconciler mode; a game without the flag block of
// the client's marker; a full bag while items arrive; and a quit right after a progressive item
// arrived. Each test prints, per mode, how many schedules ran and how often each of these was
// drawn. The tests with modes have one case per mode, named after it (unset, none, flags, goods,
// ledger, unset_dry_run): --gtest_filter='*PerMode.EveryItemSent*/ledger' runs one.
//
// The seed is printed; KS_SCHEDULE_SEED=<seed> replays a run. KS_SCHEDULES=<n> sets how many
// schedules every test drives (per reconciler mode where it has modes); without it, each test's
// own default (KS_MODE_SCHEDULES, KS_CRASH_SCHEDULES and KS_MODE_CRASH_SCHEDULES still set those).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "kestrune_tessary/delivery/reconcile_switches.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "received_road.hpp"
#include "ks_base/log.hpp"

namespace received_items_schedule_test {

using received_road::Road;
namespace fs = std::filesystem;

// The default seeds: see the note above the crash schedules.
constexpr std::uint64_t kScheduleSeed = 3014425611;
constexpr std::uint64_t kModeScheduleSeed = 921259318;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtoull(text, nullptr, 10);
}

constexpr std::int64_t kItems[] = {7001, 7002, 7003, 7004, 7005};
// The flask's cap is 19; a schedule stays below it so that every flask sent is owed.
constexpr std::uint32_t kFlaskLimit = 12;

// The room of the schedules that also send an armour bundle (its two members are protectors), a
// key item whose flag rides with it, a progressive item, the built-in region lock "Fenmarch Lock"
// (the seed has neither region table, so the built-in one arms when it first arrives) and a start
// item; its location flags are many, so that applying the slot data takes several ticks.
constexpr std::string_view kSpecialRoomHead = R"({
  "seed_name": "Road Seed",
  "games": {
    "Kestrune": {"item_name_to_id": {"Herb": 7001, "Shard": 7002, "Coin": 7003, "Key": 7004, "Flask": 7005,
                                     "Warden Set": 7006, "Wraithcall Bell": 7007, "Progressive Lamp": 7008,
                                     "Fenmarch Lock": 7009},
                 "location_name_to_id": {"Chest": 9001}},
    "Lanternfall": {"item_name_to_id": {"Oil": 5001}, "location_name_to_id": {"Crate": 6001}}},
  "players": [
    {"slot": 1, "team": 0, "name": "Tarn", "game": "Kestrune", "locations": {},
     "slot_data": {"versions": "contract/189fbb37 tyworld/1.0.0", "profile": "greenfield", "options": {},
                   "tyIdsToItemIds": {"7001": 1073745824, "7002": 1073745825, "7003": 1073745826,
                                      "7004": 1073745827, "7005": 1073751324, "7007": 1073745828},
                   "itemCounts": {"7003": 3},
                   "startItems": [1073745840],
                   "armorBundles": {"7006": [268435712, 268435968]},
                   "progressiveGrants": {"Progressive Lamp": [{"goods": 4010, "flags": [60120], "consumed": false},
                                                              {"goodsList": [4011, 4013], "flags": [], "consumed": true},
                                                              {"goods": 4012, "flags": [60121], "consumed": false}]},
                   "locationFlags": {)";
constexpr std::string_view kSpecialRoomTail = R"(}}},
    {"slot": 2, "team": 0, "name": "Wren", "game": "Lanternfall", "slot_data": {}, "locations": {}}]
})";
constexpr int kLocationFlags = 6000;
const std::string& special_room() {
    static const std::string room = [] {
        std::string text(kSpecialRoomHead);
        for (int i = 0; i < kLocationFlags; ++i) text += fmt::format("{}\"{}\": {}", i == 0 ? "" : ",", 100000 + i, 1040000 + i);
        return text + std::string(kSpecialRoomTail);
    }();
    return room;
}
constexpr std::int64_t kBundle = 7006;
constexpr std::uint32_t kBundleMembers[] = {0x10000100, 0x10000200};
constexpr std::int64_t kBell = 7007;
constexpr std::uint32_t kBellGoods = 0x40000FA4;
constexpr std::uint32_t kBellFlag = 60110;
// The progressive item: three tiers (the middle one consumed, with two goods), then the fallback
// goods for every further copy. A schedule sends it at most four times.
constexpr std::int64_t kLamp = 7008;
const std::vector<std::vector<std::uint32_t>> kLampTiers = {{0x40000FAA}, {0x40000FAB, 0x40000FAD}, {0x40000FAC}};
constexpr std::uint32_t kLampTierFlags[] = {60120, 0, 60121};
constexpr std::uint32_t kLampFallback = 0x40000B67;
constexpr std::uint32_t kLampLimit = 4;
constexpr std::int64_t kLock = 7009;
constexpr std::uint32_t kLockFlag = 73100;
constexpr std::uint32_t kStartItem = 0x40000FB0;
// What every character the game makes carries from the start (none of the items above).
constexpr std::uint32_t kStartingKit = 0x40000BB8;
// The blocks of the game's event flags the schedules with flags keep: the client's band (75),
// the key item's flag (60), the built-in lock's (73) and the blocks the key-item and region steps
// read. A game without the band's block takes the marker's writes and keeps nothing.
const std::vector<platform::host::sim::FlagBlock> kFlagBlocks = {{0}, {60}, {73}, {75}, {76}, {1000}, {10019}};
const std::vector<platform::host::sim::FlagBlock> kFlagBlocksWithoutBand = {{0}, {60}, {73}, {76}, {1000}, {10019}};
constexpr std::uint32_t kBandFirst = 75000, kBandLast = 75119;

struct Options {
    bool special = false;  // bundles, the key item, the lock, the start item, event flags, other slots
    bool crashes = false;  // save points and crashes that roll the game back to the last one
    // The progressive item too.
    bool progressive = false;
    // The events drawn per schedule besides: restarts into another mode, a game without the band's
    // block, a full bag, a quit right after a progressive item, new characters and reconnects.
    bool more = false;
    // New characters start with an empty bag instead of the game's starting kit (a bag that reads
    // empty, as one not loaded yet does).
    bool empty_bags = false;
};

// How often each kind of event was drawn, by its name.
using Drawn = std::map<std::string, std::uint64_t>;

// What a schedule left with the characters that played, against what was sent.
struct Tally {
    std::uint64_t lost = 0;     // sent, never held by a character that played
    std::uint64_t doubled = 0;  // held beyond what was sent
    bool switched = false;      // the schedule switched characters through the title menu
    // At the end a character was loaded while the client stayed bound to another slot's (a
    // title-menu switch the client did not follow: kept apart so that such a fault shows).
    bool stale_binding = false;
    // The bag was full at some point: counted apart (see the per-mode test).
    bool full_bag = false;
    // The game has no block for the marker, whose band also keeps the bundle's receipt, and the
    // bundle was sent: no receipt can be begun, so the bundle waits for good (what the README's
    // list says the modes cannot keep); counted apart.
    bool bundle_without_band = false;
    // Where every character that played stood at the end, item by item, and the steps drawn: two
    // runs of one seed give the same text.
    std::string outcome;
};

// What one character should hold of each host id once everything sent has landed.
std::map<std::uint32_t, std::uint32_t> owed(Road& road, const std::map<std::int64_t, std::uint32_t>& sent,
                                            bool special) {
    std::map<std::uint32_t, std::uint32_t> out;
    for (auto item : kItems) out[received_road::kItemMap.at(item)] = road.copies(item);
    if (!special) return out;
    auto count = [&](std::int64_t item) {
        auto it = sent.find(item);
        return it == sent.end() ? 0u : it->second;
    };
    for (auto member : kBundleMembers) out[member] = count(kBundle);
    out[kBellGoods] = count(kBell);
    const std::uint32_t lamps = count(kLamp);
    for (std::uint32_t tier = 0; tier < kLampTiers.size(); ++tier) {
        for (const std::uint32_t goods : kLampTiers[tier]) out[goods] = lamps > tier ? 1 : 0;
    }
    const auto tiers = static_cast<std::uint32_t>(kLampTiers.size());
    out[kLampFallback] = lamps > tiers ? lamps - tiers : 0;
    out[kStartItem] = 1;
    return out;
}

// Where delivery stands, for a failure message.
std::string state_text(Road& road, const std::map<std::int64_t, std::uint32_t>& sent, bool special) {
    auto& core = road.core();
    std::string out = "bound " + (core.receive.bound_character ? std::to_string(*core.receive.bound_character) : std::string("none")) +
                      ", cursor " + std::to_string(core.receive.granted_through) + ", saved " +
                      std::to_string(core.save.last_saved_cursor) + ", sent " + std::to_string(road.sent_total()) + ";";
    for (const auto& [id, n] : owed(road, sent, special)) {
        out += " " + std::to_string(id) + ":" + std::to_string(road.world().inventory().held(id)) + "/" + std::to_string(n);
    }
    return out;
}

struct Mode {
    const char* apply;  // nullptr: RECONCILE_APPLY unset
    bool dry_run;
    std::string name() const { return std::string(apply ? apply : "unset") + (dry_run ? " dry run" : ""); }
    bool default_mode() const { return apply == nullptr && !dry_run; }
};
// Every mode: unset (the default), the older path alone, the reconciler owning one class each,
// and a dry run.
constexpr Mode kModes[] = {{nullptr, false}, {"none", false}, {"flags", false}, {"goods", false},
                           {"ledger", false}, {nullptr, true}};

void enter_mode(const Mode& mode) {
    if (mode.apply != nullptr) {
        ::setenv("RECONCILE_APPLY", mode.apply, 1);
    } else {
        ::unsetenv("RECONCILE_APPLY");
    }
    if (mode.dry_run) {
        ::setenv("RECONCILE_DRYRUN", "1", 1);
    } else {
        ::unsetenv("RECONCILE_DRYRUN");
    }
}
void leave_mode() {
    ::unsetenv("RECONCILE_DRYRUN");
    ::unsetenv("RECONCILE_APPLY");
}

// With `tally`, what the characters miss or hold twice at the end is counted instead of asserted;
// `no_double` still asserts after every step that nothing is held beyond what was sent. `mode` is
// the schedule's own; a restart into another mode comes back to it before the end.
void run_schedule(std::uint64_t seed, std::string& trace, const Options& options = {}, Tally* tally = nullptr,
                  bool no_double = false, Drawn* drawn = nullptr, const Mode* mode = nullptr) {
    std::mt19937_64 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    Drawn unused;
    Drawn& count = drawn != nullptr ? *drawn : unused;
    const bool strict = tally == nullptr;
    Road road(options.special ? std::string_view(special_room()) : received_road::kRoom);
    // Each frame finds the same messages and the same work done, whatever the machine's load: a
    // seed replays.
    road.lockstep = true;
    ks_base::log::Capture dbg;
    // Per schedule: the game's save points and crashes, or restarts into another mode (not both:
    // a mode of the older path keeps its cursor in the client's file, which a rollback outruns).
    const bool crashes = options.crashes && (!options.more || pick(2) == 0);
    const bool mode_switches = options.more && !crashes && mode != nullptr;
    // A game that keeps no flags where the marker lies (never with crashes: the marker is what a
    // rollback takes back with the save).
    const bool no_band = options.special && options.more && !crashes && pick(6) == 0;
    if (options.special) road.flag_blocks = no_band ? kFlagBlocksWithoutBand : kFlagBlocks;
    // A character the game makes carries its starting kit: only a bag not loaded yet reads empty.
    if (!options.empty_bags) {
        road.new_character.normal = {{kStartingKit, 1}};
        road.save = road.new_character;
    }
    if (crashes) ++count["schedules with save points and crashes"];
    if (no_band) ++count["schedules whose game has no block for the marker"];
    if (options.special) ++count["schedules whose slot data takes several ticks"];
    std::map<std::int64_t, std::uint32_t> special_sent;
    std::set<std::uint32_t> played{road.save_slot};
    std::uint32_t next_new_slot = 6;
    bool online = true;
    bool bag_full = false;
    const Mode* session_mode = mode;
    // Mostly the player plays on until the client has bound the character (past the world-entry
    // hold); sometimes the next step comes while the client is still waiting.
    auto settle_in = [&] {
        if (online && pick(4) != 0) road.frames_until([&] { return road.core().receive.bound_character.has_value(); });
    };
    auto held_ok = [&]() -> ::testing::AssertionResult {
        if (!road.game) return ::testing::AssertionSuccess();
        for (const auto& [id, n] : owed(road, special_sent, options.special)) {
            if (road.world().inventory().held(id) > n) {
                return ::testing::AssertionFailure() << "host id " << std::hex << id << std::dec << " held "
                                                     << road.world().inventory().held(id) << " times, owed " << n;
            }
        }
        return ::testing::AssertionSuccess();
    };
    // Room in the bag again; a load follows, as the game's own would, after which what a full bag
    // refused is tried again.
    auto make_room = [&] {
        if (!bag_full) return;
        bag_full = false;
        // A warp under way ends first: room made while the player is away would be skipped and
        // leave the bag full for good. At the title menu the next load brings the bag's room back.
        if (road.game && !road.world().in_world()) road.frames_until([&] { return road.world().in_world(); }, 600);
        if (road.game && road.world().in_world()) {
            road.world().set_inventory_capacity(256);
            road.world().warp(11101950);
            road.frames(300);
        }
    };
    road.launch();
    settle_in();
    std::uint32_t flasks = 0;

    const int kinds = options.special ? (crashes || options.more ? 15 : 9) : 7;
    const int steps = 6 + pick(7) + (crashes ? 4 : 0) + (options.more ? 3 : 0);
    for (int step = 0; step < steps; ++step) {
        switch (pick(kinds)) {
            case 0:
            case 1: {  // Wren finds one to three items for Tarn
                std::vector<std::int64_t> items;
                bool lamp = false;
                for (int n = 1 + pick(3); n > 0; --n) {
                    std::int64_t item = kItems[pick(5)];
                    if (item == 7005 && ++flasks > kFlaskLimit) item = 7001;
                    if (options.special && pick(options.progressive ? 2 : 4) == 0) {
                        // The key item and the bundle's protectors are unique: each is sent once,
                        // and so is the lock. The progressive item comes as often as the others.
                        std::int64_t special = 0;
                        const int which = pick(options.progressive ? 5 : 3);
                        special = which == 0 ? kBundle : which == 1 ? kBell : which == 2 ? kLock : kLamp;
                        if (special == kLamp ? special_sent[kLamp] < kLampLimit : !special_sent.contains(special)) {
                            item = special;
                            ++special_sent[item];
                            if (special == kLock) ++count["built-in region locks sent"];
                            if (special == kBundle && bag_full) ++count["bundles sent into a full bag"];
                            lamp = lamp || special == kLamp;
                        }
                    }
                    items.push_back(item);
                }
                road.send(items);
                trace += " send" + std::to_string(items.size());
                if (lamp && options.more && online && pick(3) == 0) {
                    // The game is quit while the progressive item's goods are being handed out.
                    road.frames_until([&] { return road.core().receive.granted_through == static_cast<std::int64_t>(road.sent_total()); }, 300);
                    road.frames(pick(4));
                    road.restart();
                    settle_in();
                    ++count["quits right after a progressive item"];
                    trace += " quit";
                }
                break;
            }
            case 2:
                if (online) {
                    road.go_offline();
                    trace += " offline";
                } else {
                    road.come_online();
                    trace += " online";
                }
                online = !online;
                break;
            case 3:
                make_room();
                road.restart();
                settle_in();
                trace += " restart";
                break;
            case 4:
                if (road.world().in_world()) {
                    road.world().warp(11101950);
                    trace += " warp";
                }
                break;
            case 5: {
                const bool starting = road.world().play_region() != received_road::kStartingRegion;
                road.world().set_play_region(starting ? received_road::kStartingRegion : received_road::kOpenRegion);
                trace += starting ? " start-region" : " open-region";
                break;
            }
            case 7: {  // to the title menu and into the other character
                make_room();
                const std::uint32_t slot = road.save_slot == received_road::kSaveSlot ? 5 : received_road::kSaveSlot;
                road.switch_slot(slot);
                played.insert(slot);
                if (special_sent.contains(kLamp)) ++count["character switches with progressive items"];
                settle_in();
                trace += " slot" + std::to_string(slot);
                break;
            }
            case 8:
            case 9:
                if (crashes) {
                    road.save_point();
                    trace += " save";
                    break;
                }
                if (options.more && next_new_slot < 8) {
                    // A character new to the game: its first connect or reconnect applies the
                    // slot data while it stands in the world.
                    make_room();
                    road.switch_slot(next_new_slot);
                    played.insert(next_new_slot++);
                    settle_in();
                    if (online) {
                        road.go_offline();
                        road.come_online();
                        ++count["reconnects while a new character is in the world"];
                    }
                    trace += " new-slot";
                    break;
                }
                [[fallthrough]];
            case 10:
                if (crashes) {
                    make_room();
                    road.crash();
                    settle_in();
                    ++count["crashes that roll the save back"];
                    trace += " crash";
                    break;
                }
                [[fallthrough]];
            case 11:
            case 12:
                if (options.more && !bag_full && road.world().in_world()) {
                    // The bag fills up: what needs a new place waits until there is room again.
                    road.world().set_inventory_capacity(
                        static_cast<std::uint32_t>(road.world().inventory().normal().size()));
                    bag_full = true;
                    if (tally != nullptr) tally->full_bag = true;
                    ++count["full bags"];
                    trace += " bag-full";
                    if (options.special && !special_sent.contains(kBundle) && pick(3) == 0) {
                        // The bundle's pieces each need a place of their own.
                        road.send({kBundle});
                        ++special_sent[kBundle];
                        ++count["bundles sent into a full bag"];
                        trace += " send-bundle";
                    }
                    break;
                }
                if (options.more && bag_full) {
                    make_room();
                    trace += " bag-room";
                    break;
                }
                [[fallthrough]];
            case 13:
                if (mode_switches) {
                    // The game is quit and started again in another reconciler mode.
                    make_room();
                    const Mode* other = &kModes[pick(static_cast<int>(std::size(kModes)))];
                    road.shut_down();
                    enter_mode(*other);
                    if (other != session_mode) ++count["restarts into another reconciler mode"];
                    session_mode = other;
                    road.launch();
                    settle_in();
                    trace += " mode(" + other->name() + ")";
                    break;
                }
                [[fallthrough]];
            default: {
                const int n = 1 + pick(900);
                road.frames(n);
                trace += " frames" + std::to_string(n);
                break;
            }
        }
        if (strict || no_double) {
            ASSERT_TRUE(held_ok()) << "after step " << step;
        }
    }
    make_room();
    if (mode != nullptr && session_mode != mode) {
        road.shut_down();
        enter_mode(*mode);
        road.launch();
        ++count["restarts into another reconciler mode"];
        trace += " mode(" + mode->name() + ")";
    }

    // Back online, out of the starting region, and given time: every character that played holds
    // everything sent once.
    if (!online) road.come_online();
    for (std::uint32_t slot : played) {
        if (road.save_slot != slot) road.switch_slot(slot);
        if (road.world().in_world()) road.world().set_play_region(received_road::kOpenRegion);
        const bool landed = road.frames_until(
            [&] {
                if (road.world().in_world() && road.world().play_region() == received_road::kStartingRegion) {
                    road.world().set_play_region(received_road::kOpenRegion);
                }
                // The cursor passes an item the reconciler delivers before the item is in the bag.
                bool all_held = true;
                for (const auto& [id, n] : owed(road, special_sent, options.special)) {
                    all_held = all_held && road.world().inventory().held(id) == n;
                }
                return road.delivered() && all_held;
            },
            6000);
        road.frames(60);
        if (strict) {
            ASSERT_TRUE(landed) << "the items sent were not all delivered to the character of slot " << slot << ": "
                                << state_text(road, special_sent, options.special) << [&] {
                                       std::string t;
                                       const auto lines = dbg.messages();
                                       for (std::size_t k = lines.size() > 80 ? lines.size() - 80 : 0; k < lines.size(); ++k) {
                                           t += "\n  " + lines[k];
                                       }
                                       return t;
                                   }();
            for (const auto& [id, n] : owed(road, special_sent, options.special)) {
                EXPECT_EQ(road.world().inventory().held(id), n) << "host id " << std::hex << id << ", slot " << std::dec << slot;
            }
            EXPECT_EQ(road.saved_cursor(), static_cast<std::int64_t>(road.sent_total())) << "slot " << slot;
            // The key item's flag is checked where the reconciler owns the flag class: it sets the
            // flag with the grant.
            if (special_sent.contains(kBell) && road.game->flags && kestrune_tessary::reconcile_io::owns_flags()) {
                EXPECT_TRUE(road.game->flags->get(kBellFlag)) << "the key item's flag, slot " << slot;
            }
            if (road.game->flags && kestrune_tessary::reconcile_io::owns_flags()) {
                const auto lamps = special_sent.contains(kLamp) ? special_sent.at(kLamp) : 0u;
                for (std::uint32_t tier = 0; tier < std::size(kLampTierFlags); ++tier) {
                    if (kLampTierFlags[tier] == 0) continue;
                    EXPECT_EQ(road.game->flags->get(kLampTierFlags[tier]), lamps > tier)
                        << "the progressive tier's flag " << kLampTierFlags[tier] << ", slot " << slot;
                }
            }
            if (special_sent.contains(kLock) && road.game->flags) {
                EXPECT_TRUE(road.game->flags->get(kLockFlag)) << "the built-in lock's region, slot " << slot;
            }
        } else {
            if (road.core().receive.bound_character && *road.core().receive.bound_character != static_cast<std::int32_t>(slot)) {
                tally->stale_binding = true;
            }
            for (const auto& [id, n] : owed(road, special_sent, options.special)) {
                const std::uint32_t held = road.world().inventory().held(id);
                if (held < n) tally->lost += n - held;
                if (held > n) tally->doubled += held - n;
            }
            tally->outcome += fmt::format(" | slot {} at frame {}: {}", slot, road.game->host.frame(),
                                          state_text(road, special_sent, options.special));
            if (std::getenv("KS_SCHEDULE_TRACE") != nullptr) {
                std::printf("received-items schedules: slot %u: %s\n", slot,
                            state_text(road, special_sent, options.special).c_str());
                for (const auto& line : dbg.messages()) std::printf("  %s\n", line.c_str());
            }
        }
    }
    // Counted here, from this schedule's own capture: a capture begun for the next schedule
    // starts empty.
    count["resumed bindings"] += dbg.count("(same character resume)");
    count["markers that did not read back"] += dbg.count("did not read back after the write");
    count["grants held for retry"] += dbg.count("receive watermark held for retry");
    count["inventory pointers retired at a warp"] += dbg.count("retired at warp request");
    if (tally != nullptr) {
        tally->outcome = trace + tally->outcome;
        tally->switched = played.size() > 1;
        tally->bundle_without_band = no_band && special_sent.contains(kBundle);
    }
    if (std::getenv("RECONCILE_DRYRUN") != nullptr && !mode_switches && road.game->flags) {
        // A dry run plans and says what it would do; it writes neither its store nor the band.
        EXPECT_FALSE(fs::exists(road.dir / "reconcile.json"));
        for (std::uint32_t flag = kBandFirst; flag <= kBandLast; ++flag) {
            EXPECT_FALSE(road.game->flags->get(flag)) << "band flag " << flag;
        }
    }
}

// How many schedules a test drives: KS_SCHEDULES for every test, else its own variable or default.
std::uint64_t schedule_count(const char* own, std::uint64_t fallback) {
    return env_number("KS_SCHEDULES", env_number(own, fallback));
}

void print_drawn(const char* test, const std::string& mode, std::uint64_t schedules, const Drawn& drawn) {
    std::printf("%s, mode %s: %llu schedules ran\n", test, mode.c_str(), static_cast<unsigned long long>(schedules));
    for (const auto& [name, n] : drawn) {
        std::printf("%s, mode %s:   %llu %s\n", test, mode.c_str(), static_cast<unsigned long long>(n), name.c_str());
    }
    std::fflush(stdout);
}

// From this many schedules on, the per-mode test fails when an event it lists was never drawn.
constexpr std::uint64_t kEveryEventDrawnFrom = 200;

// The events of the per-mode schedules, as they are counted: drawn by the schedule itself or seen
// in the client's log.
std::vector<std::string> listed_events(const Mode& mode) {
    (void)mode;
    return {"schedules with save points and crashes",
            "crashes that roll the save back",
            "schedules whose game has no block for the marker",
            "schedules whose slot data takes several ticks",
            "built-in region locks sent",
            "full bags",
            "bundles sent into a full bag",
            "quits right after a progressive item",
            "character switches with progressive items",
            "reconnects while a new character is in the world",
            "restarts into another reconciler mode",
            "resumed bindings",
            "markers that did not read back"};
}

TEST(ReceivedItemsSchedules, EveryItemSentLandsExactlyOnce) {
    ::setenv("RECONCILE_APPLY", "none", 1);
    const std::uint64_t seed = env_number("KS_SCHEDULE_SEED", kScheduleSeed);
    const std::uint64_t schedules = schedule_count("KS_SCHEDULES", 200);
    std::printf("received-items schedules: seed %llu (replay with KS_SCHEDULE_SEED=%llu)\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    RecordProperty("seed", std::to_string(seed));
    std::uint64_t ran = 0;
    // What the schedules went through, so that a run that never met a case is visible.
    Drawn counted;
    for (std::uint64_t i = 0; i < schedules; ++i) {
        std::string trace;
        run_schedule(seed + i, trace, {}, nullptr, false, &counted);
        ++ran;
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "schedule " << i << " of seed " << seed << " (its own seed " << seed + i
                          << "):" << trace;
            break;
        }
    }
    const Drawn drawn{{"resumed bindings", counted["resumed bindings"]},
                      {"grants held for retry", counted["grants held for retry"]},
                      {"inventory pointers retired at a warp", counted["inventory pointers retired at a warp"]}};
    print_drawn("received-items schedules", "none", ran, drawn);
    ::unsetenv("RECONCILE_APPLY");
}

// The same schedules with the item reconciler in each of its modes, with bundles, a key item, a
// progressive item, a start item, a built-in lock and characters of other slots, restarts into
// other modes, a game without the band's block, full bags and quits right after a progressive
// item: whichever path delivers a class, every item lands exactly once for each character. What
// a mode cannot keep (the README's list) is counted and printed; the default mode keeps it all.
// Each mode is a test of its own (named after it: unset, none, flags, goods, ledger,
// unset_dry_run), so that a gtest filter picks one and the shards of the suite spread them.
class ReceivedItemsSchedulesPerMode : public ::testing::TestWithParam<Mode> {};

void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name(); }

std::string mode_test_name(const ::testing::TestParamInfo<Mode>& info) {
    std::string name = info.param.name();
    for (char& c : name) {
        if (c == ' ') c = '_';
    }
    return name;
}

TEST_P(ReceivedItemsSchedulesPerMode, EveryItemSentLandsExactlyOnce) {
    const Mode& mode = GetParam();
    const std::uint64_t seed = env_number("KS_SCHEDULE_SEED", kModeScheduleSeed);
    const std::uint64_t schedules = schedule_count("KS_MODE_SCHEDULES", 8);

    std::printf("received-items schedules per mode, mode %s: seed %llu\n", mode.name().c_str(),
                static_cast<unsigned long long>(seed));
    RecordProperty("seed", std::to_string(seed));
    enter_mode(mode);
    Drawn drawn;
    // Every schedule falls in one class, counted and printed apart so that a fault that shows in
    // one kind of schedule only is seen: the default mode loses and doubles nothing in any of
    // them; the others double nothing, and lose only what the README's list says they cannot
    // keep (the older path's cursor run ahead of a rolled-back save).
    struct Class {
        const char* name;
        std::uint64_t schedules = 0;
        Tally tally;
    };
    Class classes[] = {{"no full bag"}, {"a full bag"}, {"the bundle in a game without the marker's block"}};
    std::uint64_t ran = 0;
    for (std::uint64_t i = 0; i < schedules; ++i) {
        std::string trace;
        Tally one;
        run_schedule(seed + i, trace, Options{.special = true, .crashes = true, .progressive = true, .more = true},
                     &one, mode.default_mode(), &drawn, &mode);
        ++ran;
        Class& into = one.bundle_without_band ? classes[2] : one.full_bag ? classes[1] : classes[0];
        ++into.schedules;
        into.tally.lost += one.lost;
        into.tally.doubled += one.doubled;
        if (one.lost != 0 || one.doubled != 0) {
            std::printf("received-items schedules per mode, mode %s: %s, %llu lost and %llu doubled in "
                        "schedule %llu (its own seed %llu):%s\n",
                        mode.name().c_str(), into.name, static_cast<unsigned long long>(one.lost),
                        static_cast<unsigned long long>(one.doubled), static_cast<unsigned long long>(i),
                        static_cast<unsigned long long>(seed + i), one.outcome.c_str());
            std::fflush(stdout);
        }
        if (one.doubled != 0 || (mode.default_mode() && one.lost != 0)) {
            ADD_FAILURE() << "mode " << mode.name() << " lost " << one.lost << " and doubled " << one.doubled
                          << " grant(s) in schedule " << i << " (its own seed " << seed + i << ", " << into.name
                          << "):" << one.outcome;
        }
        if (::testing::Test::HasFatalFailure()) {
            ADD_FAILURE() << "mode " << mode.name() << ", schedule " << i << " (its own seed " << seed + i
                          << "):" << trace;
            break;
        }
    }
    drawn.erase("grants held for retry");
    drawn.erase("inventory pointers retired at a warp");
    print_drawn("received-items schedules per mode", mode.name(), ran, drawn);
    for (const Class& c : classes) {
        std::printf("received-items schedules per mode, mode %s: %s: %llu schedules, %llu grants lost, %llu doubled\n",
                    mode.name().c_str(), c.name, static_cast<unsigned long long>(c.schedules),
                    static_cast<unsigned long long>(c.tally.lost), static_cast<unsigned long long>(c.tally.doubled));
    }
    std::fflush(stdout);
    // A run long enough draws every event of the schedules: one never drawn is a case the
    // schedules claim and never try.
    if (ran >= kEveryEventDrawnFrom) {
        for (const std::string& event : listed_events(mode)) {
            EXPECT_NE(drawn[event], 0u) << "mode " << mode.name() << ": \"" << event << "\" was never drawn in " << ran
                                        << " schedules from seed " << seed;
        }
    }
    leave_mode();
}

}  // namespace received_items_schedule_test

namespace received_items_schedule_test {

// Schedules with crashes: the game saves now and then and a crash rolls it back to its last
// save while the client's files keep what the client last wrote. Every mode's losses and doubles
// are counted and printed; the default mode delivers every item exactly once (it holds nothing
// twice at any step, and nothing is missing or doubled at the end), and no mode doubles one.
// Each schedule that lost or doubled a grant is printed with its seed and how it ended
// (KS_SCHEDULE_TRACE=1 adds the client's log). KS_SCHEDULES=<n> schedules per mode; without it
// KS_CRASH_SCHEDULES=<n> default-mode schedules (24 by default) and KS_MODE_CRASH_SCHEDULES=<n>
// per other mode (3 by default). Schedules that end with a character loaded while the client
// stays bound to another slot's (a title-menu switch the client did not follow) are printed
// apart, and held to the same. The default seed is fixed; a campaign sets KS_SCHEDULE_SEED to
// any seed.
constexpr std::uint64_t kCrashScheduleSeed = 1176663000;

TEST_P(ReceivedItemsSchedulesPerMode, CrashesThatRollTheGameBackLoseAndDoubleNothingInTheDefaultModeAndAreCounted) {
    const Mode& mode = GetParam();
    const bool default_mode = mode.default_mode();
    const std::uint64_t seed = env_number("KS_SCHEDULE_SEED", kCrashScheduleSeed);
    const std::uint64_t n =
        default_mode ? schedule_count("KS_CRASH_SCHEDULES", 24) : schedule_count("KS_MODE_CRASH_SCHEDULES", 3);
    std::printf("received-items crash schedules, mode %s: seed %llu (replay with KS_SCHEDULE_SEED=%llu)\n",
                mode.name().c_str(), static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    RecordProperty("seed", std::to_string(seed));
    const Options crashes{.special = true, .crashes = true};
    enter_mode(mode);
    Tally tally;
    Tally stale;  // schedules that ended bound to another slot's character
    std::uint64_t stale_schedules = 0;
    Drawn drawn;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::string trace;
        Tally one;
        run_schedule(seed + i, trace, crashes, &one, default_mode, &drawn);
        const bool apart = one.stale_binding;
        Tally& into = apart ? stale : tally;
        into.lost += one.lost;
        into.doubled += one.doubled;
        if (apart) ++stale_schedules;
        if (one.lost != 0 || one.doubled != 0) {
            std::printf("received-items crash schedules, mode %s: lost %llu and doubled %llu grant(s) in "
                        "schedule %llu (its own seed %llu%s):%s\n",
                        mode.name().c_str(), static_cast<unsigned long long>(one.lost),
                        static_cast<unsigned long long>(one.doubled), static_cast<unsigned long long>(i),
                        static_cast<unsigned long long>(seed + i),
                        one.stale_binding ? ", bound to another slot's character at the end"
                                          : one.switched ? ", a title-menu switch" : "",
                        one.outcome.c_str());
        }
        // The default mode keeps every item once in every schedule; no mode holds one twice.
        if (one.doubled != 0 || (default_mode && one.lost != 0)) {
            ADD_FAILURE() << "mode " << mode.name() << " lost " << one.lost << " and doubled " << one.doubled
                          << " grant(s) in schedule " << i << " (its own seed " << seed + i << "):" << one.outcome;
        }
        if (::testing::Test::HasFatalFailure()) {
            ADD_FAILURE() << "mode " << mode.name() << ", schedule " << i << " (its own seed " << seed + i
                          << "):" << trace;
            break;
        }
    }
    leave_mode();
    print_drawn("received-items crash schedules", mode.name(), n, drawn);
    std::printf("received-items crash schedules, mode %s: %llu schedules, %llu grants lost, %llu doubled\n",
                mode.name().c_str(), static_cast<unsigned long long>(n - stale_schedules),
                static_cast<unsigned long long>(tally.lost), static_cast<unsigned long long>(tally.doubled));
    if (stale_schedules != 0) {
        std::printf("received-items crash schedules, mode %s, bound to another slot's character at the end "
                    "(counted apart): %llu schedules, %llu grants lost, %llu doubled\n",
                    mode.name().c_str(), static_cast<unsigned long long>(stale_schedules),
                    static_cast<unsigned long long>(stale.lost), static_cast<unsigned long long>(stale.doubled));
    }
    std::fflush(stdout);
}

// Schedules of the per-mode test that once lost or doubled grants outside what their mode cannot
// keep, replayed in that mode.
TEST(ReceivedItemsScheduleReplays, SchedulesThatOnceLostOrDoubledGrantsKeepEveryItemOnce) {
    struct Case {
        std::uint64_t seed;
        Mode mode;
        bool empty_bags;
        const char* what;
    };
    const Case cases[] = {
        {7000123, {"none", false}, true,
         "two characters with empty bags: the backfill never acts on an empty bag, and the older path's "
         "grants waited for it"},
        {7000030, {"ledger", false}, false,
         "a progressive tier whose goods a full bag turned away was taken as advanced, and its goods never came"},
        {7000161, {"ledger", false}, false,
         "a run in the ledger mode gave a lamp tier past the marker; a dry run took the cursor back to the "
         "marker, and the next run gave the tier again"},
        {7000129, {"flags", false}, false,
         "runs in which the reconciler owned the goods gave unique goods past the marker; the older path, taken "
         "back to the marker, gave them again"},
        {7000082, {nullptr, false}, false,
         "in a game without the marker's block, a run of the older path placed the start item, and the next run "
         "of the reconciler resumed from its record before the start items and gave it again"},
        {7000050, {"flags", false}, false,
         "the backfill counted three adds a full bag turned away as its three attempts and gave the start item "
         "up for the run, although the bag had room again after the next load"},
        {7000006, {"flags", false}, false,
         "a run in which the reconciler owned unique goods quit before it handed out the key item and a lamp tier "
         "the older path's cursor had passed; the next run's older path never looked at them again"},
        {7000177, {"goods", false}, false,
         "the start items of a save without the marker moved its record before the items the older path had "
         "given; the next run of the reconciler stamped the marker there, and the older path gave them again"},
        {7000361, {"ledger", false}, false,
         "a new character loaded while the client was reconnecting: no world edge was seen, and a lamp tier went "
         "into the previous character's bag through the pointer primed for it"},
        {7000636, {nullptr, false}, false,
         "a release at the menu wrote the next character's play time into the record of a new one, which then "
         "read as another character's, and its next run resumed from the older path's cursor past its coins"},
        {8200483, {"none", false}, false,
         "a run of the goods mode handed out a lamp tier while a full bag held the older path's cursor before it; "
         "the next run's older path walked there again and gave the tier twice"},
        {8200954, {nullptr, true}, false,
         "a new character's first run was a dry run (no marker, no record, its cursor at 0 after the backfill "
         "placed the start item); the next run of the ledger mode took it for a new one and gave the start item "
         "again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("seed {}, mode {}: {}", c.seed, c.mode.name(), c.what));
        enter_mode(c.mode);
        std::string trace;
        Tally one;
        run_schedule(c.seed, trace,
                     Options{.special = true, .crashes = true, .progressive = true, .more = true, .empty_bags = c.empty_bags},
                     &one, c.mode.default_mode(), nullptr, &c.mode);
        EXPECT_EQ(one.lost, 0u) << trace;
        EXPECT_EQ(one.doubled, 0u) << trace;
    }
    leave_mode();
}

// A seed plays the same way on every run, so that a failing one can be replayed and debugged:
// what each character holds at the end, the cursors and the frame it ended on, whatever ran in
// the process before it and however loaded the machine. Each seed runs twice, the second time
// after the others (what a schedule leaves in the process must not reach the next one).
TEST(ReceivedItemsScheduleReplays, ASeedPlaysTheSameWayOnEveryRun) {
    struct Case {
        std::uint64_t seed;
        Mode mode;
    };
    // Seeds whose outcome once changed from run to run: 9100071 (none) lost 4, 7 and 3 grants on
    // three runs; 921259319 (the default) once played differently after the schedules before it;
    // 8100008 (ledger) fills the bag twice in a game without the marker's block.
    const Case cases[] = {{9100071, {"none", false}}, {921259319, {nullptr, false}}, {8100008, {"ledger", false}}};
    const Options options{.special = true, .crashes = true, .progressive = true, .more = true};
    std::map<std::uint64_t, Tally> first;
    for (int run = 0; run < 2; ++run) {
        for (const Case& c : cases) {
            enter_mode(c.mode);
            std::string trace;
            Tally one;
            run_schedule(c.seed, trace, options, &one, false, nullptr, &c.mode);
            leave_mode();
            ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "seed " << c.seed;
            ASSERT_FALSE(one.outcome.empty());
            if (run == 0) {
                first[c.seed] = one;
                continue;
            }
            const Tally& before = first.at(c.seed);
            EXPECT_EQ(one.outcome, before.outcome) << "seed " << c.seed << ", mode " << c.mode.name();
            EXPECT_EQ(one.lost, before.lost) << "seed " << c.seed;
            EXPECT_EQ(one.doubled, before.doubled) << "seed " << c.seed;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryReconcilerMode, ReceivedItemsSchedulesPerMode, ::testing::ValuesIn(kModes), mode_test_name);

}  // namespace received_items_schedule_test
