#pragma once
// The down-state probe's texts.

#include <cstdint>
#include <string>

namespace ks_logic::downstate_probe {

inline constexpr std::uint32_t kPlayerSpEffect = 20018004;
inline constexpr std::uint32_t kSecondSpEffect = 20018002;
inline constexpr std::uint32_t kReadInterval = 60;
inline constexpr std::uint32_t kReads = 4;

// "WATCH read 1 (+1003ms)", or with `restore` "RESTORE WATCH read 1 (+1003ms)".
std::string watch_text(std::uint32_t read, bool restore, std::uint64_t ms);

}  // namespace ks_logic::downstate_probe
