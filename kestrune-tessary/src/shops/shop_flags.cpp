/*
 * Writes stock flags, release flags and a sell quantity of 1 into rows of the ShopLineup table.
 * The configure functions only store what to write; write_stock_flags and rekey_capital_release do
 * the writing, and return false when they could not finish, so that the caller can try again. A
 * finished pass sets its done flag, and later calls return true at once until that flag is cleared
 * by a rearm function, by reset_for_seed or, for the release pass, by a new configuration.
 * write_stock_flags ends with stock_clamp_scan and is done only when that succeeds.
 */
#include "kestrune_tessary/shops/shop_flags.hpp"

#include <atomic>
#include <string_view>
#include <unordered_set>

#include "kestrune_tessary/host/param_guard.hpp"
#include "ks_logic/core/slot_data.hpp"
#include "ks_logic/host/param_guard.hpp"
#include "ks_base/log.hpp"
#include "ks_base/sync.hpp"
#include "shops/shop_rows.hpp"

namespace kestrune_tessary::shop_flags {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::shop_flags";
// write_stock_flags looks this row up first and writes nothing while it cannot be found.
constexpr std::uint32_t kProbeRow = 100053;
constexpr std::string_view kStockLabel = "shop-flags stock-flag addr";
constexpr std::string_view kClampLabel = "shop-flags sellQuantity clamp";
constexpr std::string_view kScanLabel = "shop-flags stock clamp scan";
constexpr std::string_view kReleaseLabel = "shop-flags release-flag addr";

// configured tells an empty list that was given from no list at all: the first writes no row, the
// second falls back to builtin_rows.
struct RowFlagsState {
    std::vector<RowFlag> pairs;
    bool configured = false;
};

ks_base::Poisonable<RowFlagsState>& row_flags() {
    static ks_base::Poisonable<RowFlagsState> s;
    return s;
}
ks_base::Poisonable<std::optional<std::vector<std::uint32_t>>>& check_flags() {
    static ks_base::Poisonable<std::optional<std::vector<std::uint32_t>>> s;
    return s;
}
ks_base::Poisonable<std::vector<ReleaseRow>>& release_rows() {
    static ks_base::Poisonable<std::vector<ReleaseRow>> s;
    return s;
}
std::atomic<bool> g_write_done{false};
std::atomic<bool> g_release_done{false};

// Returns the guard by value, so the lock lasts as long as the caller keeps it: to the end of the
// statement in "*locked(...) = ...", to the end of the block when it is named.
template <class P>
auto locked(P& p, const char* what) {
    return shop_rows::lock_or_panic(p, "shop_flags", what);
}

}  // namespace

// Pairs of shop row and the stock flag to write into it, so {100576, 150960} puts flag 150960 into
// row 100576. Used only while nothing was configured and no extra rows are passed.
const std::vector<RowFlag>& builtin_rows() {
    static const std::vector<RowFlag> rows{
        {100576, 150960}, {100585, 150970}, {100575, 150980}, {100501, 150060}, {100500, 150080},
        {100514, 150210}, {100502, 150090}, {100503, 150120}, {100504, 150140}, {100506, 150220},
        {100539, 150480}, {100525, 150490}, {100540, 150500}, {100551, 150550}, {101800, 280060},
        {101801, 280590}, {101859, 250540}, {100625, 160350}, {100700, 170070}, {100751, 170550},
        {100752, 170560}, {100750, 170570}, {100950, 190540}, {100951, 190550}, {100925, 190290},
        {100926, 190300}, {100696, 170080}, {100686, 160960}, {100687, 160970}, {100675, 160770},
        {100837, 180460}, {100825, 180270}, {100827, 180470}, {100101, 110060}, {100650, 160530},
        {100605, 160250}, {100606, 160260}, {100340, 130790}, {100325, 130310}, {100326, 130320},
        {100743, 170540}, {100725, 170500}, {100875, 180790}, {100886, 180940}, {100876, 180810},
    };
    return rows;
}

void configure(std::vector<RowFlag> pairs) {
    ks_logic::slot_data::ClientFlagGuard guard;
    // Pairs whose flag the guard does not admit are dropped before they are stored, so the write
    // pass never sees them. If none is left, the list still counts as configured and the built-in
    // rows stay unused.
    std::erase_if(pairs, [&](const RowFlag& p) { return !guard.admit("shopRowFlags", p.second); });
    for (const auto& line : guard.log_lines(kTarget)) ks_base::log::warn(kTarget, "{}", line.text);
    const auto count = pairs.size();
    {
        auto s = locked(row_flags(), "row flags");
        s->pairs = std::move(pairs);
        s->configured = true;
    }
    ks_base::log::info(kTarget, "shop-flags: configured {} row(s) from slot_data shopRowFlags", count);
}

