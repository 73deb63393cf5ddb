/*
 * Feeds raw bytes to nine readers of outside text and aborts when one breaks its promise. Each
 * target views the bytes as text, calls its reader and, depending on the reader, checks that a
 * refusal carries a message, that a written value reads back equal, or that a second reading
 * agrees. Targets for slot data and the bingo board parse the text as JSON first and stop quietly
 * if that fails. All of them report through one function that does not return, and a constant
 * table gives callers the targets by order or by name.
 */
#include "ks_fuzz/targets.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <unordered_set>
#include <vector>

#include "kestrune_tessary/delivery/reconcile_store.hpp"
#include "ks_logic/bingo/board.hpp"
#include "ks_logic/checks/check_lots.hpp"
#include "ks_logic/checks/sweep_clause.hpp"
#include "ks_logic/core/contract.hpp"
#include "ks_logic/core/save_state.hpp"
#include "ks_logic/core/slot_data.hpp"
#include "ks_logic/progression/region.hpp"
#include "shared/config.hpp"
#include "ks_base/json_text.hpp"
#include "shared/overlay/command_line.hpp"
#include "tessary_rs/cache.hpp"
#include "tessary_rs/protocol/server_message.hpp"

namespace ks_fuzz {

namespace {

// Prints which promise failed and ends the process. The views need not end in a zero byte, so each
// is printed with an explicit length, which printf takes as an int.
[[noreturn]] void broken(std::string_view target, std::string_view promise) {
    std::fprintf(stderr, "fuzz target %.*s: %.*s\n", static_cast<int>(target.size()), target.data(),
                 static_cast<int>(promise.size()), promise.data());
    std::abort();
}

// A view on the caller's bytes, not a copy: it is valid only as long as they are, and it may hold
// zero bytes or invalid UTF-8.
std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// An accepted frame has no further check here; only a refusal must explain itself.
void frames(const std::uint8_t* data, std::size_t size) {
    const auto read = tessary_rs::protocol::read_server_message_list(text_of(data, size));
    if (!read && read.error().message.empty()) broken("frames", "a refused frame names no fault");
}

void data_package_cache(const std::uint8_t* data, std::size_t size) {
    const auto read = tessary_rs::cache::read_game_data(text_of(data, size));
    if (!read) {
        if (read.error().message.empty()) broken("data_package_cache", "a refused file names no fault");
        return;
    }
    // Values are compared, not text, because the input may be spaced or ordered differently from
    // what the writer produces.
    const auto again = tessary_rs::cache::read_game_data(tessary_rs::cache::write_game_data(*read));
    if (!again || !(*again == *read)) broken("data_package_cache", "what was written does not read back");
}

void config_file(const std::uint8_t* data, std::size_t size) {
    const auto read = shared::config::parse_raw(text_of(data, size));
    if (!read) {
        if (read.error().message.empty()) broken("config_file", "a refused file names no fault");
        return;
    }
    // The file never keeps a password: it is written as null.
    auto expected = *read;
    // Without this, each input that holds a password would abort, since the value read back has
    // none.
    expected.password.reset();
    const auto again = shared::config::parse_raw(shared::config::to_pretty_json(*read));
    if (!again || !(*again == expected)) broken("config_file", "what was written does not read back");
}

void save_state(const std::uint8_t* data, std::size_t size) {
    // Never fails: anything that is not a record gives the default one.
    const auto read = ks_logic::save_state::from_json(text_of(data, size));
    // Two separate promises follow: the record survives a write and a read, and writing it again
    // gives the same text byte for byte. The second would catch, for example, a changing order of
    // members.
    const auto written = ks_logic::save_state::to_json(read);
    if (!(ks_logic::save_state::from_json(written) == read)) broken("save_state", "what was written does not read back");
    if (ks_logic::save_state::to_json(ks_logic::save_state::from_json(written)) != written) {
        broken("save_state", "writing is not stable");
    }
}

// Tries the same text as three formats, independently of one another: the legacy file, a single
// ledger and the whole store. A text that suits one need not suit the others.
void reconcile_store(const std::uint8_t* data, std::size_t size) {
    namespace rio = kestrune_tessary::reconcile_io;
    const auto text = text_of(data, size);
    (void)rio::read_legacy_store_file(text);
    // A refusal here is no fault and its message is not looked at; the round trip is checked only
    // for text that reads as a ledger.
    if (const auto one = rio::read_stored_ledger(text); one) {
        const auto again = rio::read_stored_ledger(rio::write_stored_ledger(*one));
        if (!again || !(*again == *one)) broken("reconcile_store", "a written record does not read back");
    }
    const auto read = rio::read_store_file(text);
    if (!read) {
        if (read.error().message.empty()) broken("reconcile_store", "a refused file names no fault");
        return;
    }
    const auto written = rio::write_store_file(*read);
    if (!written) return;  // a record no file can carry is refused by the writer, not written
    const auto again = rio::read_store_file(*written);
    if (!again || !(*again == *read)) broken("reconcile_store", "what was written does not read back");
}

// No writer takes part, so stability stands in for the round trip. The comparison covers refusals
// too: the same bad text must give the same error.
void check_lots(const std::uint8_t* data, std::size_t size) {
    const auto table = ks_logic::check_lots::parse_table(text_of(data, size));
    if (!table && table.error().empty()) broken("check_lots", "a refused table names no fault");
    // Reading is a function of the text: the same text gives the same table.
    if (!(ks_logic::check_lots::parse_table(text_of(data, size)) == table)) broken("check_lots", "reading is not stable");
}

// The slot data and the bingo board arrive as parsed values; the fuzzed text goes through the
// client's one JSON reader first.
std::optional<boost::json::value> parsed(const std::uint8_t* data, std::size_t size) {
    // The parse error is dropped, because callers only need to know that there is no value to go
    // on with.
    auto value = ks_base::json_text::parse_value(text_of(data, size));
    if (!value) return std::nullopt;
    return std::move(*value);
}

// Text that is not JSON ends the run early; it says nothing about the board reader.
void bingo_board(const std::uint8_t* data, std::size_t size) {
    const auto value = parsed(data, size);
    if (!value) return;
    const auto board = ks_logic::bingo::read_board(*value);
    if (!board && board.error().text.empty()) broken("bingo_board", "a refused board names no fault");
}

// Most results are thrown away: what is tested is that each reader returns on any JSON value, not
// only on an object.
void slot_data(const std::uint8_t* data, std::size_t size) {
    const auto value = parsed(data, size);
    if (!value) return;
    const boost::json::value& slot = *value;
    namespace sd = ks_logic::slot_data;
    (void)ks_logic::contract::run_checks(slot);
    (void)sd::read_feature_switches(slot);
    (void)sd::read_item_tables(slot);
    (void)sd::read_region_tables(slot);
    (void)sd::parse_progressive_grants(slot);
    // The tables the application reads a share at a time, read here in shares of a few members.
    constexpr std::size_t kShare = 3;
    {
        // Each read object carries the progress from one call to the next, and the loop runs until
        // the call reports the end. A reader that never got there would hang the target.
        sd::SlicedKeyedRead<sd::ShopStockEntry> stock;
        while (!sd::read_shop_infinite_stock_slice(slot, stock, kShare)) {}
        sd::SlicedKeyedRead<sd::DropPairs> drops;
        while (!sd::read_enemy_drop_roll_slice(slot, drops, kShare)) {}
        sd::SlicedKeyedRead<std::vector<std::uint32_t>> item_flags;
        while (!sd::read_check_item_flags_slice(slot, item_flags, kShare)) {}
        sd::LotSlotListsRead lots;
        while (!sd::read_lot_slot_lists(slot, "checkLotBlankMap", lots, kShare)) {}
        if (const auto surface = sd::progression_surface_size(slot)) {
            std::unordered_set<std::int64_t> out;
            // With 7 entries the ranges are 0 to 3, 3 to 6 and 6 to 9, so the last one may reach
            // past the end and the reader has to cope with that.
            for (std::size_t first = 0; first < *surface; first += kShare) {
                sd::read_progression_surface_range(slot, out, first, first + kShare);
            }
        }
    }
    (void)sd::read_mine_material_roll(slot);
    (void)sd::read_boss_locks(slot);
    // Looking up a key with at() throws if it is absent, so this also demands that each key listed
    // is really in the object.
    if (const auto* object = slot.if_object()) {
        for (const auto& key : sd::dump_keys(*object)) (void)sd::dump_value_text(object->at(key));
    }
    (void)ks_logic::region::read_config(slot);
    (void)ks_logic::sweep_clause::read_sweep_maps(slot);
}

// A console line (typed or pasted): the one-pass reading must say what the pattern says, and hand
// back parts of the line itself. Lines short enough for the backtracking matcher's recursion are
// read by both and compared.
void console_line(const std::uint8_t* data, std::size_t size) {
    namespace ov = shared::overlay;
    const std::string_view line = text_of(data, size);
    const std::string_view trimmed = ov::trim_white_space(line);
    // Compares addresses, not characters: an equal text held in other storage would still break
    // the promise.
    if (trimmed.data() < line.data() || trimmed.data() + trimmed.size() > line.data() + line.size()) {
        broken("console_line", "the trimmed line is not a part of the line");
    }
    const auto parsed = ov::parse_command_line(trimmed);
    if (parsed) {
        const auto inside = [&](std::string_view part) {
            return part.data() >= trimmed.data() && part.data() + part.size() <= trimmed.data() + trimmed.size();
        };
        if (!inside(parsed->command) || !inside(parsed->argument)) broken("console_line", "a part lies outside the line");
    }
    constexpr std::size_t kCompared = 512;
    // Longer lines have already passed the checks on position above; they only miss the
    // comparison.
    if (trimmed.size() > kCompared) return;
    // Compiled once and kept between runs. For "!hint  Lamp" group 1 is "!hint", group 2 the two
    // spaces and group 3 "Lamp". A lone "!" does not match. The dot does not match a line break,
    // but [^ ] does, so a break may stand in the command and not in the argument.
    static const std::regex pattern("^(![^ ]+)( +)?(.*)?$");
    const std::string text(trimmed);
    std::smatch match;
    const bool matched = std::regex_match(text, match, pattern);
    if (matched != parsed.has_value()) broken("console_line", "the reading and the pattern disagree on a command");
    if (!matched) return;
    // Group 3 is optional, so a command without an argument counts as one with an empty argument.
    const std::string argument = match[3].matched ? match[3].str() : std::string();
    if (match[1].str() != parsed->command || argument != parsed->argument) {
        broken("console_line", "the reading and the pattern split the line differently");
    }
}

// A new target needs its function and a line here. The name must be unique, as the search stops at
// the first match.
constexpr Target kTargets[] = {
    {"frames", frames},
    {"data_package_cache", data_package_cache},
    {"config_file", config_file},
    {"save_state", save_state},
    {"reconcile_store", reconcile_store},
    {"check_lots", check_lots},
    {"bingo_board", bingo_board},
    {"slot_data", slot_data},
    {"console_line", console_line},
};

}  // namespace

std::span<const Target> targets() { return kTargets; }

// The name must match exactly. The pointer leads into the constant table, so it stays valid for
// the whole run and the caller must not free it.
const Target* find_target(std::string_view name) {
    for (const Target& t : kTargets) {
        if (t.name == name) return &t;
    }
    return nullptr;
}

}  // namespace ks_fuzz
