/*
 * Samples the player's data in host memory at most once per 500 ms while an environment switch is
 * on, and logs which words change when a tear slot changes. scan checks its preconditions, then
 * hands a fresh snapshot to compare, which learns idle noise and reports slot events. After that
 * build_catalog collects the values under which an owned tear may be stored, and search looks for
 * them in three memory windows and logs the differences from the last search. What is kept between
 * scans lives in one optional guarded by state_mutex.
 */
#include "kestrune_tessary/integrations/tincture_probe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "kestrune_tessary/host/param_guard.hpp"
#include "platform/host/host.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/log.hpp"
#include "shared/probes.hpp"

namespace kestrune_tessary::tincture_probe {

namespace {

namespace mem = platform::host::memory;
namespace pg = kestrune_tessary::param_guard;

constexpr std::string_view kTarget = "kestrune_tessary::tincture_probe";
constexpr std::string_view kContext = "tincture-probe scan";
constexpr auto kScanPeriod = std::chrono::milliseconds(500);

constexpr std::uintptr_t kPlayerGameData = 0x08;
constexpr std::uintptr_t kEquipMagicData = 0x530;
constexpr std::uintptr_t kFirstListEntries = 0x458;
// Holds a pointer to the count, whereas kSecondListCount is the place of the count itself;
// build_catalog reads the two differently.
constexpr std::uintptr_t kFirstListCount = 0x460;
constexpr std::uintptr_t kSecondListEntries = 0x418;
constexpr std::uintptr_t kSecondListCount = 0x414;
constexpr std::size_t kEntrySize = 24;
// No list the host keeps comes near this; a larger count is a corrupt word and the list is skipped.
constexpr std::uint32_t kListBound = 0x4000;

// In bytes, so that search covers the same words of the player data that compare works on.
constexpr std::size_t kPlayerGameDataWindow = kSnapshotWords * 4;
constexpr std::size_t kEquipMagicDataWindow = 136;
constexpr std::size_t kGameDataManWindow = 344;

using Place = std::pair<std::string, std::uint64_t>;

// Exists from the first scan that passes its checks until reset. previous stays empty until a
// snapshot has been stored, idle_volatile holds byte offsets rather than word indices, and hits
// serves for comparison once baseline is set.
struct State {
    std::vector<std::uint32_t> previous;
    std::chrono::steady_clock::time_point last_scan;
    std::map<Place, std::uint32_t> hits;
    std::set<std::uint64_t> idle_volatile;
    std::uint32_t calibration_scans = 0;
    bool armed = false;
    bool baseline = false;
};

std::mutex state_mutex;
std::optional<State> state;

// Matched exactly, so ON or yes leaves the probe off just as an unset variable does.
bool switched_on() {
    const auto value = shared::probes::env_value("KS_TINCTURE_PROBE");
    if (!value) return false;
    const std::string_view v(*value);
    return v == "1" || v == "on" || v == "true";
}

std::uintptr_t singleton(const char* name) {
    auto found = platform::host::current().find_singleton(name);
    return found && mem::plausible_pointer(*found) ? *found : 0;
}

std::string_view kind_text(TearKind kind) {
    switch (kind) {
        case TearKind::FullId: return "FullID (plain)";
        case TearKind::Row: return "param row (plain)";
        case TearKind::Handle: return "GAITEM HANDLE (refcounted)";
    }
    return "";
}

// Offsets in the embedded range are shown from both bases, since the armed line in scan gives the
// slots relative to EquipGameData.
std::string place_text(std::string_view window, std::uint64_t offset) {
    if (window == "PlayerGameData" && offset >= kEquipGameData && offset <= 1887) {
        return fmt::format("PlayerGameData+{:#x} (= EquipGameData+{:#x})", offset, offset - kEquipGameData);
    }
    return fmt::format("{}+{:#x}", window, offset);
}

template <class... Args>
void line(fmt::format_string<Args...> format, Args&&... args) {
    ks_base::log::info(kTarget, "{}", fmt::format(format, std::forward<Args>(args)...));
}

// Calls `fn(handle, full id)` for every entry of a list; a bad entries pointer ends the walk.
template <class Fn>
void walk_list(std::uintptr_t entries, std::uint32_t count, Fn&& fn) {
    if (entries == 0 || count > kListBound) return;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uintptr_t entry = entries + std::uintptr_t{i} * kEntrySize;
        // Tests the first and the last byte of an entry: for entry 2 these are entries + 48 and
        // entries + 71. The two fields read below lie between them.
        if (!mem::plausible_pointer(entry) || !mem::plausible_pointer(entry + kEntrySize - 1)) return;
        fn(mem::read<std::uint32_t>(entry), mem::read<std::uint32_t>(entry + 4));
    }
}

TearCatalog build_catalog(std::uintptr_t pgd, std::uintptr_t repository) {
    TearCatalog catalog;
    // A full id of 0x40002afb has category 4 and row 11003. If that row passes the goods test, the
    // catalog gets three keys for it: the full id, the bare row and the handle.
    auto take = [&](std::uint32_t handle, std::uint32_t full) {
        const std::uint32_t category = full >> 28;
        if (category > 8 || (category != 0 && category != 1 && category != 2 && category != 4 && category != 8)) return;
        if ((full & 0xF0000000u) != 0x40000000u) return;
        const std::uint32_t row = full & 0x0FFFFFFFu;
        const auto goods = pg::row_equip_param_goods(repository, row, kContext);
        if (!goods || goods->get<std::uint8_t>(0x3E) != 10 || goods->get<std::uint32_t>(0x20) == 999999) return;
        // A key met twice keeps the later entry, so a value that is both a row and a handle is
        // shown as whichever was stored last.
        catalog[full] = {row, TearKind::FullId};
        catalog[row] = {row, TearKind::Row};
        catalog[handle] = {row, TearKind::Handle};
    };
    const std::uintptr_t first = mem::read_pointer(pgd + kFirstListEntries);
    const std::uintptr_t count_at = mem::read_pointer(pgd + kFirstListCount);
    if (mem::plausible_pointer(first) && mem::plausible_pointer(count_at)) {
        walk_list(first, mem::read<std::uint32_t>(count_at), take);
    }
    const std::uintptr_t second = mem::read_pointer(pgd + kSecondListEntries);
    if (mem::plausible_pointer(second)) walk_list(second, mem::read<std::uint32_t>(pgd + kSecondListCount), take);
    return catalog;
}

// Needs previous to have the size of now, which scan checks before the call. Word 3 is reported as
// byte offset 12.
void compare(State& s, const std::vector<std::uint32_t>& now) {
    std::vector<std::uint64_t> moved;
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (now[i] != s.previous[i]) moved.push_back(4 * std::uint64_t{i});
    }
    const bool slot_event = std::any_of(moved.begin(), moved.end(), [](std::uint64_t o) { return o == kSlotA || o == kSlotB; });
    // Scans without a slot change teach the noise: what moved then is left out of later slot
    // reports.
    if (!slot_event) {
        s.idle_volatile.insert(moved.begin(), moved.end());
        // Equality makes the line appear once, while learning goes on with later idle scans. A
        // slot event before that point is still reported, with just the noise learnt so far
        // suppressed.
        if (++s.calibration_scans == kCalibrationPoint) {
            line("[tincture-probe] noise floor calibrated: {} idle-volatile offset(s) over {} scan(s). Mix a tear now.",
                 s.idle_volatile.size(), s.calibration_scans);
        }
        return;
    }
    const std::size_t a = kSlotA / 4;
    const std::size_t b = kSlotB / 4;
    line("[tincture-probe] === SLOT EVENT === slots now A={:#010x} B={:#010x} (were A={:#010x} B={:#010x}) -- an "
         "UNOCCUPIED slot is whichever of these is not a tear FullID; that value is the EMPTY SENTINEL.",
         now[a], now[b], s.previous[a], s.previous[b]);
    std::vector<std::uint64_t> others;
    std::size_t non_slot = 0;
    for (const std::uint64_t o : moved) {
        if (o == kSlotA || o == kSlotB) continue;
        ++non_slot;
        if (!s.idle_volatile.contains(o)) others.push_back(o);
    }
    // With ten other words moved and seven of them known as idle noise, others has three entries
    // and the line reports seven suppressed.
    line("[tincture-probe] {} other dword(s) moved in the same window ({} suppressed as idle-volatile, from {} "
         "calibration scan(s)). ANY of these could be a coupled rep -- auto_equip needed FOUR.",
         others.size(), non_slot - others.size(), s.calibration_scans);
    // others is in ascending order, so the cap keeps the lowest offsets.
    for (std::size_t i = 0; i < others.size() && i < kMaxReported; ++i) {
        const std::size_t w = others[i] / 4;
        line("[tincture-probe]   MOVED {} : {:#010x} -> {:#010x}", place_text("PlayerGameData", others[i]), s.previous[w],
             now[w]);
    }
    if (others.size() > kMaxReported) {
        line("[tincture-probe]   ... {} more suppressed by MAX_REPORTED", others.size() - kMaxReported);
    }
}