// The flags are kept as given, duplicates included. For {7, 7, 9} this logs 3, while the scan,
// which puts them into a set, reports 2.
void configure_stock_clamp(std::vector<std::uint32_t> flags) {
    const auto count = flags.size();
    *locked(check_flags(), "check flags") = std::move(flags);
    ks_base::log::info(kTarget, "shop-flags: configured {} check flag(s) for stock clamp", count);
}

void configure_capital_release(std::vector<ReleaseRow> rows) {
    const auto count = rows.size();
    *locked(release_rows(), "release rows") = std::move(rows);
    // New rows need a new pass, so this rearms by itself; configure does not, and a stock pass
    // already done stays done until rearm_write_pass or reset_for_seed.
    g_release_done.store(false);
    ks_base::log::info(kTarget, "shop-flags: configured {} capital release re-key row(s)", count);
}

void rearm_write_pass() { g_write_done.store(false); }
void rearm_release_rekey() { g_release_done.store(false); }

// Row flags become configured but empty, not unconfigured: until configure runs again,
// write_stock_flags writes only the extra rows it is given and never the built-in ones.
void reset_for_seed() {
    *locked(row_flags(), "row flags") = RowFlagsState{{}, true};
    *locked(check_flags(), "check flags") = std::nullopt;
    locked(release_rows(), "release rows")->clear();
    g_write_done.store(false);
    g_release_done.store(false);
}

// Picks one list: extra if it has rows, else the configured one, else the built-in one. extra is
// used for this call only and is not stored.
bool write_stock_flags(const std::vector<RowFlag>& extra) {
    if (g_write_done.load()) return true;
    const std::uintptr_t repo = shop_rows::repository();
    if (repo == 0) return false;
    if (!param_guard::row_shop_lineup_param(repo, kProbeRow, kStockLabel)) return false;

    std::optional<std::vector<RowFlag>> pairs;
    if (!extra.empty()) {
        pairs = extra;
    } else {
        auto s = locked(row_flags(), "row flags");
        if (s->configured) {
            if (!s->pairs.empty()) pairs = s->pairs;
        } else {
            pairs = builtin_rows();
        }
    }

    // Holds no list when the configured one is empty; the clamp scan below still has to run then.
    if (pairs) {
        ks_logic::param_guard::ParamPassCounts counts;
        std::uint32_t clamped = 0;
        // Flag and quantity are checked separately. A row with flag 5 and quantity -1 that should
        // carry flag 150960 gets both fields written and adds one to changed and one to clamped; a
        // repeated pass finds both right and writes nothing.
        for (const auto& [row, flag] : *pairs) {
            ++counts.walked;
            if (auto r = param_guard::row_shop_lineup_param(repo, row, kStockLabel)) {
                const auto old = r->get<std::uint32_t>(shop_rows::kStockFlag);
                if (old == flag) {
                    ++counts.already_correct;
                } else {
                    shop_rows::write_field<std::uint32_t>(shop_rows::GameTable::ShopLineup, row, r->address, shop_rows::kStockFlag, flag);
                    ++counts.changed;
                    ks_base::log::info(kTarget, "shop-flags WRITE: row {} eventFlag_forStock {} -> {}", row, old, flag);
                }
            } else {
                ++counts.absent;
                ks_base::log::warn(kTarget, "shop-flags WRITE: row {} absent; skipped", row);
            }
            if (auto r = param_guard::row_shop_lineup_param(repo, row, kClampLabel)) {
                const auto quantity = r->get<std::int16_t>(shop_rows::kSellQuantity);
                if (quantity != 1) {
                    shop_rows::write_field<std::int16_t>(shop_rows::GameTable::ShopLineup, row, r->address, shop_rows::kSellQuantity, 1);
                    ++clamped;
                    ks_base::log::info(kTarget, "shop-flags WRITE: row {} sellQuantity {} -> 1 (one-time)", row,
                                      quantity);
                }
            }
        }
        ks_base::log::info(kTarget,
                          "shop-flags WRITE: === injected {}/{} rows ({} sellQuantity clamped to 1)          === -- {}",
                          counts.changed, pairs->size(), clamped, ks_logic::param_guard::pass_summary("rows", counts));
    }

    // Runs after the row writes so that it matches on the flags just written. If it fails, the
    // pass is not marked done and the next call walks the rows again, which is harmless because
    // correct fields are left alone.
    if (!stock_clamp_scan()) return false;
    g_write_done.store(true);
    return true;
}

