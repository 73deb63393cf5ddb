#include "kestrune_tessary/shops/shop_preview.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

#include "kestrune_tessary/checks/scout_proof.hpp"
#include "kestrune_tessary/host/fmg_inject.hpp"
#include "kestrune_tessary/host/param_guard.hpp"
#include "kestrune_tessary/host/pinned.hpp"
#include "kestrune_tessary/shops/shop_hints.hpp"
#include "ks_logic/host/fmg_groups.hpp"
#include "ks_logic/shops/shop_preview.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/log.hpp"
#include "ks_base/sync.hpp"
#include "shops/shop_rows.hpp"

namespace kestrune_tessary::shop_preview {

namespace {

namespace mem = platform::host::memory;
namespace logic = ks_logic::shop_preview;

constexpr std::string_view kTarget = "kestrune_tessary::shop_preview";
constexpr std::uint32_t kZeroWriteLimit = 600;
constexpr std::int64_t kMaxShelfSpan = 2048;
constexpr std::array<std::uint32_t, 3> kCategories{10, 20, 24};
constexpr std::array<std::size_t, 3> kWidths{logic::kNameWidth, logic::kCaptionWidth, logic::kCaptionWidth};
// The message-block layout.
constexpr std::uintptr_t kGroupCount = 12;
constexpr std::uintptr_t kOffsetTable = 24;
constexpr std::uintptr_t kHeaderSize = 40;
constexpr std::uint32_t kMaxGroups = 65536;

struct TableState {
    PreviewTable entries;
    bool configured = false;
};

struct Shelf {
    bool present = false;
    std::int32_t start = 0;
    std::int32_t end = 0;
};

// Per category: the published block and, per goods row, the text slot the pass wrote there.
struct Published {
    std::uintptr_t block = 0;
    std::unordered_map<std::uint32_t, std::uintptr_t> slots;
};
using PreviewBlocks = std::array<std::optional<Published>, 3>;

// Table entries (or slot groups) one frame's slice of the pass turns into texts; a large table
// is built over a few frames, each well inside the frame budget.
constexpr std::size_t kSlotsPerFrame = 256;

// The pass being built, then retrying while the message repository is not up: the texts are
// built over a few frames and kept until the pass latches or its inputs change, so that a
// retrying frame costs no more than the injection's own check.
struct PreparedPass {
    PreviewTable entries;
    std::unordered_set<std::uint32_t> protect;
    std::unordered_set<std::string> locks;
    std::size_t next_entry = 0;
    std::vector<PreviewOverride> overrides;
    std::map<std::uint32_t, std::vector<logic::SlotTexts>> groups;
    bool overrides_published = false;
    std::optional<std::uint32_t> last_group;  // the groups are turned into texts after this row
    bool ready = false;
    // Built over several frames: its three tables are staged one a frame too (a rebuild of a
    // thousand entries is about a millisecond) and published together on the frame after.
    bool sliced = false;
    std::size_t next_stage = 0;
    std::array<std::optional<fmg_inject::Staged>, 3> staged;

