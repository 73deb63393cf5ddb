#pragma once
// Builders of the mapped form of a 64-bit portable-executable image with a version resource:
// the headers, the resource directory (type, name and language levels) and the version resource
// itself (fixed file information, string tables and translation list), laid out as the loader
// maps them, so every offset inside is a relative virtual address.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::host::sim {

struct VersionString {
    std::u16string key;
    std::u16string value;
};

// One string table of the version resource; its key is the language and code page as eight
// hexadecimal digits ("040904b0").
struct VersionStringTable {
    std::u16string key;
    std::vector<VersionString> strings;
};

struct VersionInfoSpec {
    // The product version (four parts); nothing leaves the fixed file information out.
    std::optional<std::array<std::uint16_t, 4>> product_version;
    // Translations as (language, code page) pairs.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> translations;
    std::vector<VersionStringTable> string_tables;
};

// The usual version resource of an executable: one translation and one string table with the
// product name (and a few other strings around it).
VersionInfoSpec version_info(std::array<std::uint16_t, 4> product_version, std::uint16_t language,
                             std::u16string product_name, std::uint16_t code_page = 0x04B0);

// The bytes of a version resource.
std::vector<std::uint8_t> version_resource_bytes(const VersionInfoSpec& spec);

struct ImageSpec {
    std::uint32_t image_size = 0x3000;
    std::uint32_t resource_rva = 0x1000;
    // Whether the data directory names a resource directory at all.
    bool resource_directory = true;
    // The version resource's bytes; nothing gives a resource directory without a version resource.
    std::optional<std::vector<std::uint8_t>> version_resource;
};

// Writes the headers and the resource section into `image`, which must be zeroed and at least
// `spec.image_size` bytes long. Returns the number of bytes the resource section takes.
std::size_t write_image(std::span<std::uint8_t> image, const ImageSpec& spec);

// A whole mapped image of `spec.image_size` bytes.
std::vector<std::uint8_t> build_image(const ImageSpec& spec);

// Offsets inside the headers that tests corrupt on purpose.
inline constexpr std::uint32_t kNtHeadersOffset = 0x80;
inline constexpr std::uint32_t kOptionalHeaderOffset = kNtHeadersOffset + 24;
inline constexpr std::uint32_t kResourceDirectoryEntryOffset = kOptionalHeaderOffset + 112 + 2 * 8;

}  // namespace platform::host::sim
