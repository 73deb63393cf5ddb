// What the scout cache costs with 5,000 scouted locations: one publication of a reply (on the task
// thread, once per connection) and one whole copy of the cache (the tracker's read, once per
// overlay frame).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <vector>

#include "kestrune_tessary/checks/scout_proof.hpp"
#include "tessary_rs/interned_text.hpp"

namespace {

namespace scout = kestrune_tessary::scout_proof;
using tessary_rs::data::game::LocatedItem;

constexpr std::int64_t kItems = 5000;

// Builds the reply and, as a side effect, installs the matching item map, so a caller that
// publishes the result has the map in place first.
std::vector<LocatedItem> reply() {
    // Two player records are shared by all the items, so a copied item copies pointers to them and
    // not the records.
    auto own = std::make_shared<tessary_rs::client::PlayerRecord>();
    own->alias = "Tarn";
    own->game = tessary_rs::intern("Kestrune");
    own->slot = 1;
    auto other = std::make_shared<tessary_rs::client::PlayerRecord>();
    other->alias = "Wren the Lantern Keeper";
    other->game = tessary_rs::intern("Lanternfall");
    other->slot = 2;
    scout::ItemMap map;
    std::vector<LocatedItem> items;
    items.reserve(kItems);
    for (std::int64_t i = 0; i < kItems; ++i) {
        LocatedItem item;
        item.item.id = 7000 + i;
        item.item.name = tessary_rs::intern(fmt::format("Smithing Stone of the Deep Roots [{}]", i));
        item.location.id = 900000 + i;
        item.sender = own;
        // Indexes 0, 3, 6 and so on go to the other player: 1,667 of the 5,000.
        item.receiver = i % 3 == 0 ? other : own;
        item.flags = static_cast<std::uint8_t>(i % 8);
        // 1000 + i stays below 6000, so the OR leaves the high bit pattern intact and each item id
        // gets its own value.
        map.emplace(item.item.id, 0x40000000u | static_cast<std::uint32_t>(1000 + i));
        items.push_back(std::move(item));
    }
    scout::configure_item_map(std::move(map));
    return items;
}

void BM_PublishCache(benchmark::State& state) {
    // Built once outside the loop, so only the publication is timed.
    const auto items = reply();
    for (auto _ : state) scout::publish_cache(items);
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_PublishCache)->Unit(benchmark::kMicrosecond);

void BM_CacheCopyPerTrackerFrame(benchmark::State& state) {
    scout::publish_cache(reply());
    for (auto _ : state) {
        // The copy dies at the end of each pass, so its destruction is timed too.
        auto copy = scout::cache_copy();
        benchmark::DoNotOptimize(copy);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_CacheCopyPerTrackerFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
