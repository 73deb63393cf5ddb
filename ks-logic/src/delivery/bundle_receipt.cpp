/*
 * Keeps a delivery receipt in flags: which index it belongs to and how many steps of that index
 * are done. begin_bundle_receipt sets one up with a count of zero, bump_bundle_receipt moves it on
 * by one, and both use read_bundle_receipt to check the state before and after they write. The
 * flag at base must already read true, or there is no receipt to read or begin.
 */
#include "ks_logic/delivery/bundle_receipt.hpp"

#include <bit>

namespace ks_logic::reconcile {

namespace {

constexpr std::uint32_t kValid = 98;
constexpr std::uint32_t kIndexFlags = 99;
constexpr std::uint32_t kIndexBits = 17;
constexpr std::uint32_t kCountFlags = 116;
constexpr std::uint32_t kCountBits = 4;

}  // namespace

std::uint8_t gray_encode(std::uint8_t count) { return static_cast<std::uint8_t>(count ^ (count >> 1)); }

std::uint8_t gray_decode(std::uint8_t code) {
    // Undoes the encoding for codes of up to four bits: 6 encodes to 5, and 5 ^ 2 ^ 1 ^ 0 is 6
    // again.
    return static_cast<std::uint8_t>(code ^ (code >> 1) ^ (code >> 2) ^ (code >> 3));
}

std::optional<std::uint8_t> read_bundle_receipt(const save_identity::FlagPrimitives& flags, std::uint32_t base,
                                                std::uint64_t index) {
    if (index > kMaxReceiptIndex) return std::nullopt;
    if (!flags.read(base) || !flags.read(base + kValid)) return std::nullopt;
    std::uint64_t stored = 0;
    for (std::uint32_t k = 0; k < kIndexBits; ++k) {
        if (flags.read(base + kIndexFlags + k)) stored |= std::uint64_t{1} << k;
    }
    // The index is stored plus one, so index bits that are all clear match no index.
    if (stored != index + 1) return std::nullopt;
    std::uint8_t code = 0;
    for (std::uint32_t k = 0; k < kCountBits; ++k) {
        if (flags.read(base + kCountFlags + k)) code = static_cast<std::uint8_t>(code | (1u << k));
    }
    return gray_decode(code);
}

bool begin_bundle_receipt(const save_identity::FlagPrimitives& flags, std::uint32_t base, std::uint64_t index) {
    if (index > kMaxReceiptIndex) return false;
    if (!flags.read(base)) return false;
    // Tests presence, not the count, so a receipt already begun for this index keeps its progress.
    if (read_bundle_receipt(flags, base, index)) return true;
    // Invalid first: every later write happens to a receipt that reads as absent.
    if (!flags.write(base + kValid, false)) return false;
    const std::uint64_t stored = index + 1;
    for (std::uint32_t k = 0; k < kIndexBits; ++k) {
        if (!flags.write(base + kIndexFlags + k, ((stored >> k) & 1u) != 0)) return false;
    }
    for (std::uint32_t k = 0; k < kCountBits; ++k) {
        if (!flags.write(base + kCountFlags + k, false)) return false;
    }
    if (!flags.write(base + kValid, true)) return false;
    return read_bundle_receipt(flags, base, index) == std::optional<std::uint8_t>{0};
}

bool bump_bundle_receipt(const save_identity::FlagPrimitives& flags, std::uint32_t base, std::uint64_t index,
                         std::uint8_t expected) {
    if (expected >= kMaxReceiptCount) return false;
    if (read_bundle_receipt(flags, base, index) != std::optional<std::uint8_t>{expected}) return false;
    const auto next = static_cast<std::uint8_t>(expected + 1);
    const auto changed = static_cast<std::uint8_t>(gray_encode(expected) ^ gray_encode(next));
    // Neighbouring Gray codes differ in one bit, so a step is a single flag write and no
    // half-written count can be read. From 1 to 2 the code goes from 0001 to 0011, which makes k
    // 1.
    const auto k = static_cast<std::uint32_t>(std::countr_zero(changed));
    if (!flags.write(base + kCountFlags + k, ((gray_encode(next) >> k) & 1u) != 0)) return false;
    return read_bundle_receipt(flags, base, index) == std::optional<std::uint8_t>{next};
}

}  // namespace ks_logic::reconcile
