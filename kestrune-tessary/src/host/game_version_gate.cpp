/*
 * Works out which build of the game is running from the version resource in its loaded executable,
 * and picks the matching row of pinned addresses. read_version_facts walks the PE headers and the
 * resource tree to the version block, then takes the product version, language and product name
 * from its nodes. kl::judge turns those facts into a detection, and game_version keeps the first
 * result for the life of the process. Offsets into the image are RVAs, so the bytes must be laid
 * out as a loaded module and not as the file on disk.
 */
#include "kestrune_tessary/host/game_version_gate.hpp"
#include "ks_base/utf8.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

namespace kestrune_tessary::game_version_gate {

namespace kl = ks_logic::game_version_gate;

namespace {

constexpr std::uint16_t kResourceTypeVersion = 16;
constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
constexpr std::size_t kFixedFileInfoSize = 52;
// The resource tree is three levels deep (type, name, language); a deeper or looping tree is
// not a version resource the gate can trust.
constexpr std::uint32_t kSubdirectoryBit = 0x80000000u;

// Bounds-checked little-endian reads over a span of bytes.
class Bytes {
public:
    explicit Bytes(std::span<const std::uint8_t> b) : b_(b) {}
    std::size_t size() const { return b_.size(); }
    // Written as a subtraction because `at + n` could wrap for a huge offset. With 10 bytes, at 8
    // and n 4 compares 4 with the 2 that remain and fails.
    bool has(std::size_t at, std::size_t n) const { return at <= b_.size() && n <= b_.size() - at; }
    std::optional<std::uint16_t> u16(std::size_t at) const {
        if (!has(at, 2)) return std::nullopt;
        return static_cast<std::uint16_t>(b_[at] | (b_[at + 1] << 8));
    }
    std::optional<std::uint32_t> u32(std::size_t at) const {
        if (!has(at, 4)) return std::nullopt;
        // Each byte is widened to unsigned before the shift; as a plain int, a byte of 0x80 or
        // more shifted by 24 would run into the sign bit.
        return static_cast<std::uint32_t>(b_[at]) | (static_cast<std::uint32_t>(b_[at + 1]) << 8) |
               (static_cast<std::uint32_t>(b_[at + 2]) << 16) | (static_cast<std::uint32_t>(b_[at + 3]) << 24);
    }
    // Makes no range check of its own: the caller must have passed the same range to has().
    Bytes sub(std::size_t at, std::size_t n) const { return Bytes(b_.subspan(at, n)); }

private:
    std::span<const std::uint8_t> b_;
};

// Rounds up to a multiple of four, as version nodes are padded: 5 becomes 8 and 8 stays 8.
std::size_t align4(std::size_t v) { return (v + 3) & ~std::size_t{3}; }

std::unexpected<GameVersionError> missing(std::string_view what) {
    return std::unexpected(GameVersionError{kl::Missing{what}});
}


// UTF-16 units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string to_utf8(const std::u16string& units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // Joins a high and a low surrogate: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. The extra increment then skips the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        ks_base::append_utf8(out, c);
    }
    return out;
}

