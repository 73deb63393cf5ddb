#include "kestrune_tessary/bingo/bingo_state.hpp"
#include "kestrune_tessary/core/save_persistence.hpp"
#include "kestrune_tessary/core/bingo_progress.hpp"
#include "kestrune_tessary/core/received_items.hpp"

#include <chrono>
#include <future>
#include <memory>

#include "kestrune_tessary/gameplay/deathlink.hpp"

#include <fmt/format.h>

#include "kestrune_tessary/runtime/file_jobs.hpp"
#include "kestrune_tessary/delivery/reconcile_tick.hpp"
#include "kestrune_tessary/delivery/reconcile_switches.hpp"
#include "kestrune_tessary/delivery/save_identity.hpp"
#include "kestrune_tessary/delivery/session.hpp"
#include "ks_logic/core/save_state.hpp"
#include "ks_logic/delivery/save_identity.hpp"
#include "ks_base/json_text.hpp"
#include "ks_base/log.hpp"
#include "platform/os/files.hpp"
#include "shared/utils.hpp"

namespace kestrune_tessary::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSaveTarget = "kestrune_tessary::core";

// The file's text; nothing when there is no save file; the error when there is one that cannot
// be read. A folder in its place is such a file: what it stands for is unknown, and no write can
// replace it.
std::expected<std::optional<std::string>, std::error_code> read_text(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    if (ec) return std::unexpected(ec);
    if (fs::is_directory(status)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    return runtime::read_file_text(path);
}

// What became of a save-state write on the writer thread: the first failure of a streak is logged
// there (the writer makes it again until it lands, and says when it does).
void log_failed_write(const fs::path& target, const std::expected<void, runtime::SaveWriteFailure>& written) {
    if (written || written.error().attempt != 1) return;
    const runtime::SaveWriteFailure& failure = written.error();
    if (failure.step == runtime::SaveWriteFailure::Step::Write) {
        ks_base::log::error(kSaveTarget, "save persistence: write {} FAILED: {}", failure.temporary.string(),
                           failure.error.message());
    } else {
        ks_base::log::error(kSaveTarget, "save persistence: rename {} -> {} FAILED: {}", failure.temporary.string(),
                           target.string(), failure.error.message());
    }
}

// The save file's path, parsed once per path text instead of on every write: the frames of a
// sync write the state on each of them.
std::shared_ptr<const fs::path> save_target(const std::string& text) {
    static thread_local std::string parsed_from;
    static thread_local std::shared_ptr<const fs::path> parsed;
    if (!parsed || parsed_from != text) {
        parsed = std::make_shared<const fs::path>(text);
        parsed_from = text;
    }
    return parsed;
}

}  // namespace

// What a read of the save-state file found: its text (or that there is none, or the read's
// error), and the record when the text is JSON. Outside the anonymous namespace, as the read ahead
// below holds one.
struct SaveFileText {
    std::expected<std::optional<std::string>, std::error_code> text;
    std::optional<ks_logic::save_state::SaveState> record;  // set when the text is a JSON object
    std::optional<std::string> damage;  // why a text that is there holds no record
};

namespace {

// Reads a text through keeping nothing but the kind of its top value: whether the save-state file
// is JSON at all is told with the reader's positions; its record is then the serializer's.
class TopValue final : public ks_base::json_text::Handler {
public:
    bool object() const { return object_; }

    bool object_begin(ks_base::json_text::Span) override { return seen(true); }
    bool object_end(ks_base::json_text::Span) override { return true; }
    bool array_begin(ks_base::json_text::Span) override { return seen(false); }
    bool array_end(ks_base::json_text::Span) override { return true; }
    bool key(std::string_view, ks_base::json_text::Span) override { return true; }
    bool string(std::string_view, ks_base::json_text::Span) override { return seen(false); }
    bool unsigned_integer(std::uint64_t, ks_base::json_text::Span) override { return seen(false); }
    bool signed_integer(std::int64_t, ks_base::json_text::Span) override { return seen(false); }
    bool floating(double, ks_base::json_text::Span) override { return seen(false); }
    bool boolean(bool, ks_base::json_text::Span) override { return seen(false); }
    bool null(ks_base::json_text::Span) override { return seen(false); }

private:
    // The first value the reader meets is the top one.
    bool seen(bool object) {
        if (!top_seen_) object_ = object;
        top_seen_ = true;
        return true;
    }

