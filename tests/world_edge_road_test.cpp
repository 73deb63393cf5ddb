// World entry and exit, character switches and seed changes, end to end: the whole client in the
// simulated host against the test server fixture over loopback.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/algorithm/string/replace.hpp>

#include <string>
#include <vector>

#include "kestrune_tessary/delivery/reconcile_io.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/core/key_items_phase.hpp"
#include "kestrune_tessary/core/save_persistence.hpp"
#include "kestrune_tessary/core/world_edge.hpp"
#include "kestrune_tessary/host/host_slots.hpp"
#include "kestrune_tessary/host/inventory_ptr.hpp"
#include "kestrune_tessary/overlay/tracker_window.hpp"
#include "kestrune_tessary/overlay/overlay_frame.hpp"
#include "kestrune_tessary/shops/shop_prices.hpp"
#include "kestrune_tessary/shops/shop_stock.hpp"
#include "platform/host/memory.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/saves.hpp"
#include "received_road.hpp"
#include "ks_base/log.hpp"

namespace world_edge_road_test {

namespace core = kestrune_tessary::core;
namespace sim = platform::host::sim;
using received_road::Road;

// Counts the atomic writes of one file handed to the save writer from its creation on: each renames
// a new file onto its name. A write handed earlier may still be on the writer's thread and land
// after the watch is set, so the counter waits for those first.
class SaveWriteCounter {
public:
    explicit SaveWriteCounter(const std::filesystem::path& file) : name_(file.filename().string()) {
        kestrune_tessary::runtime::flush_save_writes();
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ::inotify_add_watch(fd_, file.parent_path().c_str(), IN_MOVED_TO);
    }
    ~SaveWriteCounter() { ::close(fd_); }
    SaveWriteCounter(const SaveWriteCounter&) = delete;
    SaveWriteCounter& operator=(const SaveWriteCounter&) = delete;

    int writes() {
        kestrune_tessary::runtime::flush_save_writes();
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* p = buffer; p < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                if (event->len > 0 && name_ == event->name) ++writes_;
                p += sizeof(inotify_event) + event->len;
            }
        }
        return writes_;
    }

private:
    std::string name_;
    int fd_ = -1;
    int writes_ = 0;
};

std::string edge_room_text(std::string_view seed) {
    std::string text(received_road::kRoom);
    boost::replace_all(text, "Road Seed", seed);
    return text;
}

// Tarn and Moss both play Kestrune in the same room.
std::string edge_two_player_room() {
    std::string text(received_road::kRoom);
    boost::replace_first(text, R"(    {"slot": 2, "team": 0, "name": "Wren")",
                         R"(    {"slot": 3, "team": 0, "name": "Moss", "game": "Kestrune", "locations": {},
     "slot_data": {"versions": "contract/189fbb37 tyworld/1.0.0", "profile": "greenfield", "options": {},
                   "tyIdsToItemIds": {"7001": 1073745824, "7002": 1073745825}}},
    {"slot": 2, "team": 0, "name": "Wren")");
    return text;
}

class WorldEdgeRoad : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("RECONCILE_APPLY", "none", 1);
        core::test_support::clear_registries();
        saved_services = core::world_edge_services();
    }
    void TearDown() override {
        core::test_support::clear_registries();
        core::world_edge_services() = saved_services;
        ::unsetenv("RECONCILE_APPLY");
    }

    // Every feature that takes part in a world entry notes its slot, in the order it is called.
    void record_entries(std::vector<std::string>& calls) {
        for (std::uint8_t s = 0; s < static_cast<std::uint8_t>(core::RearmSlot::count); ++s) {
            core::register_rearm(static_cast<core::RearmSlot>(s),
                                 [&calls, s] { calls.push_back(fmt::format("rearm {}", s)); });
        }
        for (std::uint8_t s = 0; s < static_cast<std::uint8_t>(core::EntryCallSlot::count); ++s) {
            core::register_entry_call(static_cast<core::EntryCallSlot>(s),
                                      [&calls, s] { calls.push_back(fmt::format("call {}", s)); });
        }
    }

    core::WorldEdgeServices saved_services;
    ks_base::log::Capture log;
};

