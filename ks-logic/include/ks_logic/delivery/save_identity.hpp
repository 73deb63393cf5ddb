#pragma once
// Which room and slot a game save belongs to. The save carries a marker in a band of host event
// flags (so the game stores it inside the save itself): the session identity it was armed for
// and the ledger watermark it has been given up to. The host-facing side compares the marker with
// the connection and refuses a save of another room; this module holds the pure parts: the
// identity hash, the marker's layout, the save-state file names and the player-facing texts.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ks_logic::save_identity {

// The first flag of the client's band (75000 .. 75119): the marker, then the bundle receipt.
inline constexpr std::uint32_t kBandBase = 75000;

// Watermarks are stored shifted so that the start items' indices (from -1000000) fit unsigned.
inline constexpr std::int64_t kWatermarkBias = 1000000;

// The two event-flag primitives every band operation works through. `write` answers false when
// the host refused the write; an accepted write may still not land (a block that is not
// loaded), which only reading back tells.
struct FlagPrimitives {
    std::function<bool(std::uint32_t flag)> read;
    std::function<bool(std::uint32_t flag, bool value)> write;
};

// FNV-1a (32-bit) over the seed's bytes, one 0x00 byte, then the identity text's bytes, both as
// they stand.
std::uint32_t session_identity(std::string_view seed, std::string_view identity);

struct IdentityMismatch {
    std::uint32_t armed = 0;
    std::uint32_t current = 0;

    bool operator==(const IdentityMismatch&) const = default;
};

// Nothing when (seed, identity) hashes to `armed`.
std::optional<IdentityMismatch> identity_mismatch(std::uint32_t armed, std::string_view seed,
                                                  std::string_view identity);

struct SaveMarker {
    std::uint32_t identity = 0;
    std::int64_t watermark = 0;

    bool operator==(const SaveMarker&) const = default;
};

// Nothing while the marker-present flag is clear.
std::optional<SaveMarker> read_save_marker(const FlagPrimitives& flags, std::uint32_t base);

// Creates the marker (identity and watermark) or moves an existing one's watermark through its
// spare bank. False when a write was refused; what was current before stays current then.
bool write_save_marker(const FlagPrimitives& flags, std::uint32_t base, std::uint32_t identity,
                       std::int64_t watermark);

// A save-state file named "ty_save_{seed}_{slot}.json", by the two sanitised parts of its name.
struct SaveFileInfo {
    std::string seed;
    std::string slot;

    bool operator==(const SaveFileInfo&) const = default;
};

// The longest file name the file systems the game runs on take, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The two parts of the save-state file name of `seed` and `player` (both server texts, which may be
// of any length), as the name carries them. Each is the text sanitised (everything but ASCII
// letters and digits becomes "_"), as long as the whole name fits in `kMaxFileNameBytes`; when it
// would not, a part longer than 100 bytes becomes its first 80 letters and digits, "-" and the
// 16 hexadecimal digits of the 64-bit FNV-1a hash of the text as it stands, which the same text
// gives every session and another text does not.
SaveFileInfo save_file_parts(std::string_view seed, std::string_view player);

// "ty_save_{seed}_{player}.json" with the parts of `save_file_parts`.
std::string save_file_name(std::string_view seed, std::string_view player);

std::optional<SaveFileInfo> parse_save_file_name(std::string_view name);

// The first file (in the order given) whose parts hash to `identity`.
std::optional<SaveFileInfo> find_save_for_identity(std::uint32_t identity,
                                                   std::span<const SaveFileInfo> files);

// Whether a file of this slot name exists for a room other than `room_seed` (compared as the file
// names carry them).
bool slot_has_other_room(std::string_view room_seed, std::string_view identity,
                         std::span<const SaveFileInfo> files);

enum class SaveIdentityError : std::uint8_t {
    WrongSaveAtConnect = 0,
    RoomChangedMidSession = 1,
};

std::string_view to_string(SaveIdentityError error);

// The banner shown for as long as a refusal lasts.
std::string mismatch_message(SaveIdentityError error, const std::optional<SaveFileInfo>& file);

std::string_view new_room_message();

}  // namespace ks_logic::save_identity

template <>
struct fmt::formatter<ks_logic::save_identity::SaveIdentityError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(ks_logic::save_identity::SaveIdentityError error, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(ks_logic::save_identity::to_string(error), ctx);
    }
};
