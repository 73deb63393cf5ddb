/*
 * Ties a save to the room seed and player it was made with. The two strings are hashed into a
 * 32-bit identity, which is kept in flags next to a watermark, one bit per flag, through the
 * caller's read and write primitives. The same pair also gives a file name that can be split back
 * into its parts, so an identity read from a save can be matched to a file and that file named in
 * the player's message. Nothing is held here between calls; the flags are the only lasting state.
 */
#include "ks_logic/delivery/save_identity.hpp"

#include "ks_logic/core/text.hpp"

namespace ks_logic::save_identity {

namespace {

// The 32-bit FNV-1a parameters. Identities are stored in saves, so changing either one makes
// existing markers mismatch.
constexpr std::uint32_t kFnvBasis = 0x811C9DC5u;
constexpr std::uint32_t kFnvPrime = 0x01000193u;

constexpr std::uint32_t kIdentityFlags = 1;   // B+1 .. B+32
constexpr std::uint32_t kBankSelect = 33;     // B+33
// Bank 0 covers B+34 to B+65 and bank 1 covers B+66 to B+97, so the banks end right below the
// receipt flag.
constexpr std::uint32_t kBankFlags = 34;      // B+34 + 32 x bank
constexpr std::uint32_t kReceiptValid = 98;   // B+98, the bundle receipt's own

// Continues from the hash passed in, so several calls chain into one. The loop variable is
// unsigned because a signed char of 0x80 or more would be sign-extended and disturb the upper 24
// bits.
void hash_bytes(std::uint32_t& hash, std::string_view bytes) {
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= kFnvPrime;
    }
}

// Bit k lives at first + k, lowest bit first: the value 5 has flags first and first + 2 set.
std::uint32_t read_word(const FlagPrimitives& flags, std::uint32_t first) {
    std::uint32_t value = 0;
    for (std::uint32_t k = 0; k < 32; ++k) {
        if (flags.read(first + k)) value |= 1u << k;
    }
    return value;
}

// All 32 writes are made even after a refusal, as the bank they go to is not current.
bool write_word(const FlagPrimitives& flags, std::uint32_t first, std::uint32_t value) {
    bool all = true;
    for (std::uint32_t k = 0; k < 32; ++k) {
        if (!flags.write(first + k, ((value >> k) & 1u) != 0)) all = false;
    }
    return all;
}

// The sum wraps to 32 bits, so only watermarks whose biased value lies between 0 and 2^32 - 1 come
// back unchanged from read_save_marker.
std::uint32_t stored_value(std::int64_t watermark) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(watermark + kWatermarkBias));
}

constexpr std::string_view kPrefix = "ty_save_";
constexpr std::string_view kSuffix = ".json";

// A name part longer than this is shortened when the whole name does not fit, to what it keeps
// of the text and the text's hash.
constexpr std::size_t kLongPartBytes = 100;
// A shortened part is at most 80 + 1 + 16 = 97 bytes, which is always less than the length that
// triggers shortening.
constexpr std::size_t kKeptPartBytes = 80;

std::uint64_t fnv1a64(std::string_view bytes) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 0x00000100000001B3ull;
    }
    return hash;
}

// The sanitised part's letters and digits, cut, then the hash of the text it came from. It holds
// no "_", so that the name still splits into its two parts where the seed part ends.
std::string shortened_part(std::string_view text, std::string_view sanitized) {
    std::string out;
    for (char c : sanitized) {
        if (out.size() == kKeptPartBytes) break;
        if (c != '_') out.push_back(c);
    }
    // The hash covers the original text, not the sanitised one, so long texts that share their
    // first 80 kept characters still get different names unless their hashes collide.
    out += fmt::format("-{:016x}", fnv1a64(text));
    return out;
}

}  // namespace

std::uint32_t session_identity(std::string_view seed, std::string_view identity) {
    std::uint32_t hash = kFnvBasis;
    hash_bytes(hash, seed);
    // The zero byte keeps the boundary between the strings in the hash: "ab" with "c" must not
    // equal "a" with "bc". The explicit length is needed, as a view built from the literal alone
    // would be empty.
    hash_bytes(hash, std::string_view("\0", 1));
    hash_bytes(hash, identity);
    return hash;
}

std::optional<IdentityMismatch> identity_mismatch(std::uint32_t armed, std::string_view seed,
                                                  std::string_view identity) {
    const std::uint32_t current = session_identity(seed, identity);
    if (current == armed) return std::nullopt;
    return IdentityMismatch{armed, current};
}

std::optional<SaveMarker> read_save_marker(const FlagPrimitives& flags, std::uint32_t base) {
    if (!flags.read(base)) return std::nullopt;
    const std::uint32_t identity = read_word(flags, base + kIdentityFlags);
    const std::uint32_t bank = flags.read(base + kBankSelect) ? 1 : 0;
    const std::uint32_t raw = read_word(flags, base + kBankFlags + 32 * bank);
    // The bias is removed in signed 64-bit arithmetic, so a stored value below it comes out
    // negative.
    return SaveMarker{identity, static_cast<std::int64_t>(raw) - kWatermarkBias};
}