    std::uint32_t own = 0, protected_count = 0, region = 0, foreign = 0, shared_rows = 0;
    std::vector<fmg_inject::FmgEntry> names, infos, captions;  // ascending goods rows
};

ks_base::Poisonable<std::optional<PreparedPass>>& prepared() {
    static ks_base::Poisonable<std::optional<PreparedPass>> s;
    return s;
}

ks_base::Poisonable<TableState>& table() {
    static ks_base::Poisonable<TableState> s;
    return s;
}
ks_base::Poisonable<std::optional<std::unordered_set<std::uint32_t>>>& protected_rows() {
    static ks_base::Poisonable<std::optional<std::unordered_set<std::uint32_t>>> s;
    return s;
}
ks_base::Poisonable<std::optional<std::unordered_set<std::string>>>& region_locks() {
    static ks_base::Poisonable<std::optional<std::unordered_set<std::string>>> s;
    return s;
}
ks_base::Poisonable<std::vector<PreviewOverride>>& override_list() {
    static ks_base::Poisonable<std::vector<PreviewOverride>> s;
    return s;
}
ks_base::Poisonable<PreviewBlocks>& preview_blocks() {
    static ks_base::Poisonable<PreviewBlocks> s;
    return s;
}
ks_base::Poisonable<Shelf>& pending_shelf() {
    static ks_base::Poisonable<Shelf> s;
    return s;
}
ks_base::Poisonable<std::optional<std::pair<std::int32_t, std::int32_t>>>& repainted_shelf() {
    static ks_base::Poisonable<std::optional<std::pair<std::int32_t, std::int32_t>>> s;
    return s;
}
std::atomic<bool> g_latched{false};
// Moves on each time the published blocks change, so a repaint in progress starts again.
std::atomic<std::uint64_t> g_blocks_generation{0};
std::atomic<std::uint32_t> g_zero_writes{0};

template <class P>
auto locked(P& p, const char* what) {
    return shop_rows::lock_or_panic(p, "shop_preview", what);
}

void drop_prepared() { *locked(prepared(), "prepared pass") = std::nullopt; }

// The text slot of `id` in a block; 0 when the block has no group or no offset for it.
std::uintptr_t slot_of(std::uintptr_t block, std::uint32_t id) {
    const auto count = mem::read<std::uint32_t>(block + kGroupCount);
    if (count < 1 || count > kMaxGroups) return 0;
    // The game's lookup relies on ascending groups; the last one starting at or below the id.
    std::uint32_t lo = 0, hi = count;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (mem::read<std::uint32_t>(block + kHeaderSize + 16 * std::uintptr_t{mid} + 4) <= id) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == 0) return 0;
    const std::uintptr_t group = block + kHeaderSize + 16 * std::uintptr_t{lo - 1};
    const auto offset_index = mem::read<std::uint32_t>(group);
    const auto first = mem::read<std::uint32_t>(group + 4);
    const auto last = mem::read<std::uint32_t>(group + 8);
    if (id < first || id > last) return 0;
    const std::uintptr_t offsets = mem::follow(block + kOffsetTable);
    if (offsets == 0) return 0;
    const auto offset = mem::read<std::uint64_t>(offsets + 8 * (std::uintptr_t{offset_index} + (id - first)));
    if (offset == 0) return 0;
    const std::uintptr_t slot = block + offset;
    return mem::plausible_pointer(slot) ? slot : 0;
}

// The slots of a just-published block that hold exactly the padded text the pass gave them.
Published record_published(std::uintptr_t block, const std::vector<fmg_inject::FmgEntry>& texts) {
    Published out{block, {}};
    for (const auto& [row, units] : texts) {
        const std::uintptr_t slot = slot_of(block, row);
        if (slot == 0) continue;
        if (std::memcmp(reinterpret_cast<const void*>(slot), units.data(), units.size() * 2) != 0) continue;
        if (mem::read<char16_t>(slot + 2 * units.size()) != 0) continue;
        out.slots.emplace(row, slot);
    }
    return out;
}

// The category's current block in the host's message repository; 0 when any step is missing.
std::uintptr_t current_block(std::uint32_t category) {
    const auto base = detour::module_base();
    if (!base || !fmg_inject::resolve_msg_repository(*base)) return 0;
    const std::uintptr_t slot = *base + detour::pinned_rva(detour::PinnedSlot::MessageRepositorySlot);
    if (!mem::plausible_pointer(slot)) return 0;
    const std::uintptr_t repository = mem::follow(slot);
    if (repository == 0) return 0;
    const std::uintptr_t holder = mem::follow(repository + 8);
    if (holder == 0) return 0;
    const std::uintptr_t categories = mem::follow(holder);
    if (categories == 0) return 0;
    return mem::follow(categories + 8 * std::uintptr_t{category});
}

void consume_if(std::int32_t start, std::int32_t end) {
    if (auto g = pending_shelf().lock()) {
        if ((*g)->present && (*g)->start == start && (*g)->end == end) (*g)->present = false;
    }
}

// Goes on building the pass's texts within one frame's slice; true when they are all built.
bool prepare_slice(PreparedPass& out) {
    std::size_t budget = kSlotsPerFrame;
    for (; out.next_entry < out.entries.size(); ++out.next_entry) {
        if (budget == 0) return false;
        --budget;
        const auto& [location, goods] = out.entries[out.next_entry];
        const auto entry = scout_proof::lookup(location);
        if (!entry) continue;
        const bool region_lock = !out.locks.empty() && out.locks.contains(entry->item_name);
        if (entry->ks_sell_id) {
            ++out.own;
            continue;
        }
        if ((goods >> 28) != 4) continue;
        const std::uint32_t row = goods & 0x0FFFFFFFu;
        if (out.protect.contains(row)) {
            ++out.protected_count;
            continue;
        }
        logic::SlotTexts texts;
        if (region_lock) {
            ++out.region;
            texts = logic::region_unlock_caption(entry->item_name);
        } else {
            ++out.foreign;
            texts = logic::format_caption(entry->item_name, entry->player_name, entry->player_game, entry->classification);
        }
        out.overrides.push_back({location, row, texts.first, texts.second});
        out.groups[row].push_back(std::move(texts));
    }
    if (!out.overrides_published) {
        // Published whole once the table is walked; the repaint reads it only while latched.
        *locked(override_list(), "override list") = std::move(out.overrides);
        out.overrides_published = true;
    }

    auto it = out.last_group ? out.groups.upper_bound(*out.last_group) : out.groups.begin();
    for (; it != out.groups.end(); ++it) {
        if (budget == 0) return false;
        --budget;
        const auto& [row, slots] = *it;
        out.last_group = row;
        std::vector<std::string> slot_names;
        for (const auto& s : slots) slot_names.push_back(s.first);
        const auto distinct = logic::distinct_names(std::move(slot_names));
        logic::SlotTexts texts = slots.back();
        if (distinct >= 2) {
            ++out.shared_rows;
            texts = logic::shop_title(distinct);
        }
        out.names.push_back({row, logic::to_fmg_text(texts.first, logic::kNameWidth)});
        out.infos.push_back({row, logic::to_fmg_text(texts.second, logic::kCaptionWidth)});
        out.captions.push_back({row, logic::to_fmg_text(texts.second, logic::kCaptionWidth)});
    }
    out.ready = true;
    return true;
}

}  // namespace

