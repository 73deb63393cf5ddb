/*
 * Checks the simulated host that takes the place of a running game: singleton lookup, detours,
 * per-frame tasks, param tables and event flags. Each test builds its own host, except the first,
 * which checks what is left when none is installed. Time is moved by sleep_for and advance_frames
 * on the host's own clock, so deadlines can be tested to the millisecond. The detour tests share
 * two globals, a call counter and a trampoline pointer, and the pointer must be set before the
 * replacement function runs.
 */
#include "platform/host/sim/sim_host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/host/memory.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/params.hpp"

namespace sim_host_test {

namespace host = platform::host;
namespace sim = platform::host::sim;
using ::testing::ElementsAre;

// With no build chosen the host still offers singletons, tasks, an arena and a clock, which is
// enough for tests that need no pinned function address.
sim::SimHost::Options no_image() {
    sim::SimHost::Options o;
    o.build = std::nullopt;
    return o;
}

// Installing null still leaves current() with a host to answer: queries come back as errors, while
// allocate_forever keeps giving out memory.
TEST(AbsentHost, AProcessWithoutAGameHasNothingToFind) {
    host::install(nullptr);
    auto& h = host::current();
    EXPECT_FALSE(h.main_module().has_value());
    EXPECT_FALSE(h.find_singleton("CSTask").has_value());
    EXPECT_FALSE(h.create_detour(0x140001000, 0x1234).has_value());
    EXPECT_FALSE(h.register_task(0x1000, 0, [] {}).has_value());
    const std::uintptr_t block = h.allocate_forever(64);
    ASSERT_NE(block, 0u);
    // Offset 56 is the last 8-byte word of the 64-byte block, so this also reads up to its end and
    // finds it zeroed.
    EXPECT_EQ(host::memory::read<std::uint64_t>(block + 56), 0u);
}

TEST(SimHost, InstallsItselfAndStepsBackWhenDestroyed) {
    {
        sim::SimHost s(no_image());
        s.install();
        EXPECT_EQ(&host::current(), &s);
    }
    // The host died at the end of the inner scope. Had its destructor not stepped back, current()
    // would refer to a destroyed object here.
    EXPECT_FALSE(host::current().find_singleton("CSTask").has_value());
}

TEST(SimHost, SingletonsAbsentNullAndAppearingLater) {
    sim::SimHost s(no_image());
    EXPECT_FALSE(s.find_singleton("WorldChrMan").has_value());
    EXPECT_EQ(s.find_singleton("WorldChrMan").error().message, "singleton WorldChrMan is not registered");

    s.set_singleton("WorldChrMan", 0);
    // A singleton registered as null is found with the value 0, unlike an unregistered one, which
    // is an error. Callers have to handle both cases.
    EXPECT_EQ(s.find_singleton("WorldChrMan"), std::uintptr_t{0});

    const std::uintptr_t task = s.arena().allocate(0x40);
    s.singleton_appears_at("CSTask", task, s.clock().now() + std::chrono::milliseconds(120));
    EXPECT_FALSE(s.find_singleton("CSTask").has_value());
    // 119 ms leaves the deadline one millisecond away; the next sleep reaches 120 ms exactly, and
    // that is already enough for the singleton to appear.
    s.sleep_for(std::chrono::milliseconds(119));
    EXPECT_FALSE(s.find_singleton("CSTask").has_value());
    s.sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(s.find_singleton("CSTask"), task);
    // The two failed lookups count as well as the one that succeeded.
    EXPECT_EQ(s.lookups("CSTask"), 3u);
}

// A lookup answers for the name it is given, whatever buffer carries it: the same characters'
// address naming another class, a class taken away and registered again.
TEST(SimHost, SingletonLookupsAnswerForTheNameNotForWhereItIsKept) {
    sim::SimHost s(no_image());
    s.set_singleton("WorldChrMan", 0x10000);
    s.set_singleton("GameDataMan", 0x20000);
    char name[] = "WorldChrMan";
    const std::string_view view(name);
    EXPECT_EQ(s.find_singleton(view), std::uintptr_t{0x10000});
    // The new name also has eleven characters, so the view keeps its address and length while its
    // text changes. A lookup that remembered the address alone would still answer 0x10000.
    std::memcpy(name, "GameDataMan", sizeof name);
    EXPECT_EQ(s.find_singleton(view), std::uintptr_t{0x20000});
    std::memcpy(name, "GameDataMax", sizeof name);
    EXPECT_FALSE(s.find_singleton(view).has_value());

    s.remove_singleton("GameDataMan");
    std::memcpy(name, "GameDataMan", sizeof name);
    EXPECT_FALSE(s.find_singleton(view).has_value());
    s.set_singleton("GameDataMan", 0x30000);
    EXPECT_EQ(s.find_singleton(view), std::uintptr_t{0x30000});
    for (int i = 0; i < 100; ++i) s.set_singleton("Other" + std::to_string(i), 0x40000);  // grows the table
    EXPECT_EQ(s.find_singleton(view), std::uintptr_t{0x30000});
    EXPECT_EQ(s.find_singleton("WorldChrMan"), std::uintptr_t{0x10000});
    // The name was looked up four times in all, but only the two lookups since it was registered
    // again count: taking a singleton away drops its count.
    EXPECT_EQ(s.lookups("GameDataMan"), 2u);
    EXPECT_EQ(s.lookups("WorldChrMan"), 2u);

    // A host made after this one, wherever it lands, knows nothing of what this one registered.
    std::optional<sim::SimHost> next;
    next.emplace(no_image());
    EXPECT_FALSE(next->find_singleton(view).has_value());
    next->set_singleton("GameDataMan", 0x50000);
    EXPECT_EQ(next->find_singleton(view), std::uintptr_t{0x50000});
    next.reset();
    // An optional builds its value in its own storage, so this host has the same address as the
    // one just reset. Anything remembered by host address would wrongly answer 0x50000 below.
    next.emplace(no_image());
    EXPECT_FALSE(next->find_singleton(view).has_value());
}

// Another thread (the game's task thread) looks singletons up while the test registers, takes
// away and moves them: every answer is one the host gave at some moment, never a freed entry's.
TEST(SimHost, SingletonLookupsOnAnotherThreadWhileTheHostChangesThem) {
    sim::SimHost s(no_image());
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const auto found = s.find_singleton("WorldChrMan");
            // Not finding the name is a fair answer, since the writer keeps removing it; only a
            // value that was never registered under it is wrong.
            if (found && *found != 0x10000 && *found != 0x20000) ++wrong;
            (void)s.find_singleton("GameDataMan");
        }
    });
    // Round 0 sets 0x10000 and removes it, round 1 sets 0x20000, round 2 moves it to 0x10000,
    // round 3 sets 0x20000 and removes it again. Every hundredth round adds a new name, 200 in
    // all, so the table also grows under the reader.
    for (int i = 0; i < 20'000; ++i) {
        s.set_singleton("WorldChrMan", i % 2 == 0 ? 0x10000 : 0x20000);
        if (i % 3 == 0) s.remove_singleton("WorldChrMan");
        if (i % 100 == 0) s.set_singleton("Grown" + std::to_string(i), 0x30000);
    }
    stop.store(true);
    // The reader uses the host and the counter by reference, so it has to end before the counter
    // is judged and the host is destroyed.
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Counts real runs of native_add, which shows whether the replacement got through to the original.
std::uint32_t g_native_calls = 0;
std::uint32_t native_add(std::uint32_t a, std::uint32_t b) {
    ++g_native_calls;
    return a + b;
}

