#pragma once
// The hover probe: an opt-in diagnostic for shop menus (probe "hover" or KS_HOVER_PROBE). It
// detours the host's message lookup and, while a shop is open, records every lookup of the goods
// name and description categories; once per frame it logs the sequence of looked-up ids and the
// goods item the shop cursor selects. Nothing in the game changes: the lookups return what the
// host returns.
//
// Log target: "kestrune_tessary::hover_probe".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune_tessary::hover_probe {

inline constexpr std::string_view kTarget = "kestrune_tessary::hover_probe";
inline constexpr std::size_t kFrameCap = 8192;
inline constexpr std::uint32_t kRecordedCategories[3] = {10, 20, 24};
// `CSMenuMan`'s selected-goods word.
inline constexpr std::uintptr_t kSelectedGoodsWord = 1640;

// (message category, message id), in lookup order.
using Lookups = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Installs the lookup detour once while the probe is on (a failed install is not retried).
void install();
// The detour body: the host's lookup, recorded while a shop is open.
std::uint64_t on_search_string_table(std::uintptr_t repository, std::uint32_t table_set, std::uint32_t category,
                                     std::uint32_t id);
// Once per in-world frame: the frame's lookups and the selection, when they changed.
void log_frame();
// At each world entry: recording stops and the frame buffers are emptied.
void reset_frame();
// A shop opened over rows start..=end (the talk-command detour calls it): recording starts when
// the hook is active. Returns whether it did.
bool start_recording(std::int32_t start, std::int32_t end);

// The ids of `category` in the frame's list, in order, as decimal texts.
std::vector<std::string> collect_frame_lookups(const Lookups& frame, std::uint32_t category);

// The goods row the selected-goods word names: the top four bits 0, 1, 2, 4 or 8 below
// 0x90000000; none otherwise.
std::optional<std::uint32_t> selected_goods(std::uint32_t word);

namespace test_support {
bool hook_active();
bool recording();
// Back to the state of a fresh process (not installed, not recording, buffers empty).
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::hover_probe