void configure(PreviewTable entries) {
    const auto count = entries.size();
    {
        auto g = locked(table(), "preview table");
        g->entries = std::move(entries);
        g->configured = true;
    }
    g_latched.store(false);
    g_zero_writes.store(0);
    drop_prepared();
    ks_base::log::info(kTarget, "shop-preview: configured {} shop slot(s)", count);
}

bool configured() { return locked(table(), "preview table")->configured; }

std::optional<PreviewTable> table_copy() {
    auto g = locked(table(), "preview table");
    if (!g->configured) return std::nullopt;
    return g->entries;
}

void configure_protected_rows(std::optional<std::unordered_set<std::uint32_t>> rows) {
    const std::size_t count = rows ? rows->size() : 0;
    *locked(protected_rows(), "protected rows") = std::move(rows);
    drop_prepared();
    ks_base::log::info(kTarget, "shop-preview: {} real goods row(s) protected from the global FMG override", count);
}

void configure_region_locks(std::optional<std::unordered_set<std::string>> names) {
    const std::size_t count = names ? names->size() : 0;
    *locked(region_locks(), "region-lock names") = std::move(names);
    drop_prepared();
    ks_base::log::info(kTarget, "shop-preview: {} region-lock name(s) armed for shop marking", count);
}

void reset() {
    g_latched.store(false);
    g_zero_writes.store(0);
    *locked(preview_blocks(), "preview blocks") = PreviewBlocks{};
    g_blocks_generation.fetch_add(1);
    *locked(repainted_shelf(), "repainted shelf") = std::nullopt;
    drop_prepared();
}

void reset_for_seed() {
    reset();
    *locked(table(), "preview table") = TableState{};
    *locked(protected_rows(), "protected rows") = std::nullopt;
    *locked(region_locks(), "region-lock names") = std::nullopt;
    locked(override_list(), "override list")->clear();
}

