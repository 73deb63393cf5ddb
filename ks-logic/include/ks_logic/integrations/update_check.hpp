#pragma once
// What the update check decides from the text it fetched: the document inside the HTTP response,
// the published manifest, whether the published build is newer than this one and keeps its
// slot-data contract, and the notice that says so. Nothing here fetches, runs or opens anything.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ks_logic::update_check {

// This build's contract; its version is the release number (ks_logic/core/release.hpp).
inline constexpr std::string_view kBuildContract = "189fbb37";

inline constexpr std::string_view kDocumentPath = "/ks/latest.json";
// A larger response is refused whatever it holds.
inline constexpr std::size_t kMaxResponseBytes = 65536;
inline constexpr std::size_t kReadPieceBytes = 4096;

// The published document.
struct UpdateManifest {
    std::string version;   // a valid version text, kept as written
    std::string contract;  // at least 8 bytes, ASCII only
    std::string url;       // where to get the build: shown, never opened

    bool operator==(const UpdateManifest&) const = default;
};

enum class UpdateVerdict : std::uint8_t { NotNewer, NewerSameContract, NewerNewContract };

// The request bytes, sent as one piece.
std::string request_text(std::string_view path, std::string_view host);

// The document of a raw HTTP response: the text from the body's first "{" through its last "}"
// (empty when the last "}" stands before the first "{"). Nothing for a response over the size
// limit, without a head/body separator, without " 200" in its status line, or without braces.
// Chunked bodies and truncated streams still read, since only the braces count.
std::optional<std::string> document_from_response(std::string_view response);

std::optional<UpdateManifest> parse_manifest(std::string_view text);
UpdateVerdict compare_versions(std::string_view build_version, std::string_view build_contract,
                               const UpdateManifest& manifest);
// The notice for a newer build; nothing when the published build is not newer.
std::optional<std::string> describe_update(std::string_view build_version, std::string_view build_contract,
                                           const UpdateManifest& manifest);

// Decodes UTF-8, each invalid sequence becoming U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace ks_logic::update_check
