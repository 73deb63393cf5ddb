#pragma once
// "reconcile.json": where the reconciler's promise (every received item once per character)
// outlives the process. Per character (identity text, U+001F, save slot) it keeps the delivery
// watermark with the play time it was stored at, the watermark the character's save stood at
// before the reconciler first stamped its marker into it, and the unique goods and armour still owed;
// "legacy" keeps the watermarks of the file's older flat form until a character takes one over.
//
// The file is read once when the reconciler arms (by the worker that prepares session start);
// from then on the in-memory copy is the truth and every write replaces the whole file
// (atomically, on the save writer's thread, in order with the save-state files, made again until
// it lands). An empty file or one neither form reads is damaged: moved aside, never written over
// (it holds other characters' ledgers and debts), and never read as a store with no record.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "ks_base/clock.hpp"

namespace kestrune_tessary::reconcile_io {

// The receipt of the bundle whose delivery is in progress or was last completed, where the game
// keeps no flags in the band (the save then cannot carry it): `count` members of the bundle at
// receive index `index` were handed out, the last of them at the character's play time
// `play_time_ms`. Member "bundle_receipt" of a record, {"index", "count", "play_time_ms"}.
struct StoredReceipt {
    std::int64_t index = 0;
    std::uint32_t count = 0;
    std::uint32_t play_time_ms = 0;

    bool operator==(const StoredReceipt&) const = default;
};

struct StoredLedger {
    std::int64_t watermark = 0;
    std::uint32_t play_time_ms = 0;
    // Where the character's save stood when the reconciler stamped its first marker into it (it
    // had none): a save rolled back to before that stamp stands there, whatever the watermark ran
    // on to. Member "unmarked_watermark", written only when known (never in older files).
    std::optional<std::int64_t> unmarked_watermark;
    // Written only while a bundle is kept in the record (never in older files). A reader that does
    // not know it skips it, and a rewrite by such a reader drops it: the bundle then starts over,
    // and the pieces the bag holds are not handed out again.
    std::optional<StoredReceipt> bundle_receipt;

    bool operator==(const StoredLedger&) const = default;
};

// Maps keep the writing order: keys ascending by their bytes.
struct StoreFile {
    std::map<std::string, StoredLedger> entries;
    std::map<std::string, std::int64_t> legacy;
    std::map<std::string, std::vector<std::uint32_t>> unique_goods_debt;
    std::map<std::string, std::vector<std::uint32_t>> unique_protector_debt;

    bool operator==(const StoreFile&) const = default;
};

// The ledger session start resolved for the loaded character.
struct CharLedger {
    std::int64_t watermark = 0;
    std::uint32_t play_time_ms = 0;
    std::optional<std::int64_t> unmarked_watermark;
    std::optional<StoredReceipt> bundle_receipt;

    bool operator==(const CharLedger&) const = default;
};

// "CharLedger { watermark: 5, play_time_ms: 7 }"
std::string debug_text(const CharLedger& ledger);

// What the armed reconciler keeps of the file. `writable` is false when a file that could not be
// read could not be moved aside either: it is then left alone for the whole session. `on_disk` is
// what the file holds as far as this session knows (as loaded, or as last handed to the writer,
// which makes a failed write again until it lands).
struct ReconcileStore {
    std::filesystem::path path;
    StoreFile file;
    bool writable = true;
    std::optional<StoreFile> on_disk;
};

// Why a text is not a store file (never shown to the player).
struct StoreError {
    std::string message;