void search(State& s, const TearCatalog& catalog, std::uintptr_t pgd, std::uintptr_t game_data_man) {
    struct Window {
        std::string_view name;
        std::uintptr_t base;
        std::size_t size;
    };
    const std::uintptr_t magic = mem::read_pointer(pgd + kEquipMagicData);
    const Window windows[] = {{"PlayerGameData", pgd, kPlayerGameDataWindow},
                              {"EquipMagicData", magic, kEquipMagicDataWindow},
                              {"GameDataMan", game_data_man, kGameDataManWindow}};
    std::map<Place, std::uint32_t> hits;
    for (const auto& w : windows) {
        // Without its `EquipMagicData` the player data still has the other two windows.
        if (!mem::plausible_pointer(w.base)) continue;
        // The bound keeps the four bytes read inside the window: at 136 bytes the last offset is
        // 132.
        for (std::uint64_t o = 0; o + 4 <= w.size; o += 4) {
            const auto value = mem::read<std::uint32_t>(w.base + o);
            if (catalog.contains(value)) hits[{std::string(w.name), o}] = value;
        }
    }
    if (s.baseline) {
        for (const auto& [place, value] : hits) {
            const auto before = s.hits.find(place);
            if (before == s.hits.end()) {
                line("[tincture-probe] APPEARED {}", describe_slot(catalog, place.first, place.second, value));
            } else if (before->second != value) {
                line("[tincture-probe] CHANGED {} (was {:#010x})", describe_slot(catalog, place.first, place.second, value),
                     before->second);
            }
        }
        // Old values are looked up in the new catalog. A tear that merely left its place still
        // shows its row, and one that left the lists too shows as no longer owned.
        for (const auto& [place, value] : s.hits) {
            if (!hits.contains(place)) {
                line("[tincture-probe] CLEARED  {}", describe_slot(catalog, place.first, place.second, value));
            }
        }
    } else {
        line("[tincture-probe] BASELINE: {} tear-valued word(s) across {} window(s); searching for {} distinct value(s).",
             hits.size(), 3, catalog.size());
        for (const auto& [place, value] : hits) {
            line("[tincture-probe]   {}", describe_slot(catalog, place.first, place.second, value));
        }
        s.baseline = true;
    }
    s.hits = std::move(hits);
}

}  // namespace

