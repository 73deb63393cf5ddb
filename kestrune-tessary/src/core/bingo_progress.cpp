#include "kestrune_tessary/core/bingo_progress.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kestrune_tessary/bingo/bingo_state.hpp"
#include "kestrune_tessary/core/check_reports.hpp"
#include "kestrune_tessary/core/core_helpers.hpp"
#include "kestrune_tessary/core/late_phases.hpp"
#include "kestrune_tessary/core/log_lines.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "ks_logic/bingo/lines.hpp"
#include "ks_logic/bingo/squares.hpp"
#include "shared/core_driver.hpp"
#include "ks_base/log.hpp"
#include "tessary_rs/client.hpp"

namespace kestrune_tessary::core {

namespace bingo = ks_logic::bingo;

std::optional<std::string> bingo_save_key(const bingo_state::BingoCard& card, const ReceiveState& receive) {
    if (!card.bingo_board || !receive.bound_character) {
        return std::nullopt;
    }
    return fmt::format("{}:{}", card.bingo_board->hash, *receive.bound_character);
}

std::optional<bingo::EarnedSet> format_slot_key(const bingo_state::BingoCard& card, const ReceiveState& receive) {
    const auto key = bingo_save_key(card, receive);
    if (!key) {
        return std::nullopt;
    }
    const auto found = card.bingo_earned.find(*key);
    if (found == card.bingo_earned.end()) {
        return std::nullopt;
    }
    return found->second;
}

namespace {

// The pass state belongs to the board it was started for.
bingo_state::BingoPass& pass_for(bingo_state::BingoCard& card, const bingo::Board& board) {
    auto& pass = card.bingo_pass;
    if (pass.board != board.hash || pass.marks.size() != board.cells.size()) {
        pass = bingo_state::BingoPass{};
        pass.board = board.hash;
        pass.marks.assign(board.cells.size(), 0);
    }
    return pass;
}

// What judging a square reads: one flag per counter member, else one.
std::size_t square_cost(const bingo::Cell& cell) {
    std::size_t cost = 1;
    for (const auto& group : cell.counter) {
        cost += group.members.size();
    }
    return cost;
}

}  // namespace

std::vector<std::int64_t> bingo_checks_to_report(const bingo::Board& board, const std::vector<std::uint8_t>& marks,
                                                 const TickContext& ctx, bingo_state::BingoCard& card) {
    std::vector<LocationRow> rows;
    rows.reserve(board.cells.size());
    std::vector<bool> marked(board.cells.size(), false);
    for (std::size_t i = 0; i < board.cells.size(); ++i) {
        rows.push_back(LocationRow{board.cells[i].location});
        marked[i] = i < marks.size() && marks[i] != 0;
    }
    const auto* client = connected_client(ctx);
    // A location the slot lacks can never be checked: said once per seed and left out.
    const auto foreign = [&](std::int64_t id) {
        if (client == nullptr || client->location_checked.contains(id)) return false;
        if (card.bingo_unknown_locations.insert(id).second) {
            ks_base::log::warn(kLogTarget, "bingo: location {} is not one of this slot's locations; not sent", id);
        }
        return true;
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (marked[i]) (void)foreign(rows[i].location);
    }
    std::vector<std::int64_t> ids = unchecked_marked_locations(rows, marked, ctx);
    if (bingo::has_complete_line(marks, board.size)) {
        auto bonus = unchecked_locations(board.line_sweep, ctx);
        std::erase_if(bonus, foreign);
        ids.insert(ids.end(), bonus.begin(), bonus.end());
    }
    return ids;
}

bool board_watches_flag(bingo_state::BingoCard& card, std::uint32_t flag) {
    if (!card.bingo_board || flag == 0) {
        return false;
    }
    auto& pass = pass_for(card, *card.bingo_board);
    // The board never changes under its identity (a new one starts a new pass): each flag's
    // answer is kept, so the board is walked once per flag asked, not for every owed flag of
    // every flush.
    const auto [known, asked] = pass.watched_flags.try_emplace(flag, false);
    if (asked) {
        known->second = bingo::uses_flag(*card.bingo_board, flag);
    }
    return known->second;
}

const std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>* bingo_card_progress(
    const bingo_state::BingoCard& card) {
    if (!card.bingo_board || card.bingo_pass.board != card.bingo_board->hash ||
        card.bingo_pass.progress.size() != card.bingo_board->cells.size()) {
        return nullptr;
    }
    return &card.bingo_pass.progress;
}

namespace {

// The host item ids received so far, as the bingo counts them. An armour bundle is handed out
// member by member without a stream index, so its members count as placed too.
std::set<std::uint32_t> placed_items(const TickContext& ctx, const SeedTables& seed) {
    std::set<std::uint32_t> ids;
    const auto* client = connected_client(ctx);
    if (client == nullptr || !seed.item_map) {
        return ids;
    }
    const auto* bundles = seed.seed_config ? &seed.seed_config->armor_bundles : nullptr;
    for (const auto& received : client->received_items) {
        const std::int64_t item = received.item.item.id;
        const auto found = seed.item_map->find(item);
        if (found != seed.item_map->end()) {
            ids.insert(bingo::base_id(found->second));
        }
        if (bundles == nullptr) {
            continue;
        }
        if (const auto bundle = bundles->find(item); bundle != bundles->end()) {
            for (const std::int32_t member : bundle->second) {
                ids.insert(bingo::base_id(static_cast<std::uint32_t>(member)));
            }
        }
    }
    return ids;
}

// A refused board ends every frame before the notices would toast the refusal, so the toast is
// put up here, on the same terms: while the player is in the world and has not acknowledged it.
PhaseResult refused_board_frame(const TickContext& ctx, const SeedTables& seed) {
    if (game::main_player() != 0) {
        show_kept_refusal(ctx, seed);
    }
    // No later phase runs to take the driver's events: they would pile up for as long as the
    // board stays refused.
    ctx.driver.events.clear();
    return PhaseResult::end_frame();
}

}  // namespace

void bingo_lookup(const TickContext& ctx, const SeedTables& seed, const ReceiveState& receive,
                  const bingo_state::BingoCard& card) {
    const auto key = bingo_save_key(card, receive);
    if (!key || card.bingo_board->version < 3) {
        return;
    }
    const auto stored = card.bingo_acquired.find(*key);
    bingo_state::install(*key, static_cast<std::uint32_t>(*receive.bound_character), *card.bingo_board,
                         stored == card.bingo_acquired.end() ? bingo::Acquisitions{} : stored->second,
                         placed_items(ctx, seed));
}

PhaseResult bingo_board_gate_phase(const TickContext& ctx, SeedTables& seed, bingo_state::BingoCard& card) {
    if (seed.slot_data_applied) {
        return PhaseResult::next();
    }
    auto* client = connected_client(ctx);
    if (client == nullptr || !client->slot_data->is_object()) {
        return PhaseResult::next();
    }
    const auto* value = client->slot_data->get_object().if_contains("bingoBoard");
    if (value == nullptr) {
        card.bingo_board.reset();
        return PhaseResult::next();
    }
    // A refused board stays refused for this seed: it is not read again every frame.
    // The tick ends here on every frame of a refused board, before the inbound events are taken:
    // they are dropped rather than kept for a tick that never comes.
    if (seed.seed_refusal && seed.seed_refusal->starts_with(kBingoRefusedPrefix) && !card.bingo_board) {
        return refused_board_frame(ctx, seed);
    }
    auto board = bingo::parse_board(*value);
    if (!board) {
        std::string text = fmt::format("{}{}", kBingoRefusedPrefix, board.error());
        if (seed.keep_refusal(text)) {
            // A new refusal: said once in the log and the connection log (its warning comes back
            // even if an earlier one was acknowledged).
            ks_base::log::error(kLogTarget, "{}", text);
            shared::core::log_string(ctx.driver, std::move(text));
        }
        card.bingo_board.reset();
        return refused_board_frame(ctx, seed);
    }
    card.bingo_board = std::move(*board);
    return PhaseResult::next();
}

bool advance_bingo_pass(const bingo::Board& board, const bingo::EarnedSet& earned, bingo_state::BingoPass& pass) {
    if (!pass.running) {
        return false;
    }
    // Squares in board order until this tick's share of flag reads is spent.
    std::size_t spent = 0;
    while (pass.next < board.cells.size() && spent < kBingoPassBudget) {
        const bingo::Cell& cell = board.cells[pass.next];
        spent += square_cost(cell);
        const bool complete = bingo_square_complete(cell, earned, &pass.next_progress[pass.next]);
        pass.next_marks[pass.next] = complete ? 1 : 0;
        ++pass.next;
    }
    if (pass.next < board.cells.size()) {
        return false;
    }
    pass.running = false;
    pass.marks = std::move(pass.next_marks);
    pass.progress = std::move(pass.next_progress);
    pass.next_marks.clear();
    pass.next_progress.clear();
    return true;
}

void start_bingo_pass(const bingo::Board& board, bingo_state::BingoPass& pass) {
    if (pass.running) {
        return;
    }
    pass.running = true;
    pass.next = 0;
    pass.next_marks.assign(board.cells.size(), 0);
    pass.next_progress.assign(board.cells.size(), {});
}

PhaseResult bingo_progress_phase(const TickContext& ctx, const SeedTables& seed, const ReceiveState& receive,
                                 bingo_state::BingoCard& card, CheckState& checks,
                                 const std::function<void()>& write_save, TickFrame& frame) {
    if (!seed.slot_data_applied || !frame.grant_gate || !card.bingo_board) {
        return PhaseResult::next();
    }
    const bingo::Board& board = *card.bingo_board;
    auto& pass = pass_for(card, board);
    if (ctx.ticks.tick_counter % 15 == 0) {
        if (const auto key = bingo_save_key(card, receive)) {
            bool write = false;
            if (auto dirty = bingo_state::take_dirty_for_save(*key)) {
                card.bingo_acquired[*key] = std::move(*dirty);
                write = true;
            }
            if (const auto ledger = card.bingo_acquired.find(*key); ledger != card.bingo_acquired.end()) {
                write |= bingo::earn_collection_squares(board, ledger->second, card.bingo_earned[*key]);
            }
            const bool any_state_goal = std::any_of(board.cells.begin(), board.cells.end(),
                                                    [](const bingo::Cell& c) { return c.state.has_value(); });
            if (any_state_goal) {
                if (const auto metrics = bingo_state::read_state_metrics()) {
                    write |= bingo::earn_state_squares(board, *metrics, card.bingo_earned[*key]);
                }
            }
            if (write) {
                write_save();
            }
        }
        // A pass still under way on a large board goes on; the next one starts after it.
        start_bingo_pass(board, pass);
    }
    if (!pass.running) {
        return PhaseResult::next();
    }

    static const bingo::EarnedSet kNone;
    const auto key = bingo_save_key(card, receive);
    const auto stored = key ? card.bingo_earned.find(*key) : card.bingo_earned.end();
    if (!advance_bingo_pass(board, stored == card.bingo_earned.end() ? kNone : stored->second, pass)) {
        return PhaseResult::next();
    }

    // With a full line, the line bonus's guarding flags still unset are owed to the flush. A flag
    // the board watches is left out: the flush drops it unwritten, and owed again on every pass
    // it would hold a bingo goal back for good.
    if (seed.flag_poll_table && bingo::has_complete_line(pass.marks, board.size)) {
        auto& owed = checks.flag_poll.owed_sweep_flags;
        for (const auto location : board.line_sweep) {
            const auto found = seed.flag_poll_table->find(location);
            if (found == seed.flag_poll_table->end() || found->second == 0) {
                continue;
            }
            const std::uint32_t flag = found->second;
            if (std::find(owed.begin(), owed.end(), flag) != owed.end() || board_watches_flag(card, flag) ||
                event_flags::get_flag(flag)) {
                continue;
            }
            owed.push_back(flag);
        }
    }

    const auto found = bingo_checks_to_report(board, pass.marks, ctx, card);
    if (found.empty()) {
        return PhaseResult::next();
    }
    checks.pending_checks.insert(found.begin(), found.end());
    report_checks(ctx, checks);
    return PhaseResult::next();
}

}  // namespace kestrune_tessary::core