bool tick() {
    if (g_latched.load()) return true;
    std::optional<PreparedPass> kept = std::exchange(*locked(prepared(), "prepared pass"), std::nullopt);
    const bool fresh = !kept;
    if (!kept) {
        // Retried every frame until its inputs are there: the gates that only say "not yet" come
        // before any copy.
        if (!scout_proof::is_cache_ready()) return false;
        const bool protect_known = locked(protected_rows(), "protected rows")->has_value();
        PreviewTable entries;
        {
            auto g = locked(table(), "preview table");
            if (!g->configured) return false;
            if (!g->entries.empty() && !protect_known) return false;
            entries = g->entries;
        }
        if (entries.empty()) {
            g_latched.store(true);
            return true;
        }
        const auto protect = *locked(protected_rows(), "protected rows");
        if (!protect) return false;
        kept = PreparedPass{};
        kept->entries = std::move(entries);
        kept->protect = *protect;
        kept->locks = locked(region_locks(), "region-lock names")->value_or(std::unordered_set<std::string>{});
    }
    // A table built over several frames goes on to the injection on the frame after its last
    // slice (its message tables staged one a frame, then published together); one built in a
    // single slice is injected at once.
    if (!kept->ready && (!prepare_slice(*kept) || !fresh)) {
        kept->sliced = true;
        *locked(prepared(), "prepared pass") = std::move(kept);
        return false;
    }
    const PreparedPass& pass = *kept;
    const auto& own = pass.own;
    const auto& protected_count = pass.protected_count;
    const auto& region = pass.region;
    const auto& foreign = pass.foreign;
    const auto& shared_rows = pass.shared_rows;
    const auto& names = pass.names;
    const auto& infos = pass.infos;
    const auto& captions = pass.captions;

    const std::size_t d = names.size();
    // True when the names are to be tried again next frame (the repository may not be up yet).
    auto names_again = [&] {
        const auto before = g_zero_writes.fetch_add(1);
        if (before + 1 >= kZeroWriteLimit) {
            ks_base::log::warn(kTarget,
                              "shop-preview: name override still wrote 0 of {} after {} ticks -- giving up and latching. "
                              "Those slots keep their VANILLA name (or render `?GoodsName?` if the row has no FMG entry at "
                              "all); the flower icon and the reward routing are unaffected. See the FMG extend-swap "
                              "warning above for the ids.",
                              d, kZeroWriteLimit);
            return false;
        }
        if (before == 0) {
            ks_base::log::info(kTarget,
                              "shop-preview: name override wrote 0 of {} -- MSG repo/category not up yet, retrying "
                              "(NOT latching)",
                              d);
        }
        return true;
    };
    auto keep_for_next_frame = [&] {
        *locked(prepared(), "prepared pass") = std::move(kept);
        return false;
    };

    std::optional<fmg_inject::Published> named, info_done, caption_done;
    if (kept->sliced) {
        const std::array<const std::vector<fmg_inject::FmgEntry>*, 3> lists{&names, &infos, &captions};
        if (kept->next_stage < lists.size()) {
            const std::size_t c = kept->next_stage;
            kept->staged[c] = lists[c]->empty() ? std::nullopt : fmg_inject::extend_stage(kCategories[c], *lists[c]);
            if (c == 0 && !kept->staged[0] && d > 0 && names_again()) return keep_for_next_frame();
            ++kept->next_stage;
            return keep_for_next_frame();
        }
        // A table swapped since its block was staged would lose that rewrite: stage all again.
        const bool current = std::all_of(kept->staged.begin(), kept->staged.end(), [](const auto& staged) {
            return !staged || fmg_inject::staged_current(*staged);
        });
        if (!current) {
            kept->staged = {};
            kept->next_stage = 0;
            return keep_for_next_frame();
        }
        if (kept->staged[0]) named = fmg_inject::extend_publish(*kept->staged[0]);
        if (kept->staged[0] && !named && d > 0 && names_again()) {
            kept->staged = {};
            kept->next_stage = 0;
            return keep_for_next_frame();
        }
        if (kept->staged[1]) info_done = fmg_inject::extend_publish(*kept->staged[1]);
        if (kept->staged[2]) caption_done = fmg_inject::extend_publish(*kept->staged[2]);
    } else {
        named = names.empty() ? std::nullopt : fmg_inject::extend_swap(kCategories[0], names);
        if (!named && d > 0 && names_again()) return keep_for_next_frame();
        info_done = infos.empty() ? std::nullopt : fmg_inject::extend_swap(kCategories[1], infos);
        caption_done = captions.empty() ? std::nullopt : fmg_inject::extend_swap(kCategories[2], captions);
    }
    const std::size_t names_written = named ? named->written : 0;
    const std::size_t infos_written = info_done ? info_done->written : 0;
    const std::size_t captions_written = caption_done ? caption_done->written : 0;

    {
        PreviewBlocks blocks;
        if (named) blocks[0] = record_published(named->block, names);
        if (info_done) blocks[1] = record_published(info_done->block, infos);
        if (caption_done) blocks[2] = record_published(caption_done->block, captions);
        *locked(preview_blocks(), "preview blocks") = std::move(blocks);
        g_blocks_generation.fetch_add(1);
    }
    *locked(repainted_shelf(), "repainted shelf") = std::nullopt;

    ks_base::log::info(kTarget,
                      "shop-preview: {} foreign/gem slot(s) + {} region-lock slot(s) marked ({} distinct, {} own-world via "
                      "shop_sell, {} left vanilla to protect a real good's shared FMG entry, {} row(s) SHARED by slots "
                      "holding different items -> labelled 'Tessary Items' rather than named after one of them, world#231) "
                      "-> extend-swap names={} infos={} captions={}",
                      foreign, region, d, own, protected_count, shared_rows, names_written, infos_written,
                      captions_written);
    if (names_written < d || infos_written < d || captions_written < d) {
        ks_base::log::warn(
            kTarget,
            "shop-preview: INCOMPLETE -- of {} distinct preview good(s): names={} infos={} captions={}. {} row(s) are "
            "short an info line and {} short a caption; those render `?GoodsInfo?` / `?GoodsCaption?` in the item panel. "
            "The FMG extend-swap line above names the ids and the reason. Root cause when the shortfall is in {}/{} only: "
            "those goods rows carry NO entry in those categories, so the client must CREATE one -- if entry insertion "
            "reported itself unavailable, the tyworld has to spend a spare row with full FMG coverage instead (issue "
            "#300).",
            d, names_written, infos_written, captions_written, d > infos_written ? d - infos_written : 0,
            d > captions_written ? d - captions_written : 0, 20, 24);
    }
    g_latched.store(true);
    return true;
}