using AddFn = std::uint32_t (*)(std::uint32_t, std::uint32_t);
// Has to hold the trampoline before the detour is enabled, as replacement_add calls it without a
// null check.
AddFn g_trampoline = nullptr;
// The factor of ten tells a redirected call from a plain one: 2 and 3 give 50 rather than 5.
// Calling the patched entry here instead of the trampoline would lead back into this function.
std::uint32_t replacement_add(std::uint32_t a, std::uint32_t b) { return g_trampoline(a, b) * 10; }

TEST(SimHost, ADetourPatchesThePrologueAndRedirectsTheHostsOwnCalls) {
    sim::SimHost s;  // 2.6.2.0
    const auto& a = sim::build_info(sim::HostBuild::Ww2620).addresses;
    const std::uintptr_t entry = s.image_base() + a.add_item;
    // The entry gets the pinned prologue bytes to be patched, while calls made through callable()
    // run native_add.
    s.define_function(a.add_item, sim::add_item_prologue(), host::code_address(&native_add));
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(entry), sim::add_item_prologue().data(), 16), 0);
    EXPECT_EQ(host::as_function<AddFn>(s.callable(entry))(2, 3), 5u);

    auto detour = s.create_detour(entry, host::code_address(&replacement_add));
    ASSERT_TRUE(detour.has_value());
    g_trampoline = host::as_function<AddFn>((*detour)->trampoline());
    // Created but not enabled: nothing is patched yet.
    EXPECT_EQ(s.function_slot(a.add_item), host::code_address(&native_add));
    ASSERT_TRUE((*detour)->enable().has_value());
    EXPECT_TRUE((*detour)->enabled());
    EXPECT_NE(std::memcmp(reinterpret_cast<const void*>(entry), sim::add_item_prologue().data(), 16), 0);
    // The two bytes FF 25 are followed by a 4-byte displacement of zero, so the jump takes its
    // 64-bit target from right behind itself, at entry + 2 + 4.
    EXPECT_EQ(host::memory::read<std::uint16_t>(entry), 0x25FF);  // jmp [rip+0]
    EXPECT_EQ(host::memory::read<std::uint64_t>(entry + 6), host::code_address(&replacement_add));

    // The check before the detour already ran native_add once, so the count starts again here.
    g_native_calls = 0;
    // The slot is read afresh after enabling, because what it held before was native_add itself.
    const auto through_slot = host::as_function<AddFn>(s.function_slot(a.add_item));
    EXPECT_EQ(through_slot(2, 3), 50u);
    EXPECT_EQ(host::as_function<AddFn>(s.callable(entry))(1, 1), 20u);
    EXPECT_EQ(g_native_calls, 2u);

    // An entry that already carries a detour is refused a second one, and so is an address where
    // no function was defined.
    EXPECT_FALSE(s.create_detour(entry, host::code_address(&replacement_add)).has_value());
    EXPECT_FALSE(s.create_detour(s.image_base() + 0x10, host::code_address(&replacement_add)).has_value());
}

