#pragma once
// A simulated game with its message repository (GoodsName and goods captions, plus one category
// above the census range), an `EquipParamGoods` table with synthetic check goods, and helpers to
// publish a scout cache and to read what the game shows through its own lookup. The message
// injector's and the scout cache's process state are put back around every test.

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <optional>

#include "kestrune_tessary/checks/scout_proof.hpp"
#include "kestrune_tessary/host/fmg_inject.hpp"
#include "ks_logic/host/fmg_groups.hpp"
#include "platform/host/sim/messages.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "tessary_rs/data/game.hpp"

namespace ks_test {

namespace sim = platform::host::sim;

inline constexpr std::uint32_t kNamedGoods = 3780001;    // location 7001, scouted in most tests
inline constexpr std::uint32_t kUnscoutedGoods = 3780002;  // location 7002
inline constexpr std::uint32_t kOtherCategory = 40;

struct Scouted {
    std::int64_t location;
    std::string item;
    std::string player;
    std::string game;
    std::uint32_t receiver_slot = 3;
    std::uint8_t flags = 0;
    std::uint32_t sender_slot = 1;
    std::int64_t item_id = 0;
};

inline tessary_rs::data::game::LocatedItem located(const Scouted& s) {
    tessary_rs::data::game::LocatedItem item;
    item.item.name = tessary_rs::intern(s.item);
    item.item.id = s.item_id;
    item.location.id = s.location;
    auto sender = std::make_shared<tessary_rs::client::PlayerRecord>();
    sender->alias = "Me";
    sender->slot = s.sender_slot;
    auto receiver = std::make_shared<tessary_rs::client::PlayerRecord>();
    receiver->alias = s.player;
    receiver->name = tessary_rs::intern(s.player);
    receiver->game = tessary_rs::intern(s.game);
    receiver->slot = s.receiver_slot;
    item.sender = sender;
    item.receiver = receiver;
    item.flags = s.flags;
    return item;
}

inline void publish(const std::vector<Scouted>& scouted) {
    std::vector<tessary_rs::data::game::LocatedItem> items;
    for (const auto& s : scouted) items.push_back(located(s));
    kestrune_tessary::scout_proof::publish_cache(items);
}

inline std::vector<sim::MessageText> vanilla_names() {
    std::vector<sim::MessageText> out;
    for (std::uint32_t id = 100; id <= 179; ++id) {
        out.push_back({id, ks_logic::fmg_groups::text_to_utf16(fmt::format("Goods {}", id))});
    }
    out.push_back({8000, u"Key 8000"});
    out.push_back({10100, u"Ash 10100"});
    return out;
}

inline std::vector<sim::MessageText> vanilla_captions() {
    std::vector<sim::MessageText> out;
    for (std::uint32_t id = 100; id <= 179; ++id) {
        out.push_back({id, ks_logic::fmg_groups::text_to_utf16(fmt::format("About {}", id))});
    }
    return out;
}

class FmgSim : public ::testing::Test {
protected:
    FmgSim() : messages(host), params(host) {}

    void SetUp() override {
        kestrune_tessary::fmg_inject::test_support::reset_process_state();
        kestrune_tessary::scout_proof::test_support::reset();
        host.install();
        messages.load(kestrune_tessary::fmg_inject::kGoodsNameCategory, vanilla_names());
        messages.load(kestrune_tessary::fmg_inject::kGoodsCaptionCategory, vanilla_captions());
        messages.load(kOtherCategory, vanilla_captions());
        load_goods({kNamedGoods, kUnscoutedGoods});
    }

    void TearDown() override {
        kestrune_tessary::fmg_inject::test_support::reset_process_state();
        kestrune_tessary::scout_proof::test_support::reset();
    }

    // The goods table with the given synthetic rows (row r stands for location 7000 + r % 1000)
    // and an ordinary one.
    void load_goods(const std::vector<std::uint32_t>& synthetic) {
        std::vector<sim::ParamRow> rows{sim::GoodsRow{}.row(4000)};
        for (const std::uint32_t r : synthetic) {
            sim::GoodsRow g;
            g.location_id = 7000 + r % 1000;
            rows.push_back(g.row(r));
        }
        params.load(sim::holder::EquipParamGoods, sim::goods_table(std::move(rows)));
    }

    // What the game shows for a message, read through its own (hookable) lookup.
    std::optional<std::string> shown(std::uint32_t category, std::uint32_t id) const {
        auto units = messages.lookup(category, id);
        if (!units) return std::nullopt;
        return ks_logic::fmg_groups::utf16_to_text(*units);
    }

    static std::vector<kestrune_tessary::fmg_inject::FmgEntry> entries(
        std::initializer_list<std::pair<std::uint32_t, std::string_view>> list) {
        std::vector<kestrune_tessary::fmg_inject::FmgEntry> out;
        for (const auto& [id, text] : list) out.push_back({id, ks_logic::fmg_groups::text_to_utf16(text)});
        return out;
    }

    sim::SimHost host;
    sim::MessageRepository messages;
    sim::ParamRepository params;
};

}  // namespace ks_test