void note_shop_open(std::int32_t start, std::int32_t end) {
    if (auto g = pending_shelf().lock()) **g = Shelf{true, start, end};
}

namespace {

// What one frame's slice of the repaint may do, in units: a shelf row walked or a record planned
// is one, a plan entry written (three texts, each after a look at the repository) is eight. A
// merchant's ordinary shelf is repainted on one frame; the largest (2,049 rows) over a few.
constexpr std::size_t kRepaintUnitsPerFrame = 2048;
constexpr std::size_t kUnitsPerEntry = 8;
std::atomic<std::size_t> g_repaint_units{kRepaintUnitsPerFrame};

// The repaint in progress. It starts again when another shelf is opened or the pass publishes
// new blocks; a STALE block drops it, and the shelf is repainted whole after the baseline.
struct RepaintWalk {
    bool active = false;
    std::int32_t start = 0, end = 0, clamped = 0;
    std::uint64_t generation = 0;
    PreviewBlocks blocks;
    std::vector<PreviewOverride> overrides;
    std::unordered_map<std::int64_t, std::size_t> first_override;
    std::int64_t next_row = 0, last_row = 0;
    std::vector<logic::ShelfRecord> records;
    bool planned = false;
    std::vector<logic::ShelfPlanEntry> plan;
    std::size_t next_entry = 0;
    std::uint32_t rewrites = 0, skipped = 0;
};

ks_base::Poisonable<RepaintWalk>& repaint_walk() {
    static ks_base::Poisonable<RepaintWalk> s;
    return s;
}

enum class WriteResult : std::uint8_t { Written, Skipped, Stale };

WriteResult write_text(const Published& published, std::size_t c, std::uint32_t goods_row, const std::u16string& text) {
    if (current_block(kCategories[c]) != published.block) return WriteResult::Stale;
    const std::uintptr_t slot = slot_of(published.block, goods_row);
    const auto own = published.slots.find(goods_row);
    // Only a slot the pass published holds the padded room; any other text may be shorter.
    if (slot == 0 || own == published.slots.end() || own->second != slot) return WriteResult::Skipped;
    const std::size_t width = kWidths[c];
    std::u16string padded = logic::cut_units(text, width);
    padded.resize(width + 1, u'\0');
    std::memcpy(reinterpret_cast<void*>(slot), padded.data(), padded.size() * 2);
    return WriteResult::Written;
}

}  // namespace

