#pragma once
// The armour-bundle receipt: which bundle's delivery is in progress in this save and how many of
// its members were handed out, kept in event flags beside the save marker so that it travels
// with the save (a reloaded older save carries the older receipt). A sold-back piece is gone
// from the inventory; only the receipt still says it was delivered.
//
// Layout from the band's base B: B+98 receipt valid; B+99 .. B+115 the bundle's receive index
// plus one (17 bits, so all-clear never names a bundle); B+116 .. B+119 the member count as a
// 4-bit Gray code, so each count step changes exactly one flag and the receipt reads as the old
// or the new count at every moment of an update.

#include <cstdint>
#include <optional>

#include "ks_logic/delivery/save_identity.hpp"

namespace ks_logic::reconcile {

// index + 1 must fit 17 bits.
inline constexpr std::uint64_t kMaxReceiptIndex = 131070;
// Four bits of count.
inline constexpr std::uint8_t kMaxReceiptCount = 15;

std::uint8_t gray_encode(std::uint8_t count);
std::uint8_t gray_decode(std::uint8_t code);

// The members recorded for the bundle at `index`; nothing without a marker, without a complete
// receipt, or when the receipt belongs to another bundle.
std::optional<std::uint8_t> read_bundle_receipt(const save_identity::FlagPrimitives& flags, std::uint32_t base,
                                                std::uint64_t index);

// Makes sure a receipt for `index` exists (an existing one is resumed, not reset). True when it
// reads back with a count.
bool begin_bundle_receipt(const save_identity::FlagPrimitives& flags, std::uint32_t base, std::uint64_t index);

// Moves the count from `expected` to `expected + 1` by one flag write; true only when it reads
// back as exactly that.
bool bump_bundle_receipt(const save_identity::FlagPrimitives& flags, std::uint32_t base, std::uint64_t index,
                         std::uint8_t expected);

}  // namespace ks_logic::reconcile
