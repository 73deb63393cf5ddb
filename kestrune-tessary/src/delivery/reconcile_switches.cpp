/*
 * Decides whether an item-and-flag reconciler may act on the loaded save, and holds the one that
 * is armed. Environment switches choose which classes are owned, how grants are paced and whether
 * the run is dry; they are re-read on use. arm() puts a reconciler in a locked cell, with_armed()
 * and the config setters work on it there, and clear_refusal_if_rearmable() saves and releases it.
 * A changed room latches a refusal instead, which leaves the reconciler in place but turns
 * ownership off. Atomic flags mirror both cells, so ownership can be asked without a lock, even
 * while the armed cell is held.
 */
#include "kestrune_tessary/delivery/reconcile_switches.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <charconv>
#include <map>
#include <mutex>

#include "kestrune_tessary/delivery/save_identity.hpp"
#include "ks_base/json_text.hpp"
#include "ks_base/log.hpp"
#include "shared/probes.hpp"
#include "ks_base/sync.hpp"

namespace kestrune_tessary::reconcile_io {

namespace {

constexpr std::string_view kSwitchesTarget = "kestrune_tessary::reconcile_io";

// ---------------------------------------------------------------------------------------------
// The environment.

std::mutex env_mutex;
// Guarded by env_mutex; env_reader_set mirrors whether it holds a function, so that the usual read
// without an override skips the mutex.
EnvReader env_reader;
std::atomic<bool> env_reader_set{false};

std::optional<std::string> read_env(std::string_view name) {
    if (env_reader_set.load()) {
        EnvReader reader;
        {
            // The reader is copied out and called after the lock is gone, so a slow reader blocks
            // nobody and one that calls set_env_reader does not deadlock.
            std::lock_guard lock(env_mutex);
            reader = env_reader;
        }
        // The reader may have been removed between the flag check and the copy; an empty one falls
        // through to the real environment.
        if (reader) return reader(name);
    }
    // The switches are read several times a frame: the values last read stand until the
    // environment changes.
    return shared::probes::env_value(name);
}

// A value that is not Unicode counts as unset.
std::optional<std::string> read_env_text(std::string_view name) {
    auto value = read_env(name);
    if (!value || !ks_base::json_text::valid_utf8(*value)) return std::nullopt;
    return value;
}

// The code point at the start (or end) of valid UTF-8 text and its length in bytes.
std::pair<char32_t, std::size_t> first_code_point(std::string_view text) {
    // Needs non-empty, valid UTF-8: the lead byte alone decides the length, and the following
    // bytes are read without a bounds check.
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? lead : n == 2 ? (lead & 0x1F) : n == 3 ? (lead & 0x0F) : (lead & 0x07);
    // Each continuation byte adds its low six bits. For E3 80 80 the lead gives n = 3 and cp = 3,
    // then 0xC0, then 0x3000, the ideographic space.
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[k]) & 0x3F);
    return {cp, n};
}

std::pair<char32_t, std::size_t> last_code_point(std::string_view text) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte. The text must not be empty,
    // or size() - 1 would wrap around.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return first_code_point(text.substr(start));
}

// Unicode's White_Space property.
bool white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// The result is a view into the caller's text and lives no longer than it. Text that is all white
// space is used up by the first loop and comes back empty.
std::string_view trim_unicode(std::string_view text) {
    while (!text.empty()) {
        const auto [cp, n] = first_code_point(text);
        if (!white_space(cp)) break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        const auto [cp, n] = last_code_point(text);
        if (!white_space(cp)) break;
        text.remove_suffix(n);
    }
    return text;
}

// Changes A to Z alone; the bytes of multi-byte characters fall outside that range, so valid UTF-8
// stays valid.
std::string fold_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// An optional "+", then digits only, within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    // One sign is dropped here because from_chars accepts no "+": "+5" gives 5, while "+", "++5"
    // and "-5" give nothing.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check rejects trailing characters such as "5x", and the error check rejects a number
    // too large for 64 bits; neither yields a partial value.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Unset-like text (invalid UTF-8, empty or blank) means every class, as "all" does. Otherwise the