TEST(SimHost, DetourRefusalsAreOneShot) {
    sim::SimHost s;
    const auto& a = sim::build_info(sim::HostBuild::Ww2620).addresses;
    s.define_function(a.lua_warp, sim::lua_warp_prologue(), host::code_address(&native_add));
    const std::uintptr_t entry = s.image_base() + a.lua_warp;

    // The refusal is used up by the next create_detour, which returns the given text as its error;
    // the same call then succeeds.
    s.refuse_next_detour("facility busy");
    auto refused = s.create_detour(entry, host::code_address(&replacement_add));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(fmt::format("{}", refused.error()), "facility busy");

    auto detour = s.create_detour(entry, host::code_address(&replacement_add));
    ASSERT_TRUE(detour.has_value());
    // A refused enable leaves the prologue bytes untouched and the detour object usable, so
    // enabling it again works.
    s.refuse_next_enable("memory protection refused");
    EXPECT_EQ((*detour)->enable().error().message, "memory protection refused");
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(entry), sim::lua_warp_prologue().data(), 16), 0);
    EXPECT_TRUE((*detour)->enable().has_value());
}

TEST(SimHost, EachBuildPlacesThePinnedPrologues) {
    for (sim::HostBuild build : sim::kAllBuilds) {
        SCOPED_TRACE(sim::build_name(build));
        sim::SimHost::Options o;
        o.build = build;
        sim::SimHost s(o);
        const auto& a = sim::build_info(build).addresses;
        const auto image = s.main_module();
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->base, s.image_base());
        // The bytes 4D 5A, \"MZ\", with which a Windows executable image starts.
        EXPECT_EQ(host::memory::read<std::uint16_t>(image->base), 0x5A4D);
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(s.image_base() + a.search_string_table),
                              sim::search_string_table_prologue().data(), 15),
                  0);
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(s.image_base() + a.chr_asm_commit),
                              sim::chr_asm_commit_prologue().data(), 16),
                  0);
        // Takes an offset from the image base, as the pinned addresses are, and writes a 64-bit
        // value there.
        s.set_static(a.msg_repository_slot, 0x1234);
        EXPECT_EQ(host::memory::read<std::uint64_t>(s.image_base() + a.msg_repository_slot), 0x1234u);
    }
}

