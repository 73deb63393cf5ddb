/*
 * Watches the game's string-table lookups while a shop is open and logs, frame by frame, which ids
 * were looked up and which goods item is selected. install hooks the lookup function once,
 * start_recording turns recording on, on_search_string_table appends matching lookups to a shared
 * list, and log_frame takes that list and logs it if it changed. reset_frame ends the recording.
 * The list has its own lock because lookups come from several threads; what was last logged sits
 * behind a second one.
 */
#include "kestrune_tessary/checks/hover_probe.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "kestrune_tessary/host/fmg_inject.hpp"
#include "kestrune_tessary/host/game_version_gate.hpp"
#include "platform/host/host.hpp"
#include "platform/host/memory.hpp"
#include "platform/os/fault.hpp"
#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"
#include "shared/probes.hpp"
#include "ks_base/sync.hpp"

namespace kestrune_tessary::hover_probe {

namespace {

namespace mem = platform::host::memory;
using SearchFn = std::uint64_t (*)(std::uintptr_t, std::uint32_t, std::uint32_t, std::uint32_t);

std::atomic<bool> g_install_attempted{false};
std::atomic<bool> g_active{false};
std::atomic<bool> g_recording{false};
std::atomic<std::uintptr_t> g_trampoline{0};
std::atomic<std::uint64_t> g_overflow{0};
std::atomic<std::uint64_t> g_frame{0};

ks_base::Poisonable<Lookups>& frame_lookups() {
    static ks_base::Poisonable<Lookups> l;
    return l;
}

// Task thread only: the last logged list and the last logged selection.
struct FrameMemory {
    std::mutex mutex;
    Lookups previous;
    // Separates nothing logged yet from a logged empty selection; without it a first selection of
    // None would equal the unset value and not be logged.
    bool selection_logged = false;
    std::optional<std::uint32_t> selection;
};
FrameMemory& memory() {
    static FrameMemory m;
    return m;
}

// The detour lives for the process; it is never removed.
std::unique_ptr<platform::host::Detour>& detour_cell() {
    static std::unique_ptr<platform::host::Detour> d;
    return d;
}

bool recorded_category(std::uint32_t category) {
    return std::find(std::begin(kRecordedCategories), std::end(kRecordedCategories), category) !=
           std::end(kRecordedCategories);
}

// Groups follow kRecordedCategories, so the order of lookups is kept inside a category but not
// between categories.
std::string frame_text(const Lookups& frame) {
    std::vector<std::string> groups;
    for (const std::uint32_t category : kRecordedCategories) {
        const auto ids = collect_frame_lookups(frame, category);
        if (!ids.empty()) groups.push_back(fmt::format("{}:[{}]", category, fmt::join(ids, ",")));
    }
    return fmt::format("{}", fmt::join(groups, " "));
}

void clear_previous() {
    std::lock_guard lock(memory().mutex);
    memory().previous.clear();
}

}  // namespace

std::vector<std::string> collect_frame_lookups(const Lookups& frame, std::uint32_t category) {
    std::vector<std::string> out;
    for (const auto& [c, id] : frame) {
        if (c == category) out.push_back(std::to_string(id));
    }
    return out;
}

// The top four bits must be 0, 1, 2, 4 or 8, and the lower 28 bits are the result: 0x40000BB8
// gives 3000, 0x30000BB8 gives nothing. A word of 0 gives 0, not an empty result.
std::optional<std::uint32_t> selected_goods(std::uint32_t word) {
    if (word >= 0x90000000u) return std::nullopt;
    switch (word >> 28) {
        case 0:
        case 1:
        case 2:
        case 4:
        case 8:
            return word & 0x0FFFFFFFu;
        default:
            return std::nullopt;
    }
}

void install() {
    // Called every frame: once attempted, the switch no longer matters.
    if (g_install_attempted.load()) return;
    // Checked before the attempt is marked, so calls made while the switch is off leave the one
    // attempt unspent and turning it on later still works. Once marked, a failed attempt is not
    // retried.
    if (!shared::probes::is_enabled("KS_HOVER_PROBE", "hover")) return;
    if (g_install_attempted.exchange(true)) return;
    const auto address = fmg_inject::search_string_table_address();
    if (!address) {
        ks_base::log::warn(kTarget,
                          "hover-probe: INACTIVE -- SearchStringTable did not verify ({}), so the lookup stream cannot "
                          "be watched this session",
                          game_version_gate::detect_game_version());
        return;
    }
    auto created =
        platform::host::current().create_detour(*address, platform::host::code_address(&on_search_string_table));
    if (!created) {
        ks_base::log::warn(kTarget, "hover-probe: INACTIVE -- the detour facility could not build the lookup detour: {}",
                          created.error());
        return;
    }
    // Must be set before enable, as a lookup can enter the hook at once and would get 0 instead of
    // the game's result.
    g_trampoline.store((*created)->trampoline());
    if (auto enabled = (*created)->enable(); !enabled) {
        g_trampoline.store(0);
        ks_base::log::warn(kTarget, "hover-probe: INACTIVE -- enabling the lookup detour failed: {}", enabled.error());
        return;
    }
    // Ownership moves out only after enable has succeeded; on the failure path above, the local
    // pointer destroys the detour as it goes out of scope.
    detour_cell() = std::move(*created);
    g_active.store(true);
    ks_base::log::info(kTarget,
                      "hover-probe: lookup hook ACTIVE -- goods-category lookups are logged while a shop is open. Open "
                      "a merchant, move the cursor SLOWLY to the bottom of the list and back, close the menu, stop "
                      "playing, and post the log (issue #937).");
}

std::uint64_t on_search_string_table(std::uintptr_t repository, std::uint32_t table_set, std::uint32_t category,
                                     std::uint32_t id) {
    // The game looks names up on more than one thread; this may be the first client code one runs.
    platform::os::ensure_alternate_signal_stack();
    const std::uintptr_t unpatched = g_trampoline.load();
    const std::uint64_t result =
        unpatched == 0 ? 0 : platform::host::as_function<SearchFn>(unpatched)(repository, table_set, category, id);
    // The flag and category tests come before the lock, which keeps other lookups from waiting on
    // it. Relaxed order is enough because the list is guarded by its lock, not by the flag.
    if (g_recording.load(std::memory_order_relaxed) && recorded_category(category)) {
        ks_base::catch_at_entry("hover-probe lookup hook", [&] {
            auto guard = frame_lookups().lock();
            if (!guard) return;
            if ((*guard)->size() >= kFrameCap) {
                g_overflow.fetch_add(1);
            } else {
                (*guard)->emplace_back(category, id);
            }
        });
    }
    return result;
}

void log_frame() {
    if (!g_active.load() || !g_recording.load()) return;
    const std::uint64_t frame = g_frame.fetch_add(1) + 1;
    Lookups lookups;
    {
        auto guard = frame_lookups().lock_ignore_poison();
        // Swapping leaves an empty list behind and holds the lock only briefly, so lookup threads
        // do not wait for the formatting and logging below.
        lookups.swap(*guard);
    }
    const std::uint64_t dropped = g_overflow.exchange(0);

    auto& m = memory();
    std::lock_guard lock(m.mutex);
    // An empty frame right after previous was cleared equals it and logs nothing; the no-lookups
    // line shows up only after a frame that had some.
    if (lookups != m.previous) {
        if (lookups.empty()) {
            ks_base::log::info(kTarget, "hover-probe: frame {}: <no goods lookups>", frame);
        } else {
            ks_base::log::info(kTarget, "hover-probe: frame {}: {}", frame, frame_text(lookups));
        }
        m.previous = std::move(lookups);
    }
    if (dropped != 0) {
        ks_base::log::warn(kTarget,
                          "hover-probe: frame {}: dropped {} lookup(s) past the {}-entry frame cap -- the sequence "
                          "above is truncated",
                          frame, dropped, kFrameCap);
    }

    auto menu = platform::host::current().find_singleton("CSMenuMan");
    if (!menu || !mem::plausible_pointer(*menu)) return;
    const auto selection = selected_goods(mem::read<std::uint32_t>(*menu + kSelectedGoodsWord));
    if (m.selection_logged && selection == m.selection) return;
    m.selection_logged = true;
    m.selection = selection;
    if (selection) {
        ks_base::log::info(kTarget, "hover-probe: frame {}: selected_goods_item = Some({})", frame, *selection);
    } else {
        ks_base::log::info(kTarget, "hover-probe: frame {}: selected_goods_item = None", frame);
    }
}

void reset_frame() {
    // Recording stops first: otherwise a lookup between the clear and the switch would stay in the
    // list and turn up in the next shop's first frame.
    g_recording.store(false);
    frame_lookups().lock_ignore_poison()->clear();
    clear_previous();
}

bool start_recording(std::int32_t start, std::int32_t end) {
    if (!g_active.load()) return false;
    g_recording.store(true);
    // Forgetting the last frame makes the first lookups of this shop print even if they match the
    // end of the former trace.
    clear_previous();
    ks_base::log::info(kTarget, "hover-probe: SHOP OPEN over rows {}..={} -- cursor trace starts", start, end);
    return true;
}

namespace test_support {

bool hook_active() { return g_active.load(); }
bool recording() { return g_recording.load(); }

void reset() {
    // Only a test that replaces the whole host lets go of the detour.
    g_install_attempted.store(false);
    g_active.store(false);
    g_trampoline.store(0);
    g_overflow.store(0);
    g_frame.store(0);
    detour_cell().reset();
    // Must run before the lock below is taken: reset_frame locks the same mutex, which is not
    // recursive.
    reset_frame();
    std::lock_guard lock(memory().mutex);
    memory().selection_logged = false;
    memory().selection.reset();
}

}  // namespace test_support

}  // namespace kestrune_tessary::hover_probe
