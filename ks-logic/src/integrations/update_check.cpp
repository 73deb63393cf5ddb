/*
 * Writes the text of an HTTP GET request, cuts a JSON manifest out of a raw HTTP response, and
 * turns a version and contract comparison into one line for the player. The functions share no
 * state and do no network I/O. Response bytes go through document_from_response, its text through
 * parse_manifest, and the resulting manifest through describe_update, which relies on
 * compare_versions for the verdict. An empty optional at any step means there is nothing to
 * report.
 */
#include "ks_logic/integrations/update_check.hpp"

#include "ks_logic/core/contract.hpp"
#include "ks_semver/semver.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>

namespace ks_logic::update_check {

static_assert(kBuildContract == contract::kOwnContractId, "one contract id for the handshake and the update check");

namespace {

// The first `count` characters (not bytes) of a UTF-8 text, their ASCII letters lower-cased.
std::string lowered_prefix(std::string_view text, std::size_t count) {
    std::string out;
    std::size_t characters = 0;
    for (const char c : text) {
        const bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
        // The test fires on the lead byte of character count + 1, not after the last wanted byte,
        // so the continuation bytes of the last kept character are still copied. With a count of
        // 8, the ninth lead byte ends the loop; a shorter text comes back whole.
        if (!continuation && characters++ == count) {
            break;
        }
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

}  // namespace

// Both arguments go in exactly as given, with no escaping. "Connection: close" asks the server to
// end the connection after its answer, so the end of the stream can mark the end of the response.
std::string request_text(std::string_view path, std::string_view host) {
    return fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: ks-tessary-update-check\r\nAccept: application/json\r\n"
        "Connection: close\r\n\r\n",
        path, host);
}

// Each bad stretch becomes one U+FFFD. For the bytes E2 82 41, E2 announces three bytes, 82 fits
// and 41 does not, so E2 82 turns into one replacement and 41 is then read afresh as "A". A
// replacement takes three bytes, so the output can outgrow the reserved size.
std::string decode_utf8_lossy(std::string_view bytes) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    while (i < bytes.size()) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // The sequence length and the range its second byte must fall in (no overlong forms, no
        // surrogates, nothing above U+10FFFF).
        std::size_t length = 0;
        // This is the plain continuation range; only the leads E0, ED, F0 and F4 narrow it, and
        // only for the second byte. F4 90, for instance, would start at U+110000, hence the upper
        // limit of 8F after F4.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        // Length stays 0 for a stray continuation byte and for C0, C1 and F5 to FF, none of which
        // can begin a sequence. Each is replaced on its own.
        if (length == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t taken = 1;
        // The bounds test also ends a sequence cut off by the end of the input, which then takes
        // the replacement branch below.
        while (taken < length && i + taken < bytes.size()) {
            const unsigned char next = byte(i + taken);
            const bool fits = taken == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
            if (!fits) {
                break;
            }
            ++taken;
        }
        if (taken == length) {
            out.append(bytes.substr(i, length));
        } else {
            out += kReplacement;  // the longest valid start of a sequence is replaced as one
        }
        // The byte that did not fit is not counted in taken, so the next round reads it as a
        // possible lead. Since taken is at least 1, the loop always advances.
        i += taken;
    }
    return out;
}

std::optional<std::string> document_from_response(std::string_view response) {
    // The limit applies to the raw bytes, before decoding, because decoding may triple the size.
    if (response.size() > kMaxResponseBytes) {
        return std::nullopt;
    }
    const std::string text = decode_utf8_lossy(response);
    const auto separator = text.find("\r\n\r\n");
    if (separator == std::string::npos) {
        return std::nullopt;
    }
    const std::string_view head = std::string_view(text).substr(0, separator);
    // If the head is a lone status line, find returns npos and substr keeps the whole head.
    std::string_view status = head.substr(0, head.find('\n'));
    if (status.ends_with('\r')) {
        status.remove_suffix(1);
    }
    if (status.find(" 200") == std::string_view::npos) {
        return std::nullopt;
    }
    // Surrounding white space never holds a brace, so the body needs no trimming first.
    const std::string_view body = std::string_view(text).substr(separator + 4);
    const auto first = body.find('{');
    const auto last = body.rfind('}');
    if (first == std::string_view::npos || last == std::string_view::npos) {
        return std::nullopt;
    }
    // With the braces in the wrong order, as in "} {", the result is an empty string and not
    // nullopt; parse_manifest then rejects it, as empty text is not JSON.
    if (last < first) {
        return std::string();
    }
    // Cutting from the first to the last brace drops whatever surrounds the object, such as the
    // size lines of a body sent as a single chunk.
    return std::string(body.substr(first, last - first + 1));
}

// Malformed JSON is reported through the error code rather than a thrown exception. Other keys in
// the object are ignored.
std::optional<UpdateManifest> parse_manifest(std::string_view text) {
    boost::json::error_code ec;
    const boost::json::value document = boost::json::parse(text, ec);
    if (ec || !document.is_object()) {
        return std::nullopt;
    }
    const auto& object = document.get_object();
    UpdateManifest manifest;
    // All three keys must be present as strings. One failure discards the whole manifest, so a
    // caller never sees a half-filled one.
    for (const auto& [key, into] : {std::pair<std::string_view, std::string*>{"version", &manifest.version},
                                    {"contract", &manifest.contract},
                                    {"url", &manifest.url}}) {
        const auto* value = object.if_contains(key);
        if (value == nullptr || !value->is_string()) {
            return std::nullopt;
        }
        *into = std::string(value->get_string());
    }
    if (!ks_semver::parse(manifest.version)) {
        return std::nullopt;
    }
    const bool ascii = std::all_of(manifest.contract.begin(), manifest.contract.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Eight is the prefix length compare_versions looks at. Because the contract must be ASCII,
    // its size in bytes equals its number of characters.
    if (manifest.contract.size() < 8 || !ascii) {
        return std::nullopt;
    }
    return manifest;
}

UpdateVerdict compare_versions(std::string_view build_version, std::string_view build_contract,
                               const UpdateManifest& manifest) {
    const auto ours = ks_semver::parse(build_version);
    const auto published = ks_semver::parse(manifest.version);
    if (!ours || !published) {
        return UpdateVerdict::NotNewer;
    }
    // Only a strictly greater version counts, so an equal or older one is NotNewer, just like a
    // version that cannot be parsed.
    if (ks_semver::compare(*published, *ours) != std::strong_ordering::greater) {
        return UpdateVerdict::NotNewer;
    }
    // Only the first eight characters count, without regard to ASCII case: "ABCDEF12" matches
    // "abcdef1299".
    return lowered_prefix(manifest.contract, 8) == lowered_prefix(build_contract, 8) ? UpdateVerdict::NewerSameContract
                                                                                      : UpdateVerdict::NewerNewContract;
}

std::optional<std::string> describe_update(std::string_view build_version, std::string_view build_contract,
                                           const UpdateManifest& manifest) {
    switch (compare_versions(build_version, build_contract, manifest)) {
    case UpdateVerdict::NotNewer:
        return std::nullopt;
    case UpdateVerdict::NewerSameContract:
        return fmt::format("Tessary: v{} is out (you have v{}). Same contract -- safe to update even mid-seed. {}",
                           manifest.version, build_version, manifest.url);
    case UpdateVerdict::NewerNewContract:
        return fmt::format(
            "Tessary: v{} is out with a NEW CONTRACT (you have v{}). Finish this seed on your current client + "
            "tyworld pair; new seeds need both halves updated. {}",
            manifest.version, build_version, manifest.url);
    }
    // Every enumerator handled above returns, so only a value outside them could get here.
    return std::nullopt;
}

}  // namespace ks_logic::update_check