bool equals_ascii_nocase(const std::u16string& a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only A to Z are folded; other units must match exactly.
        auto lower = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// One node of a version resource: header (length, value length, type), key, value, children.
struct Node {
    std::size_t start = 0;
    std::size_t end = 0;  // start + length, within the parent
    std::uint16_t value_length = 0;
    std::uint16_t type = 0;
    std::u16string key;
    // Aligned offset from the start of the version block. It can lie at or beyond `end` when there
    // is no value, so it must be checked against `end` before the value is used.
    std::size_t value_at = 0;
};

// Parses the header and key at `at`. Returns nothing when the header is cut off, the length is
// impossible, or the key has no terminator inside the node.
std::optional<Node> node_at(const Bytes& data, std::size_t at, std::size_t limit) {
    const auto length = data.u16(at);
    const auto value_length = data.u16(at + 2);
    const auto type = data.u16(at + 4);
    // The minimum of 6 is the header's own size, and it also keeps for_each_child moving: a child
    // of length 0 would otherwise be visited forever.
    if (!length || !value_length || !type || *length < 6 || at + *length > limit) return std::nullopt;
    Node n{at, at + *length, *value_length, *type, {}, 0};
    std::size_t p = at + 6;
    for (;;) {
        if (p + 2 > n.end) return std::nullopt;
        const auto c = data.u16(p);
        if (!c) return std::nullopt;
        p += 2;
        if (*c == 0) break;
        n.key.push_back(static_cast<char16_t>(*c));
    }
    n.value_at = align4(p);
    return n;
}

// The children of a node, from `first` to the node's end.
template <class F>
void for_each_child(const Bytes& data, const Node& parent, std::size_t first, F&& f) {
    std::size_t p = align4(first);
    while (p + 6 <= parent.end) {
        auto child = node_at(data, p, parent.end);
        // A malformed child ends the walk without an error, because its length can't be used to
        // find the next one. Children already visited still count.
        if (!child) return;
        f(*child);
        p = align4(child->end);
    }
}

// The value of a text node: UTF-16 units up to the first terminator or the node's end.
std::u16string text_value(const Bytes& data, const Node& n) {
    std::u16string out;
    for (std::size_t p = n.value_at; p + 2 <= n.end; p += 2) {
        const auto c = data.u16(p);
        if (!c || *c == 0) break;
        out.push_back(static_cast<char16_t>(*c));
    }
    return out;
}

// The RT_VERSION resource's bytes, found through the resource directory of the data directory.
std::expected<Bytes, GameVersionError> version_resource(const Bytes& image) {
    const auto unreadable = [] { return missing(kl::kMissingResource); };
    if (image.u16(0) != std::optional<std::uint16_t>(0x5A4D)) return unreadable();
    const auto nt = image.u32(0x3C);
    if (!nt || image.u32(*nt) != std::optional<std::uint32_t>(0x00004550)) return unreadable();
    // The optional header follows the 4-byte PE signature and the 20-byte file header.
    const std::size_t opt = std::size_t{*nt} + 24;
    const auto magic = image.u16(opt);
    std::size_t count_at = 0;
    std::size_t dirs_at = 0;
    // The 64-bit and 32-bit optional headers place the directory count and table 16 bytes apart,
    // so the magic selects the offsets.
    if (magic == std::optional<std::uint16_t>(0x20B)) {
        count_at = opt + 108;
        dirs_at = opt + 112;
    } else if (magic == std::optional<std::uint16_t>(0x10B)) {
        count_at = opt + 92;
        dirs_at = opt + 96;
    } else {
        return unreadable();
    }
    const auto count = image.u32(count_at);
    // The resource directory is entry 2 of the table, so at least three must exist; at 8 bytes
    // each it starts 16 bytes in.
    if (!count || *count < 3) return unreadable();
    const auto rva = image.u32(dirs_at + 16);
    const auto size = image.u32(dirs_at + 20);
    if (!rva || !size || *rva == 0 || *size == 0 || !image.has(*rva, *size)) return unreadable();
    const Bytes rsrc = image.sub(*rva, *size);

    // A directory: its entry count, and the entry at an index.
    struct Entry {
        std::uint32_t name;
        std::uint32_t offset;
    };
    // Reads the directory at an offset within the resource section. Named and numbered entries
    // follow its 16-byte header as one run, so 2 named and 1 numbered need 24 bytes.
    auto entries = [&](std::size_t dir) -> std::optional<std::vector<Entry>> {
        const auto named = rsrc.u16(dir + 12);
        const auto ids = rsrc.u16(dir + 14);
        if (!named || !ids) return std::nullopt;
        const std::size_t n = std::size_t{*named} + *ids;
        if (!rsrc.has(dir + 16, n * 8)) return std::nullopt;
        std::vector<Entry> out;
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The range check above covers all n entries, so these reads can't come back empty.
            out.push_back(Entry{*rsrc.u32(dir + 16 + 8 * i), *rsrc.u32(dir + 16 + 8 * i + 4)});
        }
        return out;
    };

    const auto types = entries(0);
    if (!types) return unreadable();
    const Entry* version = nullptr;
    for (const Entry& e : *types) {
        // A set high bit marks a name stored as a string, so only numeric type ids are compared.
        if ((e.name & kSubdirectoryBit) == 0 && e.name == kResourceTypeVersion) {
            version = &e;
            break;
        }
    }
    // A well-formed tree without a version entry gives kMissingVersion, while a broken structure
    // gives kMissingResource; the later levels keep the same split.
    if (version == nullptr) return missing(kl::kMissingVersion);
    if ((version->offset & kSubdirectoryBit) == 0) return unreadable();
    const auto names = entries(version->offset & ~kSubdirectoryBit);
    if (!names) return unreadable();
    if (names->empty()) return missing(kl::kMissingVersion);
    // The first name, and below it the first language, is taken without looking at the others.
    if (((*names)[0].offset & kSubdirectoryBit) == 0) return unreadable();
    const auto languages = entries((*names)[0].offset & ~kSubdirectoryBit);
    if (!languages) return unreadable();
    if (languages->empty()) return missing(kl::kMissingVersion);
    const std::uint32_t data_entry = (*languages)[0].offset;
    if ((data_entry & kSubdirectoryBit) != 0) return unreadable();
    const auto data_rva = rsrc.u32(data_entry);
    const auto data_size = rsrc.u32(std::size_t{data_entry} + 4);
    if (!data_rva || !data_size || !image.has(*data_rva, *data_size)) return unreadable();
    // The data entry holds an RVA, which counts from the image base, unlike the directory offsets,
    // which count from the resource section. That is why this slices `image` and not `rsrc`.
    return image.sub(*data_rva, *data_size);
}

}  // namespace

