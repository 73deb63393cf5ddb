#include "kestrune_tessary/gameplay/rune_rewards.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "kestrune_tessary/host/param_guard.hpp"
#include "ks_logic/core/options.hpp"
#include "ks_logic/gameplay/scaling.hpp"
#include "platform/host/host.hpp"
#include "ks_base/log.hpp"
#include "ks_base/sync.hpp"

namespace kestrune_tessary::rune_rewards {

namespace {

namespace pg = param_guard;
namespace mem = platform::host::memory;

constexpr std::string_view kTarget = "kestrune_tessary::rune_rewards";
constexpr std::string_view kLabel = "rune reward scaling";
constexpr int kNoTier = -1;

struct EnemyRow {
    std::uint32_t id;
    std::uint32_t reward;
};
struct BossRow {
    std::uint32_t id;
    std::uint32_t first;
    std::uint32_t second;
};

struct Baseline {
    // The parameter files the values were read from: another file is another table (the host
    // reloaded it), whose own values are the baseline again.
    std::uintptr_t npc_file = 0;
    std::uintptr_t area_file = 0;
    std::vector<EnemyRow> enemy_rows;
    std::vector<BossRow> boss_rows;
    // Rows hold the values of this tier.
    bool rewritten = false;
    unsigned written_tier = 0;
    // The option went off after a rewrite: the host's values go back once.
    bool restore_pending = false;
};

std::atomic<bool> g_enabled{false};
std::atomic<int> g_applied{kNoTier};
ks_base::Poisonable<std::optional<Baseline>>& baseline() {
    static ks_base::Poisonable<std::optional<Baseline>> b;
    return b;
}

std::uintptr_t repository() {
    auto found = platform::host::current().find_singleton("SoloParamRepository");
    return found && mem::plausible_pointer(*found) ? *found : 0;
}

std::optional<pg::RowRef> find_row(const pg::RowIdIndex& index, std::uint32_t row_id) {
    std::uint32_t lo = 0;
    std::uint32_t hi = index.count;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (index.entry(mid).row_id < row_id) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo >= index.count || index.entry(lo).row_id != row_id) return std::nullopt;
    return index.file.row_at(index.entry(lo).row_index);
}

struct Indexes {
    pg::RowIdIndex npc;
    pg::RowIdIndex area;
};

// Both tables' row-id indexes, or nothing (with the guard's deferred line) while either is not
// resident.
std::optional<Indexes> indexes(std::uintptr_t repo) {
    if (!pg::whole_table(pg::ParamTableName::NpcParam, repo, kLabel)) return std::nullopt;
    if (!pg::whole_table(pg::ParamTableName::GameAreaParam, repo, kLabel)) return std::nullopt;
    auto npc = pg::row_id_index(pg::ParamTableName::NpcParam, repo, kLabel);
    auto area = pg::row_id_index(pg::ParamTableName::GameAreaParam, repo, kLabel);
    if (!npc || !area) return std::nullopt;
    return Indexes{*npc, *area};
}

Baseline capture(const Indexes& ix) {
    Baseline b;
    b.npc_file = ix.npc.file.address;
    b.area_file = ix.area.file.address;
    for (std::uint32_t k = 0; k < ix.npc.count; ++k) {
        const auto e = ix.npc.entry(k);
        auto row = ix.npc.file.row_at(e.row_index);
        if (!row) continue;
        const auto reward = row->get<std::uint32_t>(kNpcReward);
        if (reward != 0) b.enemy_rows.push_back({e.row_id, reward});
    }
    for (std::uint32_t k = 0; k < ix.area.count; ++k) {
        const auto e = ix.area.entry(k);
        auto row = ix.area.file.row_at(e.row_index);
        if (!row) continue;
        const auto first = row->get<std::uint32_t>(kBossReward1);
        const auto second = row->get<std::uint32_t>(kBossReward2);
        if (first != 0 || second != 0) b.boss_rows.push_back({e.row_id, first, second});
    }
    return b;
}

// Whether the tables still hold what the baseline says they hold (the host's values, or the
// scaled ones last written). A table the host loaded again, even at the same address, holds its
// own values and fails this.
bool rows_as_left(const Baseline& b, const Indexes& ix) {
    if (b.npc_file != ix.npc.file.address || b.area_file != ix.area.file.address) return false;
    const auto left = [&b](std::uint32_t v) {
        return b.rewritten ? ks_logic::scaling::scale_rune_reward(v, b.written_tier) : v;
    };
    for (const auto& r : b.enemy_rows) {
        auto row = find_row(ix.npc, r.id);
        if (row && row->get<std::uint32_t>(kNpcReward) != left(r.reward)) return false;
    }
    for (const auto& r : b.boss_rows) {
        auto row = find_row(ix.area, r.id);
        if (row && (row->get<std::uint32_t>(kBossReward1) != left(r.first) ||
                    row->get<std::uint32_t>(kBossReward2) != left(r.second))) {
            return false;
        }
    }
    return true;
}

// Writes every baseline row through `scale`; the counts of rows found.
template <class Scale>
std::pair<std::size_t, std::size_t> write_rows(const Baseline& b, const Indexes& ix, Scale scale) {
    std::size_t enemies = 0;
    std::size_t bosses = 0;
    for (const auto& r : b.enemy_rows) {
        if (auto row = find_row(ix.npc, r.id)) {
            row->set<std::uint32_t>(kNpcReward, scale(r.reward));
            ++enemies;
        }
    }
    for (const auto& r : b.boss_rows) {
        if (auto row = find_row(ix.area, r.id)) {
            row->set<std::uint32_t>(kBossReward1, scale(r.first));
            row->set<std::uint32_t>(kBossReward2, scale(r.second));
            ++bosses;
        }
    }
    return {enemies, bosses};
}

// The host's values back into rows a disabled seed left scaled; true when done (or nothing to do).
bool restore_if_pending() {
    auto guard = baseline().lock();
    if (!guard) return false;
    auto& b = **guard;
    if (!b || !b->restore_pending) return true;
    const std::uintptr_t repo = repository();
    if (repo == 0) return false;
    auto ix = indexes(repo);
    if (!ix) return false;
    // A reloaded table holds the host's values already.
    if (rows_as_left(*b, *ix)) {
        auto [enemies, bosses] = write_rows(*b, *ix, [](std::uint32_t v) { return v; });
        ks_base::log::info(kTarget, "rune-reward-scaling: restored {} enemy and {} boss reward rows", enemies, bosses);
    }
    b->restore_pending = false;
    b->rewritten = false;
    return true;
}

}  // namespace