TEST(SimHost, TasksRunOncePerFrameInGroupOrderOnTheTaskSystem) {
    sim::SimHost s(no_image());
    std::vector<std::string> calls;
    EXPECT_FALSE(s.register_task(0x5000, 0, [] {}).has_value());  // no CSTask yet
    const std::uintptr_t cs_task = s.arena().allocate(0x40);
    s.set_singleton("CSTask", cs_task);
    // The task system has to be the registered CSTask address itself; eight bytes past it is
    // refused.
    EXPECT_FALSE(s.register_task(cs_task + 8, 0, [] {}).has_value());
    // Group 3 is registered before group 0, so the order seen below can only come from the group
    // numbers.
    ASSERT_TRUE(s.register_task(cs_task, 3, [&] { calls.push_back("late"); }).has_value());
    ASSERT_TRUE(s.register_task(cs_task, 0, [&] { calls.push_back("first"); }).has_value());
    EXPECT_EQ(s.registered_tasks(), 2u);

    const auto start = s.clock().now();
    s.advance_frames(2);
    EXPECT_THAT(calls, ElementsAre("first", "late", "first", "late"));
    EXPECT_EQ(s.frame(), 2u);
    // A frame lasts 16,667 microseconds, so two move the clock by 33,334.
    EXPECT_EQ(s.clock().now() - start, std::chrono::microseconds(2 * 16'667));
}

// What a frame runs is fixed per step: a task registered by a task starts with the next frame, in
// registration order within its group; frame work added or taken away by a task counts in the
// same frame, as it runs after the tasks.
TEST(SimHost, WhatATaskAddsDuringAFrameTakesItsTurnInOrder) {
    sim::SimHost s(no_image());
    const std::uintptr_t cs_task = s.arena().allocate(0x40);
    s.set_singleton("CSTask", cs_task);
    std::vector<std::string> calls;
    std::size_t dropped = s.add_frame_work([&] { calls.push_back("dropped work"); });
    bool added = false;
    ASSERT_TRUE(s.register_task(cs_task, 1, [&] {
                     calls.push_back("1a");
                     // The task runs again in the second frame; without this guard it would
                     // register its two tasks once more.
                     if (added) return;
                     added = true;
                     ASSERT_TRUE(s.register_task(cs_task, 1, [&] { calls.push_back("1b"); }).has_value());
                     ASSERT_TRUE(s.register_task(cs_task, 0, [&] { calls.push_back("0b"); }).has_value());
                     s.add_frame_work([&] { calls.push_back("work"); });
                     s.remove_frame_work(dropped);
                     s.set_frame_end([&] { calls.push_back("end"); });
                 }).has_value());
    ASSERT_TRUE(s.register_task(cs_task, 0, [&] { calls.push_back("0a"); }).has_value());

    s.advance_frames(1);
    // 1b and 0b wait for the next frame, while the new work and the frame end already run in this
    // one. The dropped work was removed before its turn came.
    EXPECT_THAT(calls, ElementsAre("0a", "1a", "end", "work"));
    calls.clear();
    s.advance_frames(1);
    EXPECT_THAT(calls, ElementsAre("0a", "0b", "1a", "1b", "end", "work"));
    // Counts 1a, 0a, 1b and 0b; frame work and the frame end are not tasks.
    EXPECT_EQ(s.registered_tasks(), 4u);
}

TEST(SimParamsModel, DroppingATableFreesItAndLoadingRebuildsIt) {
    sim::SimHost s(no_image());
    sim::ParamRepository repo(s);
    EXPECT_EQ(s.find_singleton("SoloParamRepository"), repo.instance());
    // Taken after the repository is built, so that coming back to this number shows the table's
    // own blocks were freed.
    const std::size_t before = s.arena().live_blocks();
    repo.load(sim::holder::ItemLotParam_map, sim::item_lot_table({sim::ItemLotRow{}.row(1), sim::ItemLotRow{}.row(2)}));
    EXPECT_TRUE(repo.resident(sim::holder::ItemLotParam_map));
    // Holders lie 0x48 bytes apart, starting 0x80 into the repository; the field at +8 is nonzero
    // only while the table is loaded.
    const std::uintptr_t holder = repo.instance() + 0x80 + sim::holder::ItemLotParam_map * 0x48;
    EXPECT_NE(host::memory::read<std::uint64_t>(holder + 8), 0u);
    EXPECT_EQ(host::memory::read<std::uint32_t>(holder), 1u);

    repo.drop(sim::holder::ItemLotParam_map);
    EXPECT_FALSE(repo.resident(sim::holder::ItemLotParam_map));
    EXPECT_EQ(host::memory::read<std::uint64_t>(holder + 8), 0u);
    EXPECT_EQ(s.arena().live_blocks(), before);
    // A row of a dropped table reads as 0, not as an address into freed memory.
    EXPECT_EQ(repo.row(sim::holder::ItemLotParam_map, 1), 0u);
}

TEST(SimRows, FieldsSitAtTheHostsOffsets) {
    sim::ItemLotRow lot;
    lot.item_ids[0] = 8853;
    lot.item_ids[7] = -1;
    lot.categories[0] = 1;
    lot.get_item_flag_id = 400010;
    const auto r = lot.row(10).bytes;
    auto i32 = [&](std::size_t at) {
        std::int32_t v;
        std::memcpy(&v, r.data() + at, 4);
        return v;
    };
    EXPECT_EQ(i32(0), 8853);
    // The eight ids take 4 bytes each, so index 7 sits at 28 and the categories begin at 32.
    EXPECT_EQ(i32(28), -1);
    EXPECT_EQ(i32(32), 1);
    EXPECT_EQ(i32(128), 400010);

    sim::BonfireWarpRow grace{71190, 1042361950};
    const auto g = grace.row(1).bytes;
    std::uint32_t flag, entity;
    std::memcpy(&flag, g.data() + 4, 4);
    std::memcpy(&entity, g.data() + 8, 4);
    EXPECT_EQ(flag, 71190u);
    EXPECT_EQ(entity, 1042361950u);
}

TEST(SimEventFlags, SharedBlocksAreIndexedAgainstIdOrder) {
    sim::SimHost s(no_image());
    sim::EventFlagMan flags(s, {{10}, {20}, {30}});
    const std::uintptr_t bitmap = host::memory::read<std::uint64_t>(flags.instance() + 0x28);
    EXPECT_EQ(flags.block_bytes(30), bitmap);
    // Shared storage runs from the highest block down at 125 bytes each, one bit for each of 1000
    // flags: 30 at 0, 20 at 125, 10 at 250.
    EXPECT_EQ(flags.block_bytes(10), bitmap + 2 * 125);
    flags.set(10999, true);
    // Flag 10999 is number 999 of block 10. 999 / 8 gives byte 124 with 7 left over, and bits
    // count from the high end, so it is the lowest bit.
    EXPECT_EQ(host::memory::read<std::uint8_t>(bitmap + 2 * 125 + 124), 0x01);
}

// The ids of the block tree in order, walked as the host runtime's tree is walked.
void walk(std::uintptr_t node, std::uintptr_t head, std::vector<std::uint32_t>& out) {
    // A missing child points to the head node rather than to null, so reaching the head ends a
    // branch.
    if (node == head) return;
    walk(host::memory::read<std::uint64_t>(node + 0x00), head, out);
    out.push_back(host::memory::read<std::uint32_t>(node + 0x20));
    walk(host::memory::read<std::uint64_t>(node + 0x10), head, out);
}

TEST(SimEventFlags, ABlockLoadedLaterJoinsTheTreeWithItsOwnClearStorage) {
    sim::SimHost s(no_image());
    sim::EventFlagMan flags(s, {{10}, {20}, {30}});
    // No block 4 is held yet, so this write is lost; the flag is still clear once the block has
    // been added.
    flags.set(4060, true);
    EXPECT_FALSE(flags.get(4060));
    flags.add_block(4);
    // Falls between 20 and 30, so the tree must place it by id and not simply append it.
    flags.add_block(25);
    flags.add_block(10);  // already held: unchanged
    const std::uintptr_t head = host::memory::read<std::uint64_t>(flags.instance() + 0x38);
    std::vector<std::uint32_t> ids;
    // The head's field at 0x08 leads to the root, from which the walk starts.
    walk(host::memory::read<std::uint64_t>(head + 0x08), head, ids);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{4, 10, 20, 25, 30}));
    EXPECT_FALSE(flags.get(4060));
    flags.set(4060, true);
    EXPECT_TRUE(flags.get(4060));
    EXPECT_TRUE(flags.snapshot().contains(4));
}

}  // namespace sim_host_test