    bool top_seen_ = false;
    bool object_ = false;
};

SaveFileText read_save_file(const fs::path& path) {
    // What writes of the client's files that never finished left behind goes before persistence
    // is armed (never what another running game is writing).
    platform::os::remove_stale_temporaries(path);
    platform::os::remove_stale_temporaries(path.parent_path() / "reconcile.json");
    // A write still on its way (or failing) would otherwise be read as the file's older text.
    runtime::flush_save_writes(path);
    SaveFileText read{std::nullopt, std::nullopt, std::nullopt};
    if (auto held = runtime::unwritten_save_text(path)) {
        read.text = std::move(held);
    } else {
        read.text = read_text(path);
    }
    if (read.text && *read.text) {
        // An empty or cut text is what a power loss or a full disk leaves: the file is damaged,
        // never a first run.
        const std::string& text = **read.text;
        TopValue top;
        if (text.empty()) {
            read.damage = "empty";
        } else if (auto checked = ks_base::json_text::read(text, top, {}); !checked) {
            read.damage = fmt::format("cut short or not JSON: {}", ks_base::json_text::render(text, checked.error()));
        } else if (!top.object()) {
            read.damage = "not a JSON object";
        } else {
            read.record = ks_logic::save_state::from_json(text);
        }
    }
    return read;
}

}  // namespace

// A save-state file read ahead of the arming: which file, the writer's count of handed texts when
// it was asked for, and the read.
struct SaveFileRead {
    fs::path path;
    std::uint64_t writes = 0;
    std::future<SaveFileText> read;
};