TEST_F(WorldEdgeRoad, LeavingToTheTitleMenuSavesOnceUnbindsAndThenStaysQuiet) {
    Road road;
    road.launch();
    road.send({7001});
    ASSERT_TRUE(road.frames_until([&] { return road.delivered(); }));
    road.frames(30);
    ASSERT_TRUE(road.core().world.in_world);
    SaveWriteCounter counter(road.save_file());

    road.world().leave_world();
    road.frames(5);
    const auto epoch = kestrune_tessary::detour::inventory_ptr_state().current_epoch;
    EXPECT_EQ(log.count("inventory-ptr: retired at world exit"), 1u);
    EXPECT_TRUE(log.contains(fmt::format(
        "inventory-ptr: retired at world exit (epoch {}) -- menu-time ticks now read has_inventory=false", epoch)));
    EXPECT_FALSE(road.core().world.in_world);
    EXPECT_FALSE(road.core().receive.bound_character);
    EXPECT_EQ(road.core().receive.granted_through, 0);
    EXPECT_EQ(counter.writes(), 1);
    EXPECT_EQ(road.saved_cursor(), 1);

    // At the menu: ticks go on, nothing more happens.
    road.send({7002});
    road.frames(300);
    EXPECT_EQ(counter.writes(), 1);
    EXPECT_EQ(log.count("inventory-ptr: retired at world exit"), 1u);
    EXPECT_EQ(log.count("inventory-ptr: retired at world edge"), 1u);  // the first entry's only
    EXPECT_EQ(kestrune_tessary::detour::inventory_ptr_state().current_epoch, epoch);
}

TEST_F(WorldEdgeRoad, EnteringReArmsInFixedOrderVerifiesItemLotsTwiceAndShowsItsToastsOncePerProcess) {
    Road road;
    road.launch();  // the session fills the slots of the features built so far
    std::vector<std::string> calls;
    record_entries(calls);
    std::vector<std::uint64_t> item_lot_rearms;  // session clock at each clearing of the check-lot latch
    core::register_rearm(core::RearmSlot::check_lots, [&] {
        item_lot_rearms.push_back(core::core_clock_ms(core::tick_context(road.core())));
    });
    core::world_edge_services().icon_override_status = [] { return std::uint8_t{2}; };
    core::world_edge_services().save_backup_warning = [] { return std::optional<std::string>("save backup FAILED"); };
    std::vector<std::uint8_t> stamps;
    core::world_edge_services().stamp_world_edge = [&](std::uint8_t phase) { stamps.push_back(phase); };

    ASSERT_TRUE(road.frames_until([&] { return road.core().world.in_world; }));

    std::vector<std::string> want;
    for (int s = 0; s < static_cast<int>(core::RearmSlot::count); ++s) {
        if (s != static_cast<int>(core::RearmSlot::check_lots)) want.push_back(fmt::format("rearm {}", s));
    }
    for (int s = 0; s < static_cast<int>(core::EntryCallSlot::count); ++s) want.push_back(fmt::format("call {}", s));
    EXPECT_EQ(calls, want);
    EXPECT_EQ(stamps, (std::vector<std::uint8_t>{1}));
    auto toast_time = [&](std::string_view text) -> std::optional<std::uint64_t> {
        for (const auto& t : road.core().toasts.toasts) {
            if (t.text == text) return t.shown_at;
        }
        return std::nullopt;
    };
    const auto icon_at = toast_time(core::kIconOverrideToast);
    ASSERT_TRUE(icon_at);
    ASSERT_TRUE(toast_time("save backup FAILED"));

    // The item-lot edits are cleared again about 750 ms and 2500 ms after the entry, then never.
    ASSERT_TRUE(road.frames_until([&] { return item_lot_rearms.size() == 3; }, 400));
    road.frames(300);
    ASSERT_EQ(item_lot_rearms.size(), 3u);
    const std::uint64_t frame_ms = 17;
    EXPECT_GE(item_lot_rearms[1] - item_lot_rearms[0], 750u);
    EXPECT_LE(item_lot_rearms[1] - item_lot_rearms[0], 750u + frame_ms);
    EXPECT_GE(item_lot_rearms[2] - item_lot_rearms[0], 2500u);
    EXPECT_LE(item_lot_rearms[2] - item_lot_rearms[0], 2500u + frame_ms);
    EXPECT_EQ(log.count("suppression-rearm: delayed ItemLotParam verification at +750ms after world edge"), 1u);
    EXPECT_EQ(log.count("suppression-rearm: delayed ItemLotParam verification at +2500ms after world edge"), 1u);

    // Back to the menu and into the world again: the same re-arm, the same two verifications, no
    // toast again.
    road.world().leave_world();
    road.frames(5);
    calls.clear();
    road.world().load_character();
    road.game->game_man.set_save_slot(received_road::kSaveSlot);
    sim::set_play_time(road.world(), road.save.play_time_ms);
    ASSERT_TRUE(road.frames_until([&] { return road.core().world.in_world; }));
    EXPECT_EQ(calls, want);
    EXPECT_EQ(stamps, (std::vector<std::uint8_t>{1, 0, 1}));
    ASSERT_TRUE(road.frames_until([&] { return item_lot_rearms.size() == 6; }, 400));
    EXPECT_EQ(log.count("+750ms after world edge"), 2u);
    EXPECT_EQ(log.count("+2500ms after world edge"), 2u);
    EXPECT_NE(toast_time(core::kIconOverrideToast), std::optional<std::uint64_t>(core::core_clock_ms(core::tick_context(road.core()))));
    EXPECT_TRUE(!toast_time(core::kIconOverrideToast) || toast_time(core::kIconOverrideToast) == icon_at);
    EXPECT_TRUE(!toast_time("save backup FAILED") || *toast_time("save backup FAILED") <= *icon_at);
}