bool write_save_marker(const FlagPrimitives& flags, std::uint32_t base, std::uint32_t identity,
                       std::int64_t watermark) {
    const std::uint32_t value = stored_value(watermark);
    // With a marker present only the watermark is updated; the identity argument is not compared
    // or written, so the stored one stays.
    if (flags.read(base)) {
        const std::uint32_t bank = flags.read(base + kBankSelect) ? 1 : 0;
        // An unchanged watermark costs no writes.
        if (read_word(flags, base + kBankFlags + 32 * bank) == value) return true;
        const std::uint32_t other = 1 - bank;
        // The select flips only once the spare bank holds the whole new value: a refusal half-way
        // leaves the old value current.
        if (!write_word(flags, base + kBankFlags + 32 * other, value)) return false;
        return flags.write(base + kBankSelect, other == 1);
    }
    // A new marker: the present flag is written last, so a marker cut short reads as absent. The
    // receipt-valid flag goes first: a receipt left by another marker must not count here.
    bool all = flags.write(base + kReceiptValid, false);
    if (!flags.write(base + kBankSelect, false)) all = false;
    if (!write_word(flags, base + kBankFlags, value)) all = false;
    if (!write_word(flags, base + kIdentityFlags, identity)) all = false;
    if (!all) return false;
    return flags.write(base, true);
}

SaveFileInfo save_file_parts(std::string_view seed, std::string_view player) {
    SaveFileInfo parts{text::sanitize(seed), text::sanitize(player)};
    // The 1 is the underscore between the parts. Names that fit are left as sanitised, however
    // long one part is.
    const std::size_t whole = kPrefix.size() + parts.seed.size() + 1 + parts.slot.size() + kSuffix.size();
    if (whole <= kMaxFileNameBytes) return parts;
    if (parts.seed.size() > kLongPartBytes) parts.seed = shortened_part(seed, parts.seed);
    if (parts.slot.size() > kLongPartBytes) parts.slot = shortened_part(player, parts.slot);
    return parts;
}

std::string save_file_name(std::string_view seed, std::string_view player) {
    const SaveFileInfo parts = save_file_parts(seed, player);
    std::string name(kPrefix);
    name += parts.seed;
    name += '_';
    name += parts.slot;
    name += kSuffix;
    return name;
}

std::optional<SaveFileInfo> parse_save_file_name(std::string_view name) {
    // 13 is the prefix's 8 bytes plus the suffix's 5, so the length computed below cannot wrap.
    if (name.size() < 13 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
    const std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    // The first underscore splits, so later ones belong to the slot: "ty_save_A_b_c.json" gives
    // seed "A" and slot "b_c".
    const std::size_t split = middle.find('_');
    if (split == std::string_view::npos) return std::nullopt;
    const std::string_view seed = middle.substr(0, split);
    const std::string_view slot = middle.substr(split + 1);
    if (seed.empty() || slot.empty()) return std::nullopt;
    return SaveFileInfo{std::string(seed), std::string(slot)};
}

// A hash cannot be turned back into its strings, so each file's parts are hashed in turn and the
// first match is returned.
std::optional<SaveFileInfo> find_save_for_identity(std::uint32_t identity,
                                                   std::span<const SaveFileInfo> files) {
    for (const auto& file : files) {
        if (session_identity(file.seed, file.slot) == identity) return file;
    }
    return std::nullopt;
}

bool slot_has_other_room(std::string_view room_seed, std::string_view identity,
                         std::span<const SaveFileInfo> files) {
    // Uses the file-name form of both strings, since the listed files carry sanitised and possibly
    // shortened parts.
    const SaveFileInfo own = save_file_parts(room_seed, identity);
    for (const auto& file : files) {
        if (file.slot == own.slot && file.seed != own.seed) return true;
    }
    return false;
}

std::string_view to_string(SaveIdentityError error) {
    switch (error) {
        case SaveIdentityError::WrongSaveAtConnect: return "WrongSaveAtConnect";
        case SaveIdentityError::RoomChangedMidSession: return "RoomChangedMidSession";
    }
    // Reached only by a value outside the enumerators handled above.
    return "SaveIdentityError";
}

// The file matters only for a wrong save at connect; without one the text cannot name the seed to
// go back to.
std::string mismatch_message(SaveIdentityError error, const std::optional<SaveFileInfo>& file) {
    if (error == SaveIdentityError::RoomChangedMidSession) {
        return "Tessary: the room changed while you were playing.              Nothing will send or arrive, so "
               "this save's checks are not sent to the new room.              RESTART the game.";
    }
    if (!file) {
        return "Tessary: this save belongs to a DIFFERENT seed.              Nothing will send or arrive. Quit to "
               "the main menu, then load this room's save or start a new character.";
    }
    return fmt::format(
        "Tessary: this save belongs to a DIFFERENT seed -- it was last played on seed {0} (save file "
        "ty_save_{0}_{1}.json).              Nothing will send or arrive. Connect to THAT room to continue it, or "
        "quit to the main menu, then load this room's save or start a new character.",
        file->seed, file->slot);
}

std::string_view new_room_message() {
    return "Tessary: this looks like a NEW room, but this slot name has history in another room.              If "
           "you did not reroll, check the server address. Play continues normally.";
}

}  // namespace ks_logic::save_identity