namespace {

// The read made ahead for `path`, if it is done and nothing was handed to the writer since it was
// asked for. A read still under way is not waited for: the worker yields its core to the frame's
// thread, and a frame that waited for it could wait for as long as the machine is busy.
std::optional<SaveFileText> take_save_file_read(SaveFileState& save, const fs::path& path) {
    const auto ahead = std::exchange(save.save_file_read, nullptr);
    if (!ahead || ahead->path != path || ahead->writes != runtime::save_writes_handed()) return std::nullopt;
    if (ahead->read.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
    try {
        return ahead->read.get();
    } catch (const std::future_error&) {
        return std::nullopt;  // the job was dropped: the arming reads the file itself
    }
}

}  // namespace

std::optional<fs::path> client_files_directory(const SaveFileState& save) {
    if (save.save_directory) return *save.save_directory;
    auto directory = shared::utils::mod_directory();
    if (!directory) return std::nullopt;
    return directory->get();
}

std::optional<fs::path> reconcile_store_path(const SaveFileState& save) {
    auto directory = client_files_directory(save);
    if (!directory) return std::nullopt;
    return *directory / "reconcile.json";
}

void read_save_file_ahead(const TickContext& ctx, SaveFileState& save, const std::optional<std::string>& room_seed,
                          const std::string& player) {
    const auto directory = client_files_directory(save);
    if (!directory) return;
    auto ahead = std::make_shared<SaveFileRead>();
    ahead->path = *directory / save_file_name(save_seed_part(ctx, room_seed), player);
    ahead->writes = runtime::save_writes_handed();
    auto promise = std::make_shared<std::promise<SaveFileText>>();
    ahead->read = promise->get_future();
    runtime::run_file_job([promise, path = ahead->path] {
        promise->set_value(read_save_file(path));
    });
    save.save_file_read = std::move(ahead);
}

std::string save_file_name(std::string_view seed, std::string_view player) {
    return ks_logic::save_identity::save_file_name(seed, player);
}

std::string save_seed_part(const TickContext& ctx, const std::optional<std::string>& room_seed) {
    if (room_seed && !room_seed->empty()) return *room_seed;
    return ctx.driver.config.seed;
}

void arm_save_state(const TickContext& ctx, SaveFileState& save, ReceiveState& receive, bingo_state::BingoCard& bingo,
                    CheckState& checks, SessionStartState& session_start, const SeedTables& seed,
                    const std::optional<std::string>& room_seed) {
    if (save.save_directory) {
        arm_save_state(ctx, save, receive, bingo, checks, session_start, seed, room_seed, *save.save_directory);
        return;
    }
    auto directory = shared::utils::mod_directory();
    if (!directory) {
        arm_save_state(ctx, save, receive, bingo, checks, session_start, seed, room_seed,
                       std::unexpected(directory.error()));
        return;
    }
    arm_save_state(ctx, save, receive, bingo, checks, session_start, seed, room_seed, directory->get());
}

void arm_save_state(const TickContext& ctx, SaveFileState& save, ReceiveState& receive, bingo_state::BingoCard& bingo,
                    CheckState& checks, SessionStartState& session_start, const SeedTables& seed,
                    const std::optional<std::string>& room_seed,
                    const std::expected<fs::path, ks_base::Error>& directory) {
    save.save_path.reset();
    if (!directory) {
        ks_base::log::error(kSaveTarget, "save persistence UNAVAILABLE ({}) -- watermarks will reset every session",
                           directory.error().to_string());
        save.save_armed = true;
        return;
    }
    const fs::path path =
        *directory / save_file_name(save_seed_part(ctx, room_seed), seed.player_name.value_or(std::string()));

    ks_logic::save_state::SaveState record;
    bool usable = true;
    save.save_unreadable = false;
    save.damaged_file.reset();
    save.damaged_off_said = false;
    auto ahead = take_save_file_read(save, path);
    SaveFileText read = ahead ? std::move(*ahead) : read_save_file(path);
    if (!read.text) {
        // Defaults written over it would hand every character's stream out again.
        ks_base::log::warn(kSaveTarget,
                          "save file {} cannot be read ({}) -- save persistence OFF for this session, the file is "
                          "left as it is and received items wait for a session that can read it",
                          path.string(), read.text.error().message());
        usable = false;
        save.save_unreadable = true;
    } else if (read.damage) {
        // Defaults in its place would hand every character's stream out again: the file stays as
        // it is, unwritten, until the binding learns where the character stands elsewhere.
        ks_base::log::error(kSaveTarget,
                           "save file {} is DAMAGED ({}) -- its cursors are unknown; received items wait until the "
                           "save's marker or reconcile.json says where the character stands",
                           path.string(), *read.damage);
        save.client_window_lines.push_back(
            fmt::format("Save file {} is damaged ({}): received items wait until the game's save or reconcile.json "
                        "says how far this character has received.",
                        path.filename().string(), *read.damage));
        usable = false;
        save.damaged_file = path;
        save.damaged_found_at = ctx.clock.wall_now();
    } else if (*read.text && read.record) {
        record = std::move(*read.record);
    }

    receive.granted_through = 0;
    receive.cursor_reached = 0;
    receive.goods_left = 0;
    receive.goods_sweep = {};
    receive.hooks_through = 0;
    receive.traps_received_through = record.traps_received_through;
    receive.received_cursors = std::move(record.received_cursors);
    receive.cursors_in_file.clear();
    for (const auto& [slot, cursor] : receive.received_cursors) receive.cursors_in_file.insert(slot);
    receive.legacy_received_index = std::max<std::int64_t>(record.last_received_index, 0);
    receive.bound_character.reset();
    receive.receive_repair.reset();
    receive.progressive.counters.clear();
    for (auto& [name, count] : record.progressive_counter) receive.progressive.counters.emplace(name, count);
    receive.progressive.high_index = record.progressive_high_index;
    // The file keeps one set of counts: whose they are is not known until a character binds.
    receive.progressive.character.reset();
    receive.progressive.recounting = false;
    checks.flag_poll_baseline = {record.flag_poll_baseline.begin(), record.flag_poll_baseline.end()};
    // An empty baseline counts as taken only when the file says so: a file from before that
    // member keeps the older rule, so its empty baseline is taken again.
    checks.flag_poll_baseline_held = record.flag_poll_baseline_taken || !checks.flag_poll_baseline.empty();
    session_start.starting_left_slots_normalized = record.starting_left_slots_normalized;
    session_start.starting_left_slots_pending = record.starting_left_slots_pending;
    bingo.bingo_earned = std::move(record.bingo_earned);
    bingo.bingo_acquired = std::move(record.bingo_acquired);
    save.withheld_runes = std::move(record.withheld_runes);
    save.last_saved_cursor = kUnknownSavedCursor;

    if (usable) {
        save.save_path = path.string();
        ks_base::log::info(kSaveTarget, "save persistence armed at {}", path.string());
    }
    ks_base::log::info(kSaveTarget,
                      "save loaded: {} character cursor(s), legacy received index {}; awaiting live KS character "
                      "identity",
                      receive.received_cursors.size(), receive.legacy_received_index);
    save.save_armed = true;
}

namespace {

// A damaged file's cursors are unknown: the character resumes only where the save's marker or the
// reconciler's record says it stands (where the reconciler delivers the ledger, once it has armed
// from its marker or record, or found the character new). Then the file is moved aside and the
// state written anew; with nothing to say it, delivery stays off and the file stays where it is,
// so that the next launch does not take it for a first run either. True once persistence is
// armed again.
bool settle_damaged_file(SaveFileState& save, std::uint8_t verdict, bool older_path_ledger) {
    if (verdict == 0 || reconcile_io::refusal_latched()) return false;
    const fs::path path = *save.damaged_file;
    const auto off = [&](std::string_view why) {
        if (std::exchange(save.damaged_off_said, true)) return false;
        ks_base::log::error(kSaveTarget,
                           "save file {} is damaged and {} -- received items are NOT handed out, so none is handed "
                           "out twice; remove the file to start the count again (every received item is then handed "
                           "out again)",
                           path.string(), why);
        save.client_window_lines.push_back(fmt::format(
            "Received items are OFF: {} is damaged and {}. Remove that file to start the count again (every received "
            "item is then handed out again).",
            path.string(), why));
        return false;
    };
    if (older_path_ledger && !reconcile_io::older_path_marker()) {
        return off("neither the save's marker nor reconcile.json says how far this character has received");
    }
    const fs::path aside = runtime::corrupt_aside_path(path, save.damaged_found_at);
    std::error_code ec;
    fs::rename(path, aside, ec);
    if (ec) return off(fmt::format("it could not be moved aside to {} ({})", aside.string(), ec.message()));
    ks_base::log::warn(kSaveTarget, "save persistence: damaged save file {} kept as {}", path.string(), aside.string());
    save.client_window_lines.push_back(fmt::format("Damaged save file {} kept as {}; this character resumes where the "
                                                   "game's save or reconcile.json says it stands.",
                                                   path.filename().string(), aside.filename().string()));
    save.damaged_file.reset();
    save.save_path = path.string();
    ks_base::log::info(kSaveTarget, "save persistence armed at {}", path.string());
    return true;
}

void bind_progressive_counts(ProgressiveState& progressive, std::int32_t slot, bool fresh, std::int64_t cursor) {
    if (!fresh && progressive.character == slot) return;  // the same character back after an exit
    progressive.character = slot;
    progressive.counters.clear();
    progressive.recount_until = fresh ? 0 : std::max<std::int64_t>(cursor, 0);
    progressive.counted_through = 0;
    progressive.recounting = progressive.recount_until > 0;
    // Every copy below the cursor was this character's already: it counts, it is not granted.
    progressive.high_index = progressive.recount_until - 1;
}

}  // namespace

void bind_receive_cursor(SaveFileState& save, ReceiveState& receive, bingo_state::BingoCard& bingo,
                         const CheckState& checks, const SessionStartState& session_start) {
    if (receive.bound_character || !save.save_armed || save.save_unreadable) return;
    // Session start is building its tables off the frame, or the feed it starts from is still
    // being classified: the binding waits for its verdict, so that the older path does not
    // deliver what the reconciler is about to own.
    if (session_start.reconcile_feed.build || session_start.reconcile_feed.catching_up) return;
    auto live = reconcile_io::character_identity();
    if (!live) return;
    const auto slot = static_cast<std::int32_t>(live->save_slot);
    const std::uint32_t play_time = live->play_time_ms;
    const std::uint8_t verdict = reconcile_io::resume_verdict();
    // Where the older path delivers the ledger, the save's marker (when it carries one) says
    // where the character stands: the binding waits for session start to have looked.
    const bool older_path_ledger = !reconcile_io::apply_classes_from_env().ledger || reconcile_io::dry_run_from_env();
    if (older_path_ledger && verdict == 0 && !reconcile_io::refusal_latched()) return;
    if (save.damaged_file && !settle_damaged_file(save, verdict, older_path_ledger)) return;

    std::optional<ks_logic::save_state::ReceiveCursor> stored;
    if (auto it = receive.received_cursors.find(slot); it != receive.received_cursors.end()) {
        stored = it->second;
        stored->index = std::max<std::int64_t>(stored->index, 0);
    }
    const std::int64_t legacy = receive.legacy_received_index;

    enum class Mode { fresh, resume, migrate, stands };
    Mode mode = Mode::fresh;
    // Where the older path stands for a character the file keeps no cursor for.
    std::int64_t stands_at = 0;
    if (verdict != 2) {
        if (stored) {
            const bool same = 2 * std::uint64_t{play_time} >= std::uint64_t{stored->play_time_ms};
            mode = same ? Mode::resume : Mode::fresh;
        } else if (legacy > 0) {
            // Which character the legacy cursor belongs to is the reconciler's question: wait
            // for its verdict rather than hand the cursor to the wrong one.
            if (verdict != 1) return;
            mode = Mode::migrate;
        } else if (verdict == 1) {
            // A character the reconciler knows (by the save's marker, or by its record of this
            // character, which passed the play-time test) but the file does not: the file was
            // lost, damaged or never had it. Starting from nothing would hand out again every
            // item the older path already gave; the marker, else the record, says where it stood.
            if (const auto marker = reconcile_io::older_path_marker()) {
                mode = Mode::stands;
                stands_at = std::max<std::int64_t>(*marker, 0);
            }
        }
    }

    std::int64_t cursor = 0;
    std::string_view mode_text = "fresh character";
    switch (mode) {
        case Mode::resume:
            cursor = stored->index;
            mode_text = "same character resume";
            break;
        case Mode::migrate:
            cursor = legacy;
            receive.legacy_received_index = 0;
            mode_text = "legacy cursor migration";
            break;
        case Mode::stands:
            cursor = stands_at;
            mode_text = "no cursor in the file: resumed where the save's marker or the reconciler's record stands";
            break;
        case Mode::fresh:
            break;
    }
    if (mode == Mode::resume || mode == Mode::migrate) {
        // The older path's cursor ran on past what a reconciler that owned the ledger had not yet
        // handed out (or past a save the game rolled back): the save's marker says where it stands.
        if (const auto marker = reconcile_io::older_path_marker(); marker && *marker < cursor) {
            const std::int64_t from = std::max<std::int64_t>(*marker, 0);
            ks_base::log::info(kSaveTarget,
                              "receive cursor {} is past the save's marker watermark {}: the older grant path "
                              "resumes from {}",
                              cursor, *marker, from);
            cursor = from;
        }
    }
    receive.cursor_reached = mode == Mode::resume ? std::max(stored->reached, stored->index) : 0;
    receive.goods_left = mode == Mode::resume ? stored->goods_left : 0;
    receive.goods_sweep = {};
    receive.granted_through = cursor;
    receive.hooks_through = 0;
    save.last_saved_cursor = static_cast<std::uint64_t>(cursor);
    receive.bound_character = slot;
    // The bingo state of whoever was bound before must not take this character's pickups.
    bingo_state::clear();
    if (mode == Mode::fresh) {
        drop_bingo_entries_for_slot(bingo.bingo_earned, slot);
        drop_bingo_entries_for_slot(bingo.bingo_acquired, slot);
    }
    receive.received_cursors.insert_or_assign(
        slot, ks_logic::save_state::ReceiveCursor{cursor, play_time,
                                                  receive.cursor_reached > cursor ? receive.cursor_reached : 0,
                                                  receive.goods_left});
    bind_progressive_counts(receive.progressive, slot, mode == Mode::fresh, cursor);
    ks_base::log::info(kSaveTarget, "receive cursor bound: KS save slot {}, play_time_ms={}, received_through={} ({})",
                      slot, play_time, cursor, mode_text);
    // Runes withheld from this slot's character by a DeathLink kill before a restart go back to
    // that character only: a fresh character in the slot has no claim to them.
    if (auto withheld = save.withheld_runes.find(slot); withheld != save.withheld_runes.end()) {
        if (mode == Mode::fresh) {
            save.withheld_runes.erase(withheld);
        } else {
            deathlink::resume_withheld(withheld->second);
        }
    }
    write_save_state(save, receive, bingo, checks, session_start);
}

void write_save_state(SaveFileState& save, ReceiveState& receive, bingo_state::BingoCard& bingo,
                      const CheckState& checks, const SessionStartState& session_start) {
    if (!save.save_path) return;
    // The bingo ledger goes out with every write: a cursor saved without the credit it paid for
    // would lose that credit to a restart.
    if (const auto key = bingo_save_key(bingo, receive)) {
        if (auto dirty = bingo_state::take_dirty_for_save(*key)) bingo.bingo_acquired[*key] = std::move(*dirty);
    }
    if (receive.bound_character) {
        const std::int32_t slot = *receive.bound_character;
        std::uint32_t play_time = 0;
        if (auto it = receive.received_cursors.find(slot); it != receive.received_cursors.end()) {
            play_time = it->second.play_time_ms;
        }
        if (auto live = reconcile_io::character_identity();
            live && static_cast<std::int32_t>(live->save_slot) == slot && live->play_time_ms >= play_time) {
            play_time = live->play_time_ms;
        }
        const std::int64_t cursor = std::max<std::int64_t>(receive.granted_through, 0);
        receive.cursor_reached = std::max(receive.cursor_reached, cursor);
        // What the older path passes while the reconciler owns unique goods is the reconciler's
        // to hand out; a later run in which the older path grants them looks at it again.
        if (reconcile_io::owns_goods()) {
            receive.goods_left = std::max({receive.goods_left, cursor, reconciler_goods_reach(receive)});
        }
        receive.received_cursors.insert_or_assign(
            slot, ks_logic::save_state::ReceiveCursor{cursor, play_time,
                                                      receive.cursor_reached > cursor ? receive.cursor_reached : 0,
                                                      receive.goods_left});
    }

    ks_logic::save_state::SaveState record;
    record.last_received_index = receive.legacy_received_index;
    record.received_cursors = receive.received_cursors;
    record.traps_received_through = receive.traps_received_through;
    record.flag_poll_baseline = {checks.flag_poll_baseline.begin(), checks.flag_poll_baseline.end()};
    record.flag_poll_baseline_taken = checks.flag_poll_baseline_held;
    record.starting_left_slots_normalized = session_start.starting_left_slots_normalized;
    record.starting_left_slots_pending = session_start.starting_left_slots_pending;
    record.progressive_counter = {receive.progressive.counters.begin(), receive.progressive.counters.end()};
    record.progressive_high_index = receive.progressive.high_index;
    record.bingo_earned = bingo.bingo_earned;
    record.bingo_acquired = bingo.bingo_acquired;
    record.withheld_runes = save.withheld_runes;
    const auto target = save_target(*save.save_path);
    const std::uint64_t number = ++save.save_writes_submitted;
    // The record is turned into text on the writer's thread: the frame only copies it.
    runtime::submit_save_write(target, runtime::SaveTextMaker([record = std::move(record)] { return ks_logic::save_state::to_json(record); }),
                      [target, number, landed = save.save_writes_landed, failed = save.save_writes_failed](
                          const std::expected<void, runtime::SaveWriteFailure>& written) {
                          log_failed_write(*target, written);
                          // Only a text on the disk counts as landed: what waits for one (a
                          // DeathLink kill's withheld runes) must not go ahead on a failed write.
                          auto& raised = written ? *landed : *failed;
                          std::uint64_t seen = raised.load(std::memory_order_acquire);
                          while (seen < number && !raised.compare_exchange_weak(seen, number, std::memory_order_acq_rel)) {
                          }
                      });
}

void unbind_receive_cursor(SaveFileState& save, ReceiveState& receive, bingo_state::BingoCard& bingo,
                           const CheckState& checks, const SessionStartState& session_start) {
    write_save_state(save, receive, bingo, checks, session_start);
    receive.bound_character.reset();
    receive.granted_through = 0;
    receive.hooks_through = 0;
    save.last_saved_cursor = kUnknownSavedCursor;
    receive.receive_repair.reset();
    reconcile_io::reset_resume_verdict();
}

void forget_receive_cursors(ReceiveState& receive) {
    receive.received_cursors.clear();
    receive.bound_character.reset();
}

bool save_state_writes_failing(const SaveFileState& save) {
    // One atomic load on the frames of a disk that takes every write.
    if (!save.save_path || !runtime::save_writes_failing_anywhere()) return false;
    return runtime::save_writes_failing(fs::path(*save.save_path).parent_path());
}

void tell_file_notices(const TickContext& ctx, SaveFileState& save) {
    if (!save.client_window_lines.empty()) {
        for (auto& line : std::exchange(save.client_window_lines, {})) shared::core::log_string(ctx.driver, std::move(line));
    }
    const std::uint64_t serial = runtime::save_write_status_serial();
    if (save.write_status_seen && serial == *save.write_status_seen) return;
    // What happened before this session's first look was some earlier session's to tell.
    const bool first_look = !save.write_status_seen;
    save.write_status_seen = serial;
    // The client's own files only: the writer is the process's, the folder this session's.
    const auto folder = client_files_directory(save);
    if (!folder) return;
    const std::uint64_t now = core_clock_ms(ctx);
    for (const runtime::SaveWriteStatus& status : runtime::save_write_statuses()) {
        if (status.target.parent_path() != *folder) continue;
        auto& told = save.write_trouble_told[status.target];
        if (first_look) {
            told = {status.streak, status.failing};
            continue;
        }
        const std::string name = status.target.filename().string();
        // A streak that began and ended between two looks is told too, both ends of it.
        if (status.streak != told.streak) {
            told = {status.streak, true};
            std::string text =
                fmt::format("cannot write {}: {}; items wait until it can", name, status.error.message());
            shared::core::log_string(ctx.driver, text);
            ctx.toasts.push_owned(std::move(text), now);
        }
        if (!status.failing && told.failing) {
            told.failing = false;
            std::string text = fmt::format("{} is written again; items go on", name);
            shared::core::log_string(ctx.driver, text);
            ctx.toasts.push_owned(std::move(text), now);
        }
    }
}

PhaseResult save_arming_phase(const TickContext& ctx, SaveFileState& save, ReceiveState& receive,
                              bingo_state::BingoCard& bingo, CheckState& checks, SessionStartState& session_start,
                              const SeedTables& seed, TickFrame& frame) {
    if (!save.save_armed) arm_save_state(ctx, save, receive, bingo, checks, session_start, seed, frame.room_seed);
    return PhaseResult::next();
}

}  // namespace kestrune_tessary::core