// The slots as start-up fills them: a slot left empty is a feature the client never runs. The seed
// rerolls a shop ware and prices another; the shop-table reset, as start-up fills it, puts both
// rows back as the game has them and leaves none of the seed's shop tables behind.
TEST_F(WorldEdgeRoad, StartUpFillsEverySlotItDeclares) {
    namespace kt = kestrune_tessary;
    std::string room = edge_room_text("Road Seed");
    boost::replace_first(room, R"("itemCounts": {"7003": 3})",
                         R"("itemCounts": {"7003": 3}, "shopInfiniteStock": {"100650": [2919, 3, 400]},
                            "shopRunePrices": {"100651": 77})");
    Road road(room);
    // The slots are emptied once the last process's state is reset (a reset refuses empty slots)
    // and before the client loads.
    road.start_game();
    kt::host_slots::test_support::clear();
    road.load_client();
    sim::ParamRepository params(road.game->host);
    sim::ShopLineupRow ware{.equip_id = 2900, .value = 100, .equip_type = 3};
    sim::ShopLineupRow priced{.equip_id = 2901, .value = 300, .equip_type = 3};
    params.load(sim::holder::ShopLineupParam, sim::shop_lineup_table({ware.row(100650), priced.row(100651)}));
    ASSERT_TRUE(road.frames_until([&] { return road.core().world.in_world; }));
    const auto field = [&](std::uint32_t row, std::size_t offset) {
        return platform::host::memory::read<std::int32_t>(params.row(sim::holder::ShopLineupParam, row) + offset);
    };
    ASSERT_TRUE(road.frames_until([&] { return field(100650, 4) == 400 && field(100651, 4) == 77; }));
    ASSERT_EQ(field(100650, 0), 2919);

    core::run_seed_reset(core::SeedResetSlot::shop_tables, core::seed_reset_parts(road.core()));
    EXPECT_EQ(field(100650, 0), 2900);
    EXPECT_EQ(field(100650, 4), 100);
    EXPECT_EQ(field(100651, 4), 300);
    EXPECT_FALSE(kt::shop_stock::test_support::last_configure());
    EXPECT_FALSE(kt::shop_prices::test_support::last_configure());
    road.frames(30);  // the seed's passes write nothing more
    EXPECT_EQ(field(100650, 4), 100);
    EXPECT_EQ(field(100651, 4), 300);

    auto each = [](auto count, auto filled) {
        std::vector<int> empty;
        for (int s = 0; s < static_cast<int>(count); ++s) {
            if (!filled(s)) empty.push_back(s);
        }
        return empty;
    };
    using Slots = std::vector<int>;
    EXPECT_EQ(each(core::SeedResetSlot::count,
                   [](int s) { return core::test_support::slot_filled(static_cast<core::SeedResetSlot>(s)); }),
              Slots{})
        << "per-seed reset slots left empty";
    EXPECT_EQ(each(core::RearmSlot::count, [](int s) { return core::test_support::slot_filled(static_cast<core::RearmSlot>(s)); }),
              Slots{})
        << "world-entry re-arm slots left empty";
    EXPECT_EQ(each(core::EntryCallSlot::count,
                   [](int s) { return core::test_support::slot_filled(static_cast<core::EntryCallSlot>(s)); }),
              Slots{})
        << "world-entry call slots left empty";
    EXPECT_EQ(each(core::InWorldPassSlot::count,
                   [](int s) { return core::test_support::slot_filled(static_cast<core::InWorldPassSlot>(s)); }),
              Slots{})
        << "in-world pass slots left empty";
    EXPECT_EQ(each(core::OverlaySlot::count,
                   [](int s) { return core::test_support::overlay_step_filled(static_cast<core::OverlaySlot>(s)); }),
              Slots{})
        << "overlay step slots left empty";
    EXPECT_EQ(kt::host_slots::test_support::empty_slots(), std::vector<std::string_view>{}) << "host slots left empty";
}

