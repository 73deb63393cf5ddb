#include "kestrune_tessary/core/bingo_progress.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kestrune_tessary/bingo/bingo_state.hpp"
#include "kestrune_tessary/core/check_reports.hpp"
#include "kestrune_tessary/core/late_phases.hpp"
#include "kestrune_tessary/core/log_lines.hpp"
#include "kestrune_tessary/core/save_persistence.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "ks_logic/bingo/lines.hpp"
#include "shared/core_driver.hpp"
#include "ks_base/log.hpp"
#include "tessary_rs/client.hpp"

namespace kestrune_tessary::core {

namespace bingo = ks_logic::bingo;

std::optional<std::string> bingo_save_key(const CoreState& state) {
    if (!state.bingo.bingo_board || !state.receive.bound_character) {
        return std::nullopt;
    }
    return fmt::format("{}:{}", state.bingo.bingo_board->hash, *state.receive.bound_character);
}

std::optional<bingo::EarnedSet> format_slot_key(const CoreState& state) {
    const auto key = bingo_save_key(state);
    if (!key) {
        return std::nullopt;
    }
    const auto found = state.bingo.bingo_earned.find(*key);
    if (found == state.bingo.bingo_earned.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::vector<std::uint8_t> bingo_marks(const bingo::Board& board, const bingo::EarnedSet& earned) {
    std::vector<std::uint8_t> marks;
    marks.reserve(board.cells.size());
    for (const auto& cell : board.cells) {
        marks.push_back(bingo_square_complete(cell, earned) ? 1 : 0);
    }
    return marks;
}

namespace {

// Steps 2 to 4 of the checks from a mark array: the complete squares, the line bonus once a line
// is full, less what the server already counts as checked.
std::vector<std::int64_t> checks_of_marks(const bingo::Board& board, const std::vector<std::uint8_t>& marks,
                                          CoreState& state) {
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < board.cells.size(); ++i) {
        if (marks[i] != 0) {
            ids.push_back(board.cells[i].location);
        }
    }
    if (bingo::has_complete_line(marks, board.size)) {
        ids.insert(ids.end(), board.line_sweep.begin(), board.line_sweep.end());
    }
    const auto* client = connected_client(state);
    if (client == nullptr) {
        return ids;
    }
    std::vector<std::int64_t> out;
    for (const auto id : ids) {
        const auto found = client->location_checked.find(id);
        if (found == client->location_checked.end()) {
            // A location the slot lacks can never be checked; say so once per seed and leave it.
            if (state.bingo.bingo_unknown_locations.insert(id).second) {
                ks_base::log::warn(kLogTarget, "bingo: location {} is not one of this slot's locations; not sent", id);
            }
            continue;
        }
        if (!found->second) {
            out.push_back(id);
        }
    }
    return out;
}

// The pass state belongs to the board it was started for.
bingo_state::BingoPass& pass_for(CoreState& state, const bingo::Board& board) {
    auto& pass = state.bingo.bingo_pass;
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

std::vector<std::int64_t> bingo_checks_to_report(const bingo::Board& board, const bingo::EarnedSet& earned,
                                                 CoreState& state) {
    return checks_of_marks(board, bingo_marks(board, earned), state);
}

bool board_watches_flag(CoreState& state, std::uint32_t flag) {
    if (!state.bingo.bingo_board || flag == 0) {
        return false;
    }
    auto& pass = pass_for(state, *state.bingo.bingo_board);
    if (!pass.watched_flags) {
        // The board never changes under its identity: its flags are gathered once, not walked
        // for every owed flag of every flush.
        std::unordered_set<std::uint32_t> flags;
        for (const auto& cell : state.bingo.bingo_board->cells) {
            if (cell.flag != 0) {
                flags.insert(cell.flag);
            }
            for (const auto& group : cell.counter) {
                for (const auto& member : group.members) {
                    if (member.flag != 0) {
                        flags.insert(member.flag);
                    }
                }
            }
        }
        pass.watched_flags = std::move(flags);
    }
    return pass.watched_flags->contains(flag);
}

const std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>* bingo_card_progress(const CoreState& state) {
    if (!state.bingo.bingo_board || state.bingo.bingo_pass.board != state.bingo.bingo_board->hash ||
        state.bingo.bingo_pass.progress.size() != state.bingo.bingo_board->cells.size()) {
        return nullptr;
    }
    return &state.bingo.bingo_pass.progress;
}

namespace {

// The host item ids received so far, as the bingo counts them. An armour bundle is handed out
// member by member without a stream index, so its members count as placed too.
std::set<std::uint32_t> placed_items(CoreState& state) {
    std::set<std::uint32_t> ids;
    const auto* client = connected_client(state);
    if (client == nullptr || !state.seed.item_map) {
        return ids;
    }
    const auto* bundles = state.seed.seed_config ? &state.seed.seed_config->armor_bundles : nullptr;
    for (const auto& received : client->received_items) {
        const std::int64_t item = received.item.item.id;
        const auto found = state.seed.item_map->find(item);
        if (found != state.seed.item_map->end()) {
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
PhaseResult refused_board_frame(CoreState& state) {
    if (game::main_player() != 0) {
        show_kept_refusal(state);
    }
    // No later phase runs to take the driver's events: they would pile up for as long as the
    // board stays refused.
    state.driver.events.clear();
    return PhaseResult::end_frame();
}

}  // namespace

void bingo_lookup(CoreState& state) {
    const auto key = bingo_save_key(state);
    if (!key || state.bingo.bingo_board->version < 3) {
        return;
    }
    const auto stored = state.bingo.bingo_acquired.find(*key);
    bingo_state::install(*key, static_cast<std::uint32_t>(*state.receive.bound_character), *state.bingo.bingo_board,
                         stored == state.bingo.bingo_acquired.end() ? bingo::Acquisitions{} : stored->second,
                         placed_items(state));
}

PhaseResult bingo_board_gate_phase(CoreState& state, TickFrame&) {
    if (state.seed.slot_data_applied) {
        return PhaseResult::next();
    }
    auto* client = connected_client(state);
    if (client == nullptr || !client->slot_data->is_object()) {
        return PhaseResult::next();
    }
    const auto* value = client->slot_data->get_object().if_contains("bingoBoard");
    if (value == nullptr) {
        state.bingo.bingo_board.reset();
        return PhaseResult::next();
    }
    // A refused board stays refused for this seed: it is not read again every frame.
    // The tick ends here on every frame of a refused board, before the inbound events are taken:
    // they are dropped rather than kept for a tick that never comes.
    if (state.seed.seed_refusal && state.seed.seed_refusal->starts_with(kBingoRefusedPrefix) && !state.bingo.bingo_board) {
        return refused_board_frame(state);
    }
    auto board = bingo::parse_board(*value);
    if (!board) {
        std::string text = fmt::format("{}{}", kBingoRefusedPrefix, board.error());
        if (state.seed.seed_refusal != text) {
            // A new refusal: said once in the log and the connection log, and its warning comes
            // back even if an earlier one was acknowledged.
            ks_base::log::error(kLogTarget, "{}", text);
            shared::core::log_string(state.driver, text);
            state.seed.version_mismatch_acknowledged = false;
        }
        state.seed.seed_refusal = std::move(text);
        state.bingo.bingo_board.reset();
        return refused_board_frame(state);
    }
    state.bingo.bingo_board = std::move(*board);
    return PhaseResult::next();
}

PhaseResult bind_and_bingo_phase(CoreState& state, TickFrame& frame) {
    bind_receive_cursor(state.save, state.receive, state.bingo, state.checks, state.session_start);
    if (!frame.bingo_looked_up) bingo_lookup(state);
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
        bool complete = false;
        if (cell.manual && earned.contains(cell.location)) {
            complete = true;
        } else if (!cell.counter.empty()) {
            auto& pairs = pass.next_progress[pass.next];
            pairs.clear();
            complete = true;
            for (const auto& group : cell.counter) {
                const std::uint32_t credit = bingo_state::counter_progress(group);
                pairs.emplace_back(credit, group.target);
                complete = complete && credit >= group.target;
            }
        } else {
            complete = bingo_square_complete(cell, earned);
        }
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

PhaseResult bingo_progress_phase(CoreState& state, TickFrame& frame) {
    if (!state.seed.slot_data_applied || !frame.grant_gate || !state.bingo.bingo_board) {
        return PhaseResult::next();
    }
    const bingo::Board& board = *state.bingo.bingo_board;
    auto& pass = pass_for(state, board);
    if (state.ticks.tick_counter % 15 == 0) {
        if (const auto key = bingo_save_key(state)) {
            bool write = false;
            if (auto dirty = bingo_state::take_dirty_for_save(*key)) {
                state.bingo.bingo_acquired[*key] = std::move(*dirty);
                write = true;
            }
            if (const auto ledger = state.bingo.bingo_acquired.find(*key); ledger != state.bingo.bingo_acquired.end()) {
                write |= bingo::earn_collection_squares(board, ledger->second, state.bingo.bingo_earned[*key]);
            }
            const bool any_state_goal = std::any_of(board.cells.begin(), board.cells.end(),
                                                    [](const bingo::Cell& c) { return c.state.has_value(); });
            if (any_state_goal) {
                if (const auto metrics = bingo_state::read_state_metrics()) {
                    write |= bingo::earn_state_squares(board, *metrics, state.bingo.bingo_earned[*key]);
                }
            }
            if (write) {
                write_save_state(state.save, state.receive, state.bingo, state.checks, state.session_start);
            }
        }
        // A pass still under way on a large board goes on; the next one starts after it.
        start_bingo_pass(board, pass);
    }
    if (!pass.running) {
        return PhaseResult::next();
    }

    static const bingo::EarnedSet kNone;
    const auto key = bingo_save_key(state);
    const auto stored = key ? state.bingo.bingo_earned.find(*key) : state.bingo.bingo_earned.end();
    if (!advance_bingo_pass(board, stored == state.bingo.bingo_earned.end() ? kNone : stored->second, pass)) {
        return PhaseResult::next();
    }

    // With a full line, the line bonus's guarding flags still unset are owed to the flush. A flag
    // the board watches is left out: the flush drops it unwritten, and owed again on every pass
    // it would hold a bingo goal back for good.
    if (state.seed.flag_poll_table && bingo::has_complete_line(pass.marks, board.size)) {
        auto& owed = state.checks.flag_poll.owed_sweep_flags;
        for (const auto location : board.line_sweep) {
            const auto found = state.seed.flag_poll_table->find(location);
            if (found == state.seed.flag_poll_table->end() || found->second == 0) {
                continue;
            }
            const std::uint32_t flag = found->second;
            if (std::find(owed.begin(), owed.end(), flag) != owed.end() || board_watches_flag(state, flag) ||
                event_flags::get_flag(flag)) {
                continue;
            }
            owed.push_back(flag);
        }
    }

    const auto checks = checks_of_marks(board, pass.marks, state);
    if (checks.empty()) {
        return PhaseResult::next();
    }
    state.checks.pending_checks.insert(checks.begin(), checks.end());
    report_checks(state);
    return PhaseResult::next();
}

}  // namespace kestrune_tessary::core
