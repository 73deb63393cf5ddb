#pragma once
// The builds of the host executable the simulated host can be: the version its resource carries,
// the language of that resource, and where the functions and static slots the client pins live.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace platform::host::sim {

enum class HostBuild : std::uint8_t { Ww2620, Ww2700, Ww2710, Jp2621, Jp2701, Jp2711 };

inline constexpr std::array<HostBuild, 6> kAllBuilds{HostBuild::Ww2620, HostBuild::Ww2700, HostBuild::Ww2710,
                                                    HostBuild::Jp2621, HostBuild::Jp2701, HostBuild::Jp2711};

inline constexpr std::uint16_t kLangEnglishUs = 0x0409;
inline constexpr std::uint16_t kLangJapanese = 0x0411;
inline constexpr std::uint16_t kCodePageUnicode = 0x04B0;

// Where one build keeps the code and the static variables the client reaches by address
// (offsets from the executable's base).
struct BuildAddresses {
    std::uint64_t lua_event_man_slot_a;
    std::uint64_t lua_event_man_slot_b;
    std::uint64_t add_item;
    std::uint64_t inventory_slot;
    std::uint64_t lua_warp;
    std::uint64_t msg_repository_slot;
    std::uint64_t search_string_table;
    std::uint64_t chr_asm_commit;
};

struct BuildInfo {
    std::array<std::uint16_t, 4> product_version;
    std::uint16_t language;
    BuildAddresses addresses;
};

const BuildInfo& build_info(HostBuild build);
std::string_view build_name(HostBuild build);  // "2.6.2.0" ...

// The first bytes of the host functions the client detours or calls.
std::span<const std::uint8_t> add_item_prologue();
std::span<const std::uint8_t> lua_warp_prologue();
std::span<const std::uint8_t> search_string_table_prologue();
std::span<const std::uint8_t> chr_asm_commit_prologue();

}  // namespace platform::host::sim