TEST_F(WorldEdgeRoad, InWorldPassesRunInTheirOrderOnlyWhileThePlayerIsThere) {
    Road road;
    road.launch();
    std::vector<int> passes;
    // Registered back to front: the order is the slots', not the registrations'.
    for (int s = static_cast<int>(core::InWorldPassSlot::count) - 1; s >= 0; --s) {
        core::register_in_world_pass(static_cast<core::InWorldPassSlot>(s),
                                     [&passes, s](const core::TickContext&, const core::CheckState&) { passes.push_back(s); });
    }
    ASSERT_TRUE(road.frames_until([&] { return road.core().world.in_world; }));
    road.frames(1);
    ASSERT_GE(passes.size(), static_cast<std::size_t>(core::InWorldPassSlot::count));
    std::vector<int> one_tick(passes.end() - static_cast<int>(core::InWorldPassSlot::count), passes.end());
    for (int s = 0; s < static_cast<int>(core::InWorldPassSlot::count); ++s) EXPECT_EQ(one_tick[s], s);

    road.world().leave_world();
    road.frames(1);
    passes.clear();
    road.frames(30);
    EXPECT_TRUE(passes.empty());
}

// A map-pin recording started in the tracker belongs to the world it was started in: leaving to
// the title menu ends it, and the tracker shows no recording after the next entry.
TEST_F(WorldEdgeRoad, LeavingTheWorldEndsAMapPinRecording) {
    Road road;
    road.launch();
    ASSERT_TRUE(road.frames_until([&] { return road.core().world.in_world; }));
    auto tracker_view = [&road] {
        auto& c = road.core();
        return core::build_tracker_view(core::tick_context(c), c.seed, c.view, c.checks, c.progression, c.world,
                                        [&c]() -> const kestrune_tessary::keyitems::ReceivedNameSet* {
                                            return c.driver.connected() ? &core::received_name_set(core::tick_context(c), c.receive) : nullptr;
                                        });
    };
    core::TrackerView view = tracker_view();
    view.record_requested = true;
    core::apply_tracker_actions(core::tick_context(road.core()), road.core().seed, road.core().view,
                                road.core().progression, view, true);
    ASSERT_TRUE(tracker_view().recorder_status.starts_with("Recording for up to 30 seconds."));
    const auto epoch = road.core().view.map_pin_recorder.epoch;

    road.world().leave_world();
    road.frames(5);
    EXPECT_FALSE(road.core().view.map_pin_recorder.active);
    EXPECT_FALSE(road.core().view.map_pin_recorder.armed);
    EXPECT_EQ(road.core().view.map_pin_recorder.epoch, epoch + 1);

    road.world().load_character();
    road.game->game_man.set_save_slot(received_road::kSaveSlot);
    sim::set_play_time(road.world(), road.save.play_time_ms);
    ASSERT_TRUE(road.frames_until([&] { return road.core().world.in_world; }));
    road.frames(5);
    view = tracker_view();
    EXPECT_FALSE(view.recording_active);
    EXPECT_EQ(view.recorder_status,
              "Record a map pin without keeping the client open. Nothing is submitted or changed.");
}

