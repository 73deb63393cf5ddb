/*
 * Reads which save is loaded from the game's memory and which save files lie on disk, for the
 * session start to compare. The memory reads go through a singleton lookup and give nullopt when
 * it fails, so callers decide what a missing value means. The directory scan reports no errors,
 * only a shorter or empty list.
 */
#include "kestrune_tessary/delivery/save_identity.hpp"

#include <system_error>

#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/inventory_ptr.hpp"
#include "platform/host/host.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/json_text.hpp"

namespace kestrune_tessary::reconcile_io {

namespace mem = platform::host::memory;

namespace {

std::uintptr_t singleton(std::string_view class_name) {
    auto found = platform::host::current().find_singleton(class_name);
    // Not found and implausible both become 0, so callers test one value before adding an offset.
    if (!found || !mem::plausible_pointer(*found)) return 0;
    return *found;
}

}  // namespace

std::optional<std::uint32_t> read_save_slot() {
    const std::uintptr_t game_man = singleton("GameMan");
    if (game_man == 0) return std::nullopt;
    return mem::read<std::uint32_t>(game_man + kGameManSaveSlot);
}

std::optional<std::uint32_t> read_play_time() {
    const std::uintptr_t game_data_man = singleton("GameDataMan");
    if (game_data_man == 0) return std::nullopt;
    return mem::read<std::uint32_t>(game_data_man + kGameDataManPlayTime);
}

// Stricter than the two reads alone: it also needs a player, a usable inventory pointer and a slot
// no higher than kHighestSaveSlot.
std::optional<CharacterIdentity> character_identity() {
    if (game::main_player() == 0) return std::nullopt;
    if (!detour::inventory_ptr_usable()) return std::nullopt;
    const auto save_slot = read_save_slot();
    const auto play_time = read_play_time();
    if (!save_slot || !play_time) return std::nullopt;
    if (*save_slot > kHighestSaveSlot) return std::nullopt;
    return CharacterIdentity{*save_slot, *play_time};
}

ks_logic::save_identity::FlagPrimitives live_flags() {
    return {[](std::uint32_t flag) { return event_flags::get_flag(flag); },
            [](std::uint32_t flag, bool value) { return event_flags::set_flag(flag, value); }};
}

std::vector<SaveFileInfo> scan_save_files(const std::filesystem::path& directory) {
    std::vector<SaveFileInfo> files;
    std::error_code ec;
    std::filesystem::directory_iterator it(directory, ec);
    // A missing or unreadable directory counts as one without saves.
    if (ec) return files;
    for (const std::filesystem::directory_iterator end; it != end;) {
        const std::string name = it->path().filename().string();
        // Names that are not valid UTF-8 are skipped before parsing.
        if (ks_base::json_text::valid_utf8(name)) {
            if (auto info = ks_logic::save_identity::parse_save_file_name(name)) files.push_back(std::move(*info));
        }
        // The error_code form does not throw on a failed step; the entries gathered so far are
        // still returned.
        it.increment(ec);
        if (ec) break;
    }
    return files;
}

}  // namespace kestrune_tessary::reconcile_io