std::string describe_slot(const TearCatalog& catalog, std::string_view window, std::uint64_t offset, std::uint32_t value) {
    const std::string value_text = fmt::format("{} = {:#010x}", place_text(window, offset), value);
    const auto found = catalog.find(value);
    if (found == catalog.end()) return fmt::format("{} -> no longer an owned tear", value_text);
    const std::uint32_t row = found->second.row;
    std::string suffix;
    // For these rows the suffix names the row just below, so 11003 points to 11002.
    if (row == 11003 || row == 11005 || row == 11017) {
        suffix = fmt::format(" [near-duplicate row; TY catalog knows {}]", row - 1);
    }
    return fmt::format("{} -> row {}, {}{}", value_text, row, kind_text(found->second.kind), suffix);
}

void scan(const ks_base::Clock& clock) {
    if (!switched_on()) return;
    const std::uintptr_t game_data_man = singleton("GameDataMan");
    const std::uintptr_t repository = singleton("SoloParamRepository");
    if (game_data_man == 0 || repository == 0) return;
    // build_catalog reads goods rows, so the scan gives up until the table is whole. The checks
    // before the lock leave the state untouched.
    if (!pg::whole_table(pg::ParamTableName::EquipParamGoods, repository, kContext)) return;
    const std::uintptr_t pgd = mem::read_pointer(game_data_man + kPlayerGameData);
    if (!mem::plausible_pointer(pgd)) return;

    std::lock_guard lock(state_mutex);
    const auto now = clock.now();
    if (!state) {
        state.emplace();
        // Set 501 ms back, so that the very first call passes the period test below.
        state->last_scan = now - kScanPeriod - std::chrono::milliseconds(1);
    }
    State& s = *state;
    if (now - s.last_scan < kScanPeriod) return;
    s.last_scan = now;
    if (!s.armed) {
        line("[tincture-probe] v2 armed. At a grace: stand still ~10s (noise calibration), then mix a tear, mix a "
             "DIFFERENT tear, then unmix. Slots are EquipGameData+{:#x} / +{:#x}.",
             kSlotA - kEquipGameData, kSlotB - kEquipGameData);
        s.armed = true;
    }
    std::vector<std::uint32_t> snapshot(kSnapshotWords);
    for (std::size_t i = 0; i < kSnapshotWords; ++i) snapshot[i] = mem::read<std::uint32_t>(pgd + 4 * i);
    // On the first scan previous is empty, so there is nothing to compare and the snapshot merely
    // becomes the reference.
    if (s.previous.size() == snapshot.size()) compare(s, snapshot);
    s.previous = std::move(snapshot);

    const TearCatalog catalog = build_catalog(pgd, repository);
    // With no owned tear found, hits and baseline stay as they are, so the baseline waits for the
    // first scan with something to search for. Snapshots have already been compared by this point.
    if (catalog.empty()) return;
    search(s, catalog, pgd, game_data_man);
}

namespace test_support {
void reset() {
    std::lock_guard lock(state_mutex);
    // The next scan that passes its checks arms, calibrates and takes a baseline from the start.
    state.reset();
}
}  // namespace test_support

}  // namespace kestrune_tessary::tincture_probe