// Goes through the whole table, not a list of rows, and sets the quantity to 1 wherever the stock
// flag is one of the check flags. Returns false when there are no check flags or the table cannot
// be read, and true after a full walk even if no row needed a change.
bool stock_clamp_scan() {
    std::unordered_set<std::uint32_t> flags;
    {
        auto s = locked(check_flags(), "check flags");
        if (s->has_value()) flags.insert((*s)->begin(), (*s)->end());
    }
    if (flags.empty()) return false;
    const std::uintptr_t repo = shop_rows::repository();
    if (repo == 0) return false;
    const auto table = param_guard::table_shop_lineup_param(repo, kScanLabel);
    if (!table) return false;
    const auto file = table->file();
    if (!file) return false;
    std::uint32_t clamped = 0;
    const std::uint32_t count = file->row_count();
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto r = file->row_at(i);
        if (!r) continue;
        const auto flag = r->get<std::uint32_t>(shop_rows::kStockFlag);
        // Flag 0 is skipped before the lookup, so a 0 among the check flags cannot clamp the rows
        // that carry no stock flag.
        if (flag == 0 || !flags.contains(flag)) continue;
        const auto quantity = r->get<std::int16_t>(shop_rows::kSellQuantity);
        if (quantity == 1) continue;
        shop_rows::write_field<std::int16_t>(shop_rows::GameTable::ShopLineup, file->row_id_at(i).value_or(0), r->address,
                                             shop_rows::kSellQuantity, 1);
        ++clamped;
        ks_base::log::info(kTarget, "shop-flags STOCK: row {} (flag {}) sellQuantity {} -> 1", file->row_id_at(i).value_or(0),
                          flag, quantity);
    }
    ks_base::log::info(kTarget, "shop-flags STOCK: === scan clamped {} check row(s) to sellQuantity=1 (of {} check flag(s)) ===",
                      clamped, flags.size());
    return true;
}

// Changes a release flag only where the live value is the expected one. For a row with expected
// 100 and fresh 200, a live 100 becomes 200, a live 200 counts as already correct, and a live 300
// is left as it is with a warning.
bool rekey_capital_release() {
    if (g_release_done.load()) return true;
    // Copied, so the lock is not held during the table work.
    std::vector<ReleaseRow> rows = *locked(release_rows(), "release rows");
    if (rows.empty()) {
        g_release_done.store(true);
        return true;
    }
    const std::uintptr_t repo = shop_rows::repository();
    if (repo == 0) return false;
    // Readiness is the loaded table: an absent first row counts absent like any other, so that
    // one missing row cannot hold the others back forever.
    if (!param_guard::table_shop_lineup_param(repo, kReleaseLabel)) return false;

    ks_logic::param_guard::ParamPassCounts counts;
    for (const auto& [row, expected, fresh] : rows) {
        ++counts.walked;
        const auto r = param_guard::row_shop_lineup_param(repo, row, kReleaseLabel);
        if (!r) {
            ++counts.absent;
            ks_base::log::warn(kTarget, "capital release re-key: row {} absent from ShopLineupParam; skipped", row);
            continue;
        }
        const auto live = r->get<std::uint32_t>(shop_rows::kReleaseFlag);
        // Tested before expected, so a repeated pass over rows already re-keyed counts them as
        // correct.
        if (live == fresh) {
            ++counts.already_correct;
        } else if (live == expected) {
            shop_rows::write_field<std::uint32_t>(shop_rows::GameTable::ShopLineup, row, r->address, shop_rows::kReleaseFlag, fresh);
            ++counts.changed;
            ks_base::log::info(kTarget, "capital release re-key: row {} eventFlag_forRelease {} -> {} (readback {})", row,
                              expected, fresh, r->get<std::uint32_t>(shop_rows::kReleaseFlag));
        } else {
            ks_base::log::warn(kTarget,
                              "capital release re-key: row {} live eventFlag_forRelease = {}, expected {} -- LEFT ALONE",
                              row, live, expected);
        }
    }
    ks_base::log::info(kTarget, "capital release re-key: === {}/{} row(s) re-keyed === -- {}", counts.changed,
                      rows.size(), ks_logic::param_guard::pass_summary("rows", counts));
    // Set even if rows were absent or left alone: those are not tried again until the pass is
    // rearmed.
    g_release_done.store(true);
    return true;
}

namespace test_support {

// Gives no value before any configuration, but an empty list after reset_for_seed.
std::optional<std::vector<RowFlag>> last_configure() {
    auto s = row_flags().lock_ignore_poison();
    if (!s->configured) return std::nullopt;
    return s->pairs;
}

std::optional<std::vector<std::uint32_t>> last_configure_stock_clamp() { return *check_flags().lock_ignore_poison(); }

void reset() {
    row_flags().clear_poison();
    check_flags().clear_poison();
    release_rows().clear_poison();
    *row_flags().lock_ignore_poison() = {};
    *check_flags().lock_ignore_poison() = std::nullopt;
    release_rows().lock_ignore_poison()->clear();
    g_write_done.store(false);
    g_release_done.store(false);
}

}  // namespace test_support

}  // namespace kestrune_tessary::shop_flags