std::expected<VersionFacts, GameVersionError> read_version_facts(std::span<const std::uint8_t> image_bytes) {
    const Bytes image(image_bytes);
    auto found = version_resource(image);
    if (!found) return std::unexpected(found.error());
    const Bytes& data = *found;

    const auto root = node_at(data, 0, data.size());
    if (!root || !equals_ascii_nocase(root->key, u"VS_VERSION_INFO")) return missing(kl::kMissingVersion);
    VersionFacts facts;
    const auto signature = data.u32(root->value_at);
    // Guards the two unconditional reads below: with at least 52 bytes inside the node, offsets 16
    // and 20 are present.
    if (root->value_length < kFixedFileInfoSize || root->value_at + root->value_length > root->end ||
        signature != std::optional<std::uint32_t>(kFixedFileInfoSignature)) {
        return missing(kl::kMissingVersion);
    }
    const std::uint32_t ms = *data.u32(root->value_at + 16);
    const std::uint32_t ls = *data.u32(root->value_at + 20);
    facts.product_version = fmt::format("{}.{}.{}.{}", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);

    std::optional<Node> string_info;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> translation;
    // The root's children start after the fixed info. The first StringFileInfo is remembered, not
    // read at once, because choosing its table needs the translation, which may come later.
    for_each_child(data, *root, root->value_at + root->value_length, [&](const Node& child) {
        if (!string_info && equals_ascii_nocase(child.key, u"StringFileInfo")) string_info = child;
        if (!translation && equals_ascii_nocase(child.key, u"VarFileInfo")) {
            for_each_child(data, child, child.value_at, [&](const Node& var) {
                if (translation || !equals_ascii_nocase(var.key, u"Translation")) return;
                // Only the first language and code page pair is used; further pairs in the value
                // are ignored.
                if (var.value_length >= 4 && var.value_at + 4 <= var.end) {
                    translation = std::pair{*data.u16(var.value_at), *data.u16(var.value_at + 2)};
                }
            });
        }
    });
    if (!translation) return missing(kl::kMissingLanguage);
    facts.language = translation->first;
    facts.code_page = translation->second;

    // String tables are keyed by language and code page as eight hex digits: 0x0409 and 0x04B0
    // give "040904b0". The comparison ignores case, as the digits may be stored in capitals.
    const std::string table_key = fmt::format("{:04x}{:04x}", facts.language, facts.code_page);
    const std::u16string wanted_table(table_key.begin(), table_key.end());
    std::optional<std::u16string> product;
    if (string_info) {
        for_each_child(data, *string_info, string_info->value_at, [&](const Node& table) {
            if (product || !equals_ascii_nocase(table.key, wanted_table)) return;
            for_each_child(data, table, table.value_at, [&](const Node& s) {
                // An entry with no value is passed over, so a later ProductName can still supply
                // the text.
                if (product || !equals_ascii_nocase(s.key, u"ProductName") || s.value_length == 0) return;
                product = text_value(data, s);
            });
        });
    }
    if (!product || product->empty()) return missing(kl::kMissingProductName);
    facts.product_name = to_utf8(*product);
    return facts;
}

Detection detect_in_image(std::span<const std::uint8_t> image) {
    auto facts = read_version_facts(image);
    if (!facts) return std::unexpected(facts.error());
    return kl::judge(facts->product_name, facts->language, facts->product_version);
}

Detection detect_in_module(const std::optional<platform::host::ModuleImage>& module) {
    if (!module || module->base == 0) return missing(kl::kMissingModule);
    return detect_in_image({reinterpret_cast<const std::uint8_t*>(module->base), module->size});
}

// Detection runs on the first call and the result, including an error, is kept, so the returned
// reference stays valid and later calls don't read the image again.
const Detection& game_version() {
    static const Detection detection = detect_in_module(platform::host::current().main_module());
    return detection;
}

std::string detect_game_version() { return kl::measured_exe_text(game_version()); }

// Row 0 is kept for a failed detection, so a detected value of 2 maps to row 3.
std::size_t rva_row_index(const Detection& detection) {
    return detection ? static_cast<std::size_t>(*detection) + 1 : 0;
}

const PinnedRvaRow& pinned_rva_row(std::size_t index) {
    static constexpr PinnedRvaRow kA{0x3D67E48, 0x3D5AFE0, 0x5605B0, 0x3D67A50, 0x599C10, 0x3D7D4F8, 0x266D3C0, 0x245C00};
    static constexpr PinnedRvaRow kB{0x3D6BEB8, 0x3D5F040, 0x561400, 0x3D6BAC0, 0x59AA60, 0x3D81568, 0x266FBD0, 0x245C00};
    static constexpr PinnedRvaRow kC{0x3D6BEB8, 0x3D5F040, 0x561400, 0x3D6BAC0, 0x59AA60, 0x3D81568, 0x266FC40, 0x245C00};
    static constexpr std::array<const PinnedRvaRow*, 7> kRows{&kA, &kA, &kB, &kC, &kA, &kB, &kC};
    // An index past the table falls back to row 0, which holds the same addresses as rows 1 and 4.
    return *kRows[index < kRows.size() ? index : 0];
}

// Returns the row itself, not an index; a failed detection gives row 0.
const PinnedRvaRow& own_rva_table_index() { return pinned_rva_row(rva_row_index(game_version())); }

}  // namespace kestrune_tessary::game_version_gate