void repaint_on_shop_open() {
    Shelf shelf;
    {
        auto g = pending_shelf().lock();
        if (!g || !(*g)->present) return;
        shelf = **g;
    }
    if (!g_latched.load()) return;
    const std::int32_t start = shelf.start;

    // The walk is taken out for the frame and put back when the repaint goes on next frame.
    RepaintWalk w = std::exchange(*locked(repaint_walk(), "repaint walk"), RepaintWalk{});
    const auto park = [&w] { *locked(repaint_walk(), "repaint walk") = std::move(w); };
    if (w.active && (w.start != shelf.start || w.end != shelf.end || w.generation != g_blocks_generation.load())) {
        w = RepaintWalk{};
    }

    if (!w.active) {
        {
            auto g = repainted_shelf().lock();
            if (g && (*g)->has_value() && (*g)->value().first == start && (*g)->value().second == shelf.end) {
                consume_if(shelf.start, shelf.end);
                return;
            }
        }
        const std::uint64_t generation = g_blocks_generation.load();
        PreviewBlocks blocks = *locked(preview_blocks(), "preview blocks");
        if (std::any_of(blocks.begin(), blocks.end(), [](const auto& b) { return !b.has_value(); })) {
            consume_if(shelf.start, shelf.end);
            return;
        }
        auto overrides = *locked(override_list(), "override list");
        if (overrides.empty()) {
            consume_if(shelf.start, shelf.end);
            return;
        }
        w.active = true;
        w.start = shelf.start;
        w.end = shelf.end;
        w.generation = generation;
        w.blocks = std::move(blocks);
        w.overrides = std::move(overrides);
        for (std::size_t i = 0; i < w.overrides.size(); ++i) w.first_override.try_emplace(w.overrides[i].location, i);
        w.next_row = std::max<std::int64_t>(start, 0);
        w.last_row = std::min<std::int64_t>(
            shelf.end, std::min<std::int64_t>(std::int64_t{start} + kMaxShelfSpan, std::numeric_limits<std::int32_t>::max()));
        w.clamped = static_cast<std::int32_t>(w.last_row);
        // Until this shelf is done no shelf's texts are known to be whole: a slice may already
        // have renamed goods rows that the last repainted shelf shares.
        *locked(repainted_shelf(), "repainted shelf") = std::nullopt;
    }
    const std::int32_t clamped = w.clamped;

    const std::uintptr_t repo = shop_rows::repository();
    if (repo == 0 || !param_guard::table_shop_lineup_param(repo, "shop-open repaint")) return park();

    const std::size_t budget_at_start = std::max<std::size_t>(g_repaint_units.load(), 1);
    std::size_t budget = budget_at_start;
    // Rows are looked up again on every frame: the table may be read again in between.
    for (; w.next_row <= w.last_row; ++w.next_row) {
        if (budget == 0) return park();
        --budget;
        const auto r = param_guard::row_shop_lineup_param(repo, static_cast<std::uint32_t>(w.next_row), "shop-open repaint");
        if (!r) continue;
        const auto stock = r->get<std::uint32_t>(shop_rows::kStockFlag);
        if (stock == 0) continue;
        const auto location = shop_hints::location_of_flag(stock);
        if (!location) continue;
        const auto o = w.first_override.find(*location);
        if (o == w.first_override.end()) continue;
        const auto& ov = w.overrides[o->second];
        w.records.emplace_back(ov.goods_row, ov.name, ov.caption);
    }
    if (w.records.empty()) {
        consume_if(shelf.start, shelf.end);
        *locked(repainted_shelf(), "repainted shelf") = std::pair{start, clamped};
        ks_base::log::info(kTarget, "shop-preview: shelf rows {}..={} has no overridden TY slots -- nothing to repaint",
                          start, clamped);
        return;
    }

    // Each step below goes on a fresh frame when it does not fit in what is left of this one; a
    // step larger than a whole frame's units still runs alone on its frame, so the repaint always
    // moves on.
    const std::size_t whole = budget_at_start;
    if (!w.planned) {
        if (budget < w.records.size() && budget < whole) return park();
        budget -= std::min(budget, w.records.size());
        w.plan = logic::build_shelf_plan(w.records);
        w.planned = true;
    }
    for (; w.next_entry < w.plan.size(); ++w.next_entry) {
        if (budget < kUnitsPerEntry && budget < whole) return park();
        budget -= std::min(budget, kUnitsPerEntry);
        const auto& entry = w.plan[w.next_entry];
        const std::u16string name = ks_logic::fmg_groups::text_to_utf16(entry.name);
        const std::u16string caption = ks_logic::fmg_groups::text_to_utf16(entry.caption);
        const std::array<const std::u16string*, 3> texts{&name, &caption, &caption};
        for (std::size_t c = 0; c < 3; ++c) {
            switch (write_text(*w.blocks[c], c, entry.goods_row, *texts[c])) {
            case WriteResult::Written:
                ++w.rewrites;
                break;
            case WriteResult::Skipped:
                ++w.skipped;
                break;
            case WriteResult::Stale:
                g_latched.store(false);
                g_zero_writes.store(0);
                ks_base::log::info(kTarget,
                                  "shop-preview: repaint of rows {}..={} found a STALE cat-{} block; re-arming the padded "
                                  "baseline first (the shelf repaints right after)",
                                  start, clamped, kCategories[c]);
                return;
            }
        }
    }
    consume_if(shelf.start, shelf.end);
    *locked(repainted_shelf(), "repainted shelf") = std::pair{start, clamped};
    ks_base::log::info(kTarget,
                      "shop-preview: shelf rows {}..={} repainted -- {} TY slot(s) named for THIS shop ({} FMG rewrite(s) "
                      "in place, {} skipped)",
                      start, clamped, w.plan.size(), w.rewrites, w.skipped);
}