void configure(const boost::json::value& slot) {
    const bool on = ks_logic::options::read_flag(slot, "scale_rune_rewards");
    g_enabled.store(on);
    g_applied.store(kNoTier);
    // The baseline stays: rows already rewritten hold scaled values, and taking them as the host's
    // own would compound the scaling of the previous seed.
    if (auto guard = baseline().lock(); guard && **guard && !on && (**guard)->rewritten) {
        (**guard)->restore_pending = true;
    }
    ks_base::log::info(kTarget, "rune-reward-scaling: {}", on ? "enabled" : "disabled");
    if (!on) restore_if_pending();
}

bool apply_scaling(unsigned tier) {
    if (!g_enabled.load()) {
        restore_if_pending();
        return true;
    }
    tier = std::min(tier, ks_logic::scaling::kTopTier);
    if (g_applied.load() == static_cast<int>(tier)) return true;
    const std::uintptr_t repo = repository();
    if (repo == 0) return false;
    auto ix = indexes(repo);
    if (!ix) return false;
    auto guard = baseline().lock();
    if (!guard) return false;
    auto& b = **guard;
    if (!b || !rows_as_left(*b, *ix)) b = capture(*ix);
    auto [enemies, bosses] =
        write_rows(*b, *ix, [tier](std::uint32_t v) { return ks_logic::scaling::scale_rune_reward(v, tier); });
    b->rewritten = true;
    b->written_tier = tier;
    b->restore_pending = false;
    g_applied.store(static_cast<int>(tier));
    ks_base::log::info(kTarget, "rune-reward-scaling: tier {}, rewrote {} enemy and {} boss reward rows", tier, enemies,
                      bosses);
    return true;
}

void reset_applied_tier() { g_applied.store(kNoTier); }

void reset_for_test() {
    g_enabled.store(false);
    g_applied.store(kNoTier);
    auto guard = baseline().lock_ignore_poison();
    guard->reset();
    baseline().clear_poison();
}

namespace test_support {

bool enabled() { return g_enabled.load(); }

std::optional<unsigned> applied_tier() {
    const int t = g_applied.load();
    if (t == kNoTier) return std::nullopt;
    return static_cast<unsigned>(t);
}

}  // namespace test_support

}  // namespace kestrune_tessary::rune_rewards