// list starts from no class and each known name switches one on, ignoring case and surrounding
// space: " Flags, goods" gives flags and goods without ledger. Sets warned when an item was
// unknown and leaves it alone otherwise.
ApplyClasses apply_classes_of(const std::string& raw, bool& warned) {
    const ApplyClasses all{true, true, true};
    // A value that is not Unicode counts as unset.
    if (!ks_base::json_text::valid_utf8(raw)) return all;
    const std::string_view trimmed = trim_unicode(raw);
    const std::string folded = fold_ascii(trimmed);
    if (folded == "none") return ApplyClasses{false, false, false};
    if (folded == "all" || folded.empty()) return all;
    ApplyClasses classes{false, false, false};
    std::string_view rest = trimmed;
    for (;;) {
        const std::size_t comma = rest.find(',');
        // With no comma left, find returns npos and substr takes the whole remainder, so the last
        // item goes through the same path.
        const std::string item = fold_ascii(trim_unicode(rest.substr(0, comma)));
        if (item == "flags") {
            classes.flags = true;
        } else if (item == "goods") {
            classes.goods = true;
        } else if (item == "ledger") {
            // Inside a list "none" is accepted and adds nothing, so "flags,none" is just flags.
            // "all" has a meaning only on its own; in a list it is warned about as unknown, and so
            // is the empty item after a trailing comma.
            classes.ledger = true;
        } else if (item != "none") {
            ks_base::log::warn(kSwitchesTarget, "RECONCILE_APPLY: ignoring unknown class '{}'", item);
            warned = true;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return classes;
}

// Unset, not Unicode, and not a number all come back as nullopt, so callers need a single default
// for the three.
std::optional<std::uint64_t> env_unsigned(std::string_view name) {
    auto value = read_env_text(name);
    if (!value) return std::nullopt;
    return parse_unsigned(trim_unicode(*value));
}

// ---------------------------------------------------------------------------------------------
// The cells.

struct Refusal {
    SaveIdentityError kind = SaveIdentityError::WrongSaveAtConnect;
    std::optional<SaveFileInfo> file;
};

// Mirrors whether armed_cell holds a reconciler. It is a quick check made before locking; the cell
// can change in between, so users look at the cell again once they hold the lock.
std::atomic<bool> armed_flag{false};
ks_base::Poisonable<std::optional<ArmedReconciler>> armed_cell;
// Latched by record_refusal and read by owns(), so a refusal stops every class at once without
// touching the armed cell.
std::atomic<bool> refused_flag{false};
ks_base::Poisonable<std::optional<Refusal>> refusal_record;

// How far a released character had got inside its held index, by character key.
std::mutex kept_mutex;
// Filled when a reconciler is released and emptied by the arm() that takes the position back, so a
// character who returns in the same process resumes inside the index. Lives in memory only.
std::map<std::string, ks_logic::reconcile::LedgerPosition> kept_positions;

// The member pointer picks the class. All four conditions are read afresh on each call, so a
// switch, a release or a refusal takes effect at the next question.
bool owns(bool ApplyClasses::*cls) {
    return apply_classes_from_env().*cls && !dry_run_from_env() && is_armed() && !refusal_latched();
}

void log_disarmed(std::uint32_t armed, std::uint32_t current, std::string_view room_seed, std::string_view slot) {
    ks_base::log::warn(kSwitchesTarget,
                      "[reconcile] DISARMED: the armed reconciler belongs to identity {:#010x} but this connection is "
                      "{:#010x} (room seed {}, slot {}) -- the room changed under a live session. NOT applying "
                      "anything further and check reporting is gated, so this save's checks are not reported into "
                      "the new room. RESTART the game to play the new room, or reconnect to the original one.",
                      armed, current, room_seed, slot);
}

}  // namespace

// An empty function removes the override and brings the real environment back.
void test_support::set_env_reader(EnvReader reader) {
    std::lock_guard lock(env_mutex);
    env_reader = std::move(reader);
    env_reader_set.store(static_cast<bool>(env_reader));
}

ApplyClasses apply_classes_from_env() {
    const ApplyClasses all{true, true, true};
    // The switch is read several times a frame and hardly ever changes: the classes of the text
    // last read are kept (unless reading it warned, so that the warning stays with every read).
    struct Parsed {
        std::string raw;
        ApplyClasses classes;
    };
    // One cache per thread, so no lock is needed. It is keyed by the raw text, so a changed value
    // is parsed anew.
    thread_local std::optional<Parsed> last;
    const auto raw = read_env("RECONCILE_APPLY");
    if (!raw) return all;
    if (last && last->raw == *raw) return last->classes;
    bool warned = false;
    const ApplyClasses classes = apply_classes_of(*raw, warned);
    if (!warned) last = Parsed{*raw, classes};
    return classes;
}

// Unset, unreadable or zero burst becomes 2, since a burst of 0 would grant nothing. An interval
// of 0 is kept as given; 150 stands in just for a missing or unreadable one.
GrantPacing grant_pacing_from_env() {
    GrantPacing pacing;
    const auto burst = env_unsigned("RECONCILE_GRANT_BURST");
    pacing.burst = burst && *burst != 0 ? *burst : 2;
    pacing.flag_writes_per_tick = 32;
    pacing.interval_ms = env_unsigned("RECONCILE_GRANT_INTERVAL_MS").value_or(150);
    return pacing;
}

// The match is exact and untrimmed: " 1" or "true" does not turn the dry run on.
bool dry_run_from_env() { return read_env("RECONCILE_DRYRUN") == std::optional<std::string>("1"); }

// Dry run is tested first because it overrides the classes. With flags and ledger on, the text is
// "apply=flags,ledger".
std::string mode_text() {
    if (dry_run_from_env()) return "dry-run (logs plan, applies nothing)";
    const ApplyClasses classes = apply_classes_from_env();
    if (!classes.flags && !classes.goods && !classes.ledger) {
        return "baseline (owns no class; old handlers authoritative)";
    }
    std::string names;
    auto add = [&](bool on, std::string_view name) {
        if (!on) return;
        if (!names.empty()) names.push_back(',');
        names += name;
    };
    add(classes.flags, "flags");
    add(classes.goods, "goods");
    add(classes.ledger, "ledger");
    return "apply=" + names;
}

bool is_armed() { return armed_flag.load(std::memory_order_acquire); }

// Returns false, and drops the state given, when a reconciler is already armed or the cell cannot
// be locked; the old one must be released first.
bool arm(ArmedReconciler state) {
    auto cell = armed_cell.lock();
    if (!cell || (*cell)->has_value()) return false;
    {
        std::lock_guard lock(kept_mutex);
        const auto kept = kept_positions.find(character_key(state.identity_text, state.save_slot));
        if (kept != kept_positions.end()) {
            // Restored before the state moves into the cell, so no pass can run from an earlier
            // position. The entry is erased because the planner carries the position from here on.
            state.planner.restore_ledger_position(kept->second);
            kept_positions.erase(kept);
        }
    }
    (*cell)->emplace(std::move(state));
    // Stored after the cell is filled, so a thread that sees the flag finds the reconciler behind
    // it.
    armed_flag.store(true, std::memory_order_release);
    return true;
}

// The body runs with the cell locked, so the reference must not be kept past the call. False means
// the body did not run.
bool with_armed(const std::function<void(ArmedReconciler&)>& body) {
    if (!is_armed()) return false;
    auto cell = armed_cell.lock();
    if (!cell || !(*cell)->has_value()) return false;
    body(***cell);
    return true;
}

bool refusal_latched() { return refused_flag.load(std::memory_order_acquire); }

bool owns_flags() { return owns(&ApplyClasses::flags); }
bool owns_goods() { return owns(&ApplyClasses::goods); }
bool owns_ledger() { return owns(&ApplyClasses::ledger); }

namespace {

// Another slot of the same room is as much a room change as another seed: its items must not
// land in this save from this save's watermark. A change is refused (and said) once.
bool room_changed(const ArmedReconciler& armed, const ks_logic::reconcile::ReconcileConfig& config) {
    // A configuration without a room seed gives nothing to compare, so it is not taken as a
    // change.
    if (config.room_seed.empty()) return false;
    auto mismatch = ks_logic::save_identity::identity_mismatch(armed.armed_identity, config.room_seed, config.identity);
    if (!mismatch) return false;
    // The latch keeps repeated configurations from the wrong room quiet: later calls still return
    // true, but neither record nor log again.
    if (!refusal_latched()) {
        record_refusal(SaveIdentityError::RoomChangedMidSession);
        log_disarmed(mismatch->armed, mismatch->current, config.room_seed, config.identity);
    }
    return true;
}

}  // namespace

void set_config(ks_logic::reconcile::ReconcileConfig config) {
    if (!is_armed()) return;
    auto cell = armed_cell.lock();
    if (!cell || !(*cell)->has_value()) return;
    ArmedReconciler& armed = ***cell;
    if (room_changed(armed, config)) return;
    // Copied before the configuration is moved into the planner on the next line.
    armed.identity_text = config.identity;
    armed.planner.set_config(std::move(config));
}

// Shares ownership of the planner's configuration, so the caller can go on reading it after the
// lock is released. set_prepared_config checks against this same pointer.
std::shared_ptr<const ks_logic::reconcile::ReconcileConfig> armed_config() {
    if (!is_armed()) return nullptr;
    auto cell = armed_cell.lock();
    if (!cell || !(*cell)->has_value()) return nullptr;
    return (**cell)->planner.shared_config();
}

bool set_prepared_config(ks_logic::reconcile::PreparedConfig& prepared) {
    if (!is_armed()) return false;
    auto cell = armed_cell.lock();
    if (!cell || !(*cell)->has_value()) return false;
    ArmedReconciler& armed = ***cell;
    // The preparation holds only against the configuration it was compared with. If the planner
    // has since been given another, the caller gets false and nothing is changed.
    if (prepared.compared_with != armed.planner.shared_config()) return false;
    // The configuration handed over: the one prepared, or the planner's own when they are equal.
    const ks_logic::reconcile::ReconcileConfig& config = prepared.same ? *prepared.compared_with : *prepared.config;
    // A refused room also returns true although nothing was applied, so true does not prove that
    // the configuration is in use.
    if (room_changed(armed, config)) return true;
    armed.identity_text = config.identity;
    return armed.planner.set_prepared_config(prepared);
}

// True means there is nothing to wait for, which includes the ledger class being off, a dry run
// and a latched refusal. When the class is on, a missing reconciler counts as not caught up.
bool ledger_caught_up() {
    const bool ledger_class = apply_classes_from_env().ledger && !dry_run_from_env() && !refusal_latched();
    if (!ledger_class) return true;
    if (!is_armed()) return false;
    auto cell = armed_cell.lock();
    if (!cell) return false;
    if (!(*cell)->has_value()) return false;
    // A different slot loaded than the one armed means the watermark belongs to another character.
    // The test is skipped when the armed slot is negative or the loaded slot is unknown.
    if (const auto loaded = read_save_slot(); (**cell)->save_slot >= 0 && loaded &&
                                              static_cast<std::int32_t>(*loaded) != (**cell)->save_slot) {
        return false;
    }
    const auto& planner = (**cell)->planner;
    const auto start_items = static_cast<std::int64_t>(planner.config().start_items.size());
    // The watermark is offset by kWatermarkBias, so the count of start items is shifted by the
    // same amount before comparing.
    return planner.watermark() >= start_items - ks_logic::save_identity::kWatermarkBias;
}

// The record is written before the flag, so whoever sees the latch finds the reason. If the record
// cannot be locked the flag is still set: the refusal holds, without a banner. A later refusal
// replaces the earlier record.
void record_refusal(SaveIdentityError kind, std::optional<SaveFileInfo> file) {
    if (auto record = refusal_record.lock()) (*record)->emplace(Refusal{kind, std::move(file)});
    refused_flag.store(true, std::memory_order_release);
}

std::optional<std::string> refusal_banner() {
    if (!refusal_latched()) return std::nullopt;
    auto record = refusal_record.lock();
    if (!record || !(*record)->has_value()) return std::nullopt;
    const Refusal refusal = ***record;
    return ks_logic::save_identity::mismatch_message(refusal.kind, refusal.file);
}

// Does at most one release per call and returns true when it did, meaning a session may be set up
// again. A latched refusal is dealt with first, and while it stands an armed reconciler is not
// released here.
bool clear_refusal_if_rearmable() {
    if (refusal_latched()) {
        auto record = refusal_record.lock();
        // A latch without a readable record stays on, as its reason cannot be judged.
        if (!record || !(*record)->has_value()) return false;
        const SaveIdentityError kind = (**record)->kind;
        // A room changed under an armed reconciler: only a restart plays the new room.
        if (is_armed() || kind == SaveIdentityError::RoomChangedMidSession) return false;
        (*record)->reset();
        refused_flag.store(false, std::memory_order_release);
        ks_base::log::info(kSwitchesTarget,
                          "[reconcile] refusal RELEASED at the menu ({}) -- session init will run again for the next "
                          "character. Loading the same wrong save simply refuses again; this re-asks the guard's "
                          "question, it does not answer it.",
                          kind);
        return true;
    }
    if (!is_armed()) return false;
    auto cell = armed_cell.lock();
    if (!cell || !(*cell)->has_value()) return false;
    ArmedReconciler& armed = ***cell;
    // The next character may be another one: its own session start decides from its own marker
    // and record, and what this one was owed is on disk first.
    if (!dry_run_from_env()) {
        // The play time the game reports at the menu may be the next character's already (a
        // switch faster than this release): it is this one's only while its own slot is loaded.
        const auto loaded = read_save_slot();
        const bool own_slot = loaded && static_cast<std::int32_t>(*loaded) == armed.save_slot;
        // Must come before the cell is reset, while the state to be saved still exists. Play time
        // is passed only if the ledger class is owned and this character's slot is the loaded one;
        // otherwise it is left out.
        persist_after_pass(armed, owns_ledger() && own_slot ? read_play_time() : std::nullopt);
        if (armed.save_slot >= 0) flush_store(armed.store);
    }
    // Kept in a dry run too, for arm() to restore when the same identity and slot come back.
    if (const auto& position = armed.planner.ledger_position()) {
        std::lock_guard lock(kept_mutex);
        kept_positions.insert_or_assign(character_key(armed.identity_text, armed.save_slot), *position);
    }
    ks_base::log::info(kSwitchesTarget,
                      "[reconcile] armed reconciler RELEASED at the menu (identity {:#010x}, save_slot {}, watermark "
                      "{}) -- session init will run again for the next character",
                      armed.armed_identity, armed.save_slot, armed.planner.watermark());
    (*cell)->reset();
    armed_flag.store(false, std::memory_order_release);
    return true;
}

// Leaves the reconciler in its cell and its flag set; what stops it is the refusal latched here,
// which makes the owns_ functions answer false.
void disarm_on_room_change(std::string_view room_seed) {
    if (!is_armed()) return;
    auto cell = armed_cell.lock();
    if (!cell || !(*cell)->has_value()) return;
    const ArmedReconciler& armed = ***cell;
    const auto mismatch =
        ks_logic::save_identity::identity_mismatch(armed.armed_identity, room_seed, armed.identity_text);
    if (!mismatch) return;
    record_refusal(SaveIdentityError::RoomChangedMidSession);
    log_disarmed(mismatch->armed, mismatch->current, room_seed, armed.identity_text);
}

// Takes the locks even when a cell is poisoned and then clears the poison, so arming and refusing
// work again afterwards. Each cell is emptied before its flag drops. An installed environment
// reader stays in place.
void reset_process_state() {
    {
        auto cell = armed_cell.lock_ignore_poison();
        cell->reset();
    }
    armed_cell.clear_poison();
    armed_flag.store(false, std::memory_order_release);
    {
        auto record = refusal_record.lock_ignore_poison();
        record->reset();
    }
    refusal_record.clear_poison();
    refused_flag.store(false, std::memory_order_release);
    std::lock_guard lock(kept_mutex);
    kept_positions.clear();
}

}  // namespace kestrune_tessary::reconcile_io