namespace test_support {

std::vector<PreviewOverride> overrides() { return *override_list().lock_ignore_poison(); }
bool latched() { return g_latched.load(); }
std::optional<std::uintptr_t> published_block(std::uint32_t category) {
    const auto blocks = *preview_blocks().lock_ignore_poison();
    for (std::size_t c = 0; c < 3; ++c) {
        if (kCategories[c] == category && blocks[c]) return blocks[c]->block;
    }
    return std::nullopt;
}
bool shelf_pending() { return pending_shelf().lock_ignore_poison()->present; }
void set_repaint_units(std::size_t units) { g_repaint_units.store(units); }
bool building() {
    const auto g = prepared().lock_ignore_poison();
    return g->has_value() && !(*g)->ready;
}

void reset() {
    g_latched.store(false);
    g_zero_writes.store(0);
    table().clear_poison();
    protected_rows().clear_poison();
    region_locks().clear_poison();
    override_list().clear_poison();
    prepared().clear_poison();
    *prepared().lock_ignore_poison() = std::nullopt;
    preview_blocks().clear_poison();
    pending_shelf().clear_poison();
    repainted_shelf().clear_poison();
    repaint_walk().clear_poison();
    *repaint_walk().lock_ignore_poison() = RepaintWalk{};
    g_repaint_units.store(kRepaintUnitsPerFrame);
    g_blocks_generation.fetch_add(1);
    *table().lock_ignore_poison() = TableState{};
    *protected_rows().lock_ignore_poison() = std::nullopt;
    *region_locks().lock_ignore_poison() = std::nullopt;
    override_list().lock_ignore_poison()->clear();
    *preview_blocks().lock_ignore_poison() = PreviewBlocks{};
    *pending_shelf().lock_ignore_poison() = Shelf{};
    *repainted_shelf().lock_ignore_poison() = std::nullopt;
}

}  // namespace test_support

}  // namespace kestrune_tessary::shop_preview