    bool operator==(const StoreError&) const = default;
};

// The current form: the four members in any order, missing ones empty, others skipped; or an
// array of up to four values in member order.
std::expected<StoreFile, StoreError> read_store_file(std::string_view text);
// The legacy form: one flat object of identity text -> watermark.
std::expected<std::map<std::string, std::int64_t>, StoreError> read_legacy_store_file(std::string_view text);
// One record (both members needed, others skipped): on its own, and each of the file's.
std::expected<StoredLedger, StoreError> read_stored_ledger(std::string_view text);

// Compact JSON in member order.
std::expected<std::string, StoreError> write_store_file(const StoreFile& file);
// One record: on its own, and each of the file's.
std::string write_stored_ledger(const StoredLedger& ledger);

// Identity text, U+001F, the save slot in signed decimal.
std::string character_key(std::string_view identity, std::int32_t save_slot);

std::optional<StoredLedger> store_lookup(const std::map<std::string, StoredLedger>& entries,
                                         std::string_view identity, std::int32_t save_slot);

// Inserts or replaces the character's record (keeping its unmarked watermark and kept receipt), then rewrites the
// whole file. A failed write is dropped: the in-memory record stands and the next write carries it.
// Every write of the store is handed to the save writer (`runtime::submit_save_write`): the text is
// taken at once, the disk work is done off the frame; `runtime::flush_save_writes` waits for it.
void store_insert_and_write(ReconcileStore& store, std::string_view identity, std::int32_t save_slot,
                            std::int64_t watermark, std::uint32_t play_time_ms);

// Writes the whole store as it is (nothing when it is not writable). False when no write was made
// (not writable, or a key that is not UTF-8).
bool write_store(ReconcileStore& store);

// The file as read, before anything is done about it: the store as its text gives it, or why it
// gives none (an empty file is damaged, as is a text neither form reads). Reading touches nothing
// but the file (any write of it still on its way is waited for first, and a text the writer still
// holds is read instead of the disk's), so that it may run on a worker thread; `finish_store_read` then does the rest on the
// task thread, in the order the session-start log wants it.
struct StoreRead {
    enum class Outcome : std::uint8_t { Read, CannotRead, Unreadable };
    Outcome outcome = Outcome::Read;
    ReconcileStore store;
    std::error_code error;  // CannotRead
    std::string damage;     // Unreadable: "empty", or cut short or not a store
    // Unreadable, once `set_store_aside` has moved it: where to (or why it could not be moved).
    std::optional<std::filesystem::path> aside;
    std::error_code aside_error;
};
StoreRead read_store(const std::filesystem::path& path);
// Moves a damaged file aside (nothing for any other outcome), without a word: the warn line is
// `finish_store_read`'s, in the session start's order. May run on a worker thread.
void set_store_aside(StoreRead& read, const ks_base::Clock& clock = ks_base::system_clock());
// A file that cannot be read: left alone, unwritable, with a warn line. A damaged one: moved aside (here, unless `set_store_aside` did it already), with a warn line (a failed rename
// leaves the store unwritable).
//
// Loading at arming is the three in turn, and never fails: a missing file is an empty store; an
// empty one, or a text neither form reads (one that is not UTF-8 among them), is renamed to
// "reconcile.json.corrupt-<UTC time>" and the store starts empty.
ReconcileStore finish_store_read(StoreRead read, const ks_base::Clock& clock = ks_base::system_clock());

// The character's stored ledger, resolved at arming: the record under the character key, else
// the identity text's legacy watermark (removed from "legacy" in memory, so the next write moves
// it to "entries") with the current play time, else none. None without a save slot (negative).
std::optional<CharLedger> resolve_char_ledger(StoreFile& file, std::string_view identity, std::int32_t save_slot,
                                              std::uint32_t current_play_time_ms);

// Takes the character key's debts out of the file: (owed goods, owed armour), each ascending.
std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> take_debts(StoreFile& file, std::string_view identity,
                                                                            std::int32_t save_slot);

struct ArmedReconciler;

// After a pass that ran the plan: the character's record (when a play time is given: the larger
// of the stored and the current one), then the owed sets as the character's debts, then the whole
// file. Nothing at all for a negative save slot.
//
// A pass runs every frame and the play time moves every frame: a change of play times alone is
// kept in memory and reaches the file with the next write of anything else (or `flush_store`),
// so that the frame does not pay for a flushed file write each time.
void persist_after_pass(ArmedReconciler& armed, std::optional<std::uint32_t> current_play_time_ms);
// The same with the play time read from the host (`GameDataMan`).
void persist_after_pass(ArmedReconciler& armed);

// Writes the store when memory holds anything the file does not (play times included).
void flush_store(ReconcileStore& store);
// The same write for a file that differs from what is on disk only in an entry's numbers (a
// record the older path moves every frame of a catch-up): its text is made off the frame.
bool write_store_moved(ReconcileStore& store);

}  // namespace kestrune_tessary::reconcile_io

template <>
struct fmt::formatter<kestrune_tessary::reconcile_io::StoreError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const kestrune_tessary::reconcile_io::StoreError& error, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(error.message, ctx);
    }
};