TEST_F(WorldEdgeRoad, ACharacterSwitchWhileOfflineBindsTheNewCharacterToItsOwnCursor) {
    Road road;
    road.launch();
    road.send({7001});
    ASSERT_TRUE(road.frames_until([&] { return road.delivered(); }));
    road.frames(30);

    // The player's first character, as its save slot keeps it.
    sim::SimSaves saves(road.world(), road.game->game_man);
    sim::SimSaves::SavedCharacter first;
    first.play_time_ms = sim::play_time(road.world());
    first.character.play_region = road.world().play_region();
    first.normal = road.world().inventory().normal();
    first.key = road.world().inventory().key();

    // The server goes down; the player goes to the title menu and starts a new character in
    // another slot; another item is sent meanwhile.
    road.go_offline();
    road.world().leave_world();
    saves.put(received_road::kSaveSlot, first);
    road.frames(10);
    road.send({7002});
    saves.enter(5, sim::SimWorld::Character{500, received_road::kOpenRegion, 0});
    road.frames(10);
    road.come_online();

    // The new character is bound to its own cursor and gets the whole stream once.
    ASSERT_TRUE(road.frames_until([&] { return road.core().receive.bound_character == 5 && road.delivered(); }));
    road.frames(120);
    EXPECT_EQ(road.held(7001), 1u);
    EXPECT_EQ(road.held(7002), 1u);
    EXPECT_TRUE(log.contains("receive cursor bound: KS save slot 5, play_time_ms=0, received_through=0 (fresh character)"));
    // The first character's cursor was not moved by the grants to the second.
    auto file_cursor = [&](std::int32_t slot) {
        kestrune_tessary::runtime::flush_save_writes();
        std::ifstream in(road.save_file(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto state = ks_logic::save_state::from_json(text);
        auto it = state.received_cursors.find(slot);
        return it == state.received_cursors.end() ? -1 : it->second.index;
    };
    EXPECT_EQ(file_cursor(static_cast<std::int32_t>(received_road::kSaveSlot)), 1);
    EXPECT_EQ(file_cursor(5), 2);

    // Back to the first character through the title menu: it resumes and gets only what it missed.
    saves.leave();
    road.frames(10);
    saves.enter(received_road::kSaveSlot);
    ASSERT_TRUE(road.frames_until([&] {
        return road.core().receive.bound_character == static_cast<std::int32_t>(received_road::kSaveSlot) && road.delivered();
    }));
    road.frames(120);
    EXPECT_EQ(road.held(7001), 1u);
    EXPECT_EQ(road.held(7002), 1u);
    EXPECT_EQ(file_cursor(static_cast<std::int32_t>(received_road::kSaveSlot)), 2);
    EXPECT_EQ(file_cursor(5), 2);
}

// The first tick after a connection that came while a title-menu trip went unseen binds the
// character in the world; the character it binds then goes to the title menu at once, before
// another tick. That trip unbinds it, and the character loaded next is bound to its own slot.
TEST_F(WorldEdgeRoad, ACharacterBoundInTheTickThatTakesAnUnseenExitIsUnboundByItsOwnTripToTheMenu) {
    Road road;
    road.launch();
    road.go_offline();
    road.restart();  // offline from the start: no tick has run for this character
    road.send({7001});
    road.switch_slot(5);  // the menu frames pass without a tick
    road.come_online();
    ASSERT_TRUE(road.frames_until([&] { return road.core().receive.bound_character == 5; }));

    road.switch_slot(received_road::kSaveSlot);
    ASSERT_TRUE(road.frames_until([&] {
        return road.core().receive.bound_character == static_cast<std::int32_t>(received_road::kSaveSlot) && road.delivered();
    }));
    road.frames(60);
    EXPECT_TRUE(log.contains("receive cursor bound: KS save slot 2, play_time_ms="));
    EXPECT_EQ(road.held(7001), 1u);
    EXPECT_EQ(road.saved_cursor(), 1);
}

// Items owed to the character in the world when the connection comes back after a character
// switch that no tick saw: the reconciler's session of the character that left applies nothing
// (its inventory pointer and plan are that character's); the character loaded now gets everything
// once, and the one that left, loaded again, only what it missed.
TEST_F(WorldEdgeRoad, AReconcilerSessionOfACharacterThatLeftUnseenAppliesNothingToTheNextOne) {
    ::setenv("RECONCILE_APPLY", "ledger", 1);
    Road road;
    road.flag_blocks = {{0}, {60}, {75}, {76}, {1000}, {10019}};
    road.launch();
    road.send({7001});
    ASSERT_TRUE(road.frames_until([&] { return road.delivered() && road.held(7001) == 1; }));
    road.frames(30);

    road.go_offline();
    road.send({7002});
    road.switch_slot(5);  // to the title menu and into a new character, while no tick runs
    road.come_online();
    ASSERT_TRUE(road.frames_until(
        [&] { return road.core().receive.bound_character == 5 && road.delivered() && road.held(7002) == 1; }));
    road.frames(60);
    EXPECT_EQ(road.held(7001), 1u);
    EXPECT_EQ(road.held(7002), 1u);

    road.switch_slot(received_road::kSaveSlot);
    ASSERT_TRUE(road.frames_until([&] {
        return road.core().receive.bound_character == static_cast<std::int32_t>(received_road::kSaveSlot) &&
               road.delivered() && road.held(7002) == 1;
    }));
    road.frames(60);
    EXPECT_EQ(road.held(7001), 1u);
    EXPECT_EQ(road.held(7002), 1u);
}

// The per-seed values of the overlay (the lock hints' figures and notices) are set by its frames,
// which these roads do not draw: set here, they show whether the per-seed reset ran since.
class SeedChangeRoad : public WorldEdgeRoad {
protected:
    static void mark_overlay_values(core::OverlayViewState& view) {
        view.lock_hint_stats = core::LockHintStats{3, 10};
        view.lock_hint_computed_at = 12345;
        view.lock_hint_intro_shown = true;
        view.lock_hint_affordable = true;
    }
    static bool overlay_values_marked(const core::OverlayViewState& view) {
        return view.lock_hint_stats.has_value() && view.lock_hint_computed_at == 12345 && view.lock_hint_intro_shown &&
               view.lock_hint_affordable == true;
    }
    static bool overlay_values_reset(const core::OverlayViewState& view) {
        return !view.lock_hint_stats && view.lock_hint_computed_at == 0 && !view.lock_hint_intro_shown &&
               !view.lock_hint_affordable;
    }
};

TEST_F(SeedChangeRoad, AnotherRoomResetsOnceAndNothingOfTheOldSeedIsReportedOrGrantedAfterwards) {
    Road road;
    road.launch();
    road.send({7001});
    ASSERT_TRUE(road.frames_until([&] { return road.delivered(); }));
    road.frames(30);
    mark_overlay_values(road.core().view);

    auto other = fixture::parse_room(boost::json::parse(edge_room_text("Other Seed")));
    ASSERT_TRUE(other.has_value());
    auto started = fixture::TestServer::start({.room = std::move(*other)});
    ASSERT_TRUE(started.has_value());
    auto server_b = std::move(*started);
    server_b->with_room([](fixture::Room& r) { return r.give_items(1, {{7002, 6001, 2, 0}}); });

    // A check found in the old seed that never reached its server.
    road.go_offline();
    road.core().checks.pending_checks.insert(9001);
    road.connecting_elsewhere();
    shared::core::connect(road.core().driver, server_b->url("ws"), "Tarn", std::nullopt);
    const auto new_file = road.dir / "ty_save_Other_Seed_Tarn.json";
    // The item reconciler was armed for the old room: a room change under a live session is
    // refused until the game restarts, so the new room's item waits and no check crosses over.
    ASSERT_TRUE(road.frames_until([&] {
        auto* c = road.core().driver.connected_client();
        return c && c->received_items.size() == 1 && kestrune_tessary::reconcile_io::refusal_latched();
    }));
    EXPECT_TRUE(overlay_values_reset(road.core().view));
    // Once: values set after the reset stay.
    mark_overlay_values(road.core().view);
    road.frames(120);
    EXPECT_TRUE(overlay_values_marked(road.core().view));
    EXPECT_EQ(log.count("[reconcile] DISARMED"), 1u);

    EXPECT_EQ(log.count("seed change detected (parsed Road Seed -> room Other Seed) -- rebuilding per-seed state"), 1u);
    EXPECT_EQ(road.core().seed.parsed_seed, "Other Seed");
    kestrune_tessary::runtime::flush_save_writes();
    EXPECT_TRUE(std::filesystem::exists(new_file));
    EXPECT_EQ(road.held(7001), 1u);  // not granted again by the new seed's cursor
    EXPECT_EQ(road.held(7002), 0u);
    EXPECT_EQ(road.saved_cursor(), 1);  // the old seed's file as it was
    bool reported_old = false;
    server_b->inspect_room([&](const fixture::Room& r) { reported_old = r.checked_locations(1).contains(9001); });
    EXPECT_FALSE(reported_old);
}

TEST_F(SeedChangeRoad, AnotherSlotOfTheSameRoomResetsWithoutTheSeedLineAndTheSameSlotDoesNotReset) {
    Road road(edge_two_player_room());
    road.launch();
    road.send({7001});
    ASSERT_TRUE(road.frames_until([&] { return road.delivered(); }));
    road.frames(30);
    mark_overlay_values(road.core().view);

    // The same room and slot again: nothing resets.
    tessary_rs::client::reconnect(road.core().driver);
    ASSERT_TRUE(road.frames_until([&] { return road.delivered(); }));
    road.frames(60);
    EXPECT_TRUE(overlay_values_marked(road.core().view));

    shared::core::connect(road.core().driver, road.server->url("ws"), "Moss", std::nullopt);
    ASSERT_TRUE(road.frames_until([&] { return road.core().seed.player_name == "Moss" && road.core().receive.bound_character; }));
    EXPECT_TRUE(overlay_values_reset(road.core().view));
    mark_overlay_values(road.core().view);
    road.frames(60);
    EXPECT_TRUE(overlay_values_marked(road.core().view));
    EXPECT_FALSE(log.contains("seed change detected"));
    kestrune_tessary::runtime::flush_save_writes();
    EXPECT_TRUE(std::filesystem::exists(road.dir / "ty_save_Road_Seed_Moss.json"));
    EXPECT_EQ(road.core().tobbin.identity, "Road Seed:3");
    EXPECT_EQ(road.held(7001), 1u);  // Moss was sent nothing
}

}  // namespace world_edge_road_test
