/*
 * Writes a small 64-bit Windows image into a buffer, arranged as it would be when mapped: headers,
 * a section table, and a resource tree that can carry version information. version_info fills a
 * spec from plain values, version_resource_bytes turns a spec into the nested binary form, and
 * write_image sets those bytes between an icon and a manifest. Lengths and data addresses are
 * known only after the content is laid out, so both serialisers reserve room first and patch it
 * later.
 */
#include "platform/host/sim/pe_image.hpp"

#include <cstring>
#include <stdexcept>

namespace platform::host::sim {

namespace {

// A growing byte buffer. Numbers are copied in the host's byte order, which must be little-endian
// to match the image format, and align4 counts from the start of the buffer.
class Writer {
public:
    std::vector<std::uint8_t> out;

    void u16(std::uint16_t v) { raw(&v, 2); }
    void u32(std::uint32_t v) { raw(&v, 4); }
    void raw(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    }
    void wide(const std::u16string& s) {
        for (char16_t c : s) u16(static_cast<std::uint16_t>(c));
        u16(0);
    }
    void align4() {
        while (out.size() % 4 != 0) out.push_back(0);
    }
    void patch16(std::size_t at, std::uint16_t v) { std::memcpy(out.data() + at, &v, 2); }
};

// One node of the version resource's tree: a header, a key, a value and children.
struct Node {
    std::u16string key;
    std::uint16_t type = 0;           // 1 = text value, 0 = binary value
    std::uint16_t value_length = 0;   // in characters for text, in bytes for binary
    std::vector<std::uint8_t> value;
    std::vector<Node> children;
};

// Writes a node and its children depth first. The length field starts as 0 and is patched once the
// children are out, because it covers them too. A "Translation" node with one pair has 6 header
// bytes and 24 key bytes, is padded to 32, and ends at 36 with its value.
void emit(Writer& w, const Node& n) {
    // Padding comes before start is taken, so it counts towards the parent's length and not this
    // node's.
    w.align4();
    const std::size_t start = w.out.size();
    w.u16(0);
    w.u16(n.value_length);
    w.u16(n.type);
    w.wide(n.key);
    w.align4();
    w.raw(n.value.data(), n.value.size());
    for (const Node& c : n.children) emit(w, c);
    w.patch16(start, static_cast<std::uint16_t>(w.out.size() - start));
}

std::vector<std::uint8_t> wide_bytes(const std::u16string& s) {
    Writer w;
    w.wide(s);
    return w.out;
}

void put16(std::span<std::uint8_t> img, std::size_t at, std::uint16_t v) { std::memcpy(img.data() + at, &v, 2); }
void put32(std::span<std::uint8_t> img, std::size_t at, std::uint32_t v) { std::memcpy(img.data() + at, &v, 4); }
void put64(std::span<std::uint8_t> img, std::size_t at, std::uint64_t v) { std::memcpy(img.data() + at, &v, 8); }

}  // namespace

VersionInfoSpec version_info(std::array<std::uint16_t, 4> product_version, std::uint16_t language,
                             std::u16string product_name, std::uint16_t code_page) {
    static constexpr char16_t kHex[] = u"0123456789abcdef";
    std::u16string key;
    const std::uint32_t both = (std::uint32_t{language} << 16) | code_page;
    // Builds the eight-digit key from the highest digit down: language 0x0409 with code page
    // 0x04B0 gives "040904b0". Readers form the same key from the translation pair to find the
    // string table, so the two must agree.
    for (int shift = 28; shift >= 0; shift -= 4) key.push_back(kHex[(both >> shift) & 0xF]);
    VersionInfoSpec spec;
    spec.product_version = product_version;
    spec.translations = {{language, code_page}};
    spec.string_tables = {{key,
                           {{u"CompanyName", u"Hollowmere Works"},
                            {u"FileDescription", u"Kestrune"},
                            {u"ProductName", std::move(product_name)},
                            {u"ProductVersion", u"release"}}}};
    return spec;
}

std::vector<std::uint8_t> version_resource_bytes(const VersionInfoSpec& spec) {
    Node root{u"VS_VERSION_INFO", 0, 0, {}, {}};
    // Without a product version the root has no value and its length stays 0.
    if (spec.product_version) {
        const auto& v = *spec.product_version;
        Writer f;
        f.u32(0xFEEF04BD);  // signature
        f.u32(0x00010000);  // structure version
        f.u32((std::uint32_t{v[0]} << 16) | v[1]);  // file version, same as the product's
        f.u32((std::uint32_t{v[2]} << 16) | v[3]);
        f.u32((std::uint32_t{v[0]} << 16) | v[1]);  // product version
        f.u32((std::uint32_t{v[2]} << 16) | v[3]);
        for (int i = 0; i < 7; ++i) f.u32(i == 3 ? 0x40004 : (i == 4 ? 1 : 0));  // mask, flags, OS, type...
        root.value = f.out;
        // A binary value, so this counts bytes: 13 words of 4 make 52.
        root.value_length = static_cast<std::uint16_t>(f.out.size());
    }
    if (!spec.string_tables.empty()) {
        Node sfi{u"StringFileInfo", 1, 0, {}, {}};
        for (const auto& table : spec.string_tables) {
            Node t{table.key, 1, 0, {}, {}};
            for (const auto& s : table.strings) {
                // Text length counts characters with the terminator, so "release" is 8 although
                // its value takes 16 bytes.
                t.children.push_back(Node{s.key, 1, static_cast<std::uint16_t>(s.value.size() + 1),
                                          wide_bytes(s.value), {}});
            }
            sfi.children.push_back(std::move(t));
        }
        root.children.push_back(std::move(sfi));
    }
    // Written even when there are no translations; the value is then empty.
    Node vfi{u"VarFileInfo", 1, 0, {}, {}};
    Writer tr;
    for (auto [lang, cp] : spec.translations) {
        tr.u16(lang);
        tr.u16(cp);
    }
    vfi.children.push_back(Node{u"Translation", 0, static_cast<std::uint16_t>(tr.out.size()), tr.out, {}});
    root.children.push_back(std::move(vfi));

    Writer w;
    emit(w, root);
    return w.out;
}

// Returns the size of the resource data. It sets just the fields it needs, so the buffer should
// come in zeroed. The first size check throws before any write, but the later one for the
// resources comes after the headers are already in place.
std::size_t write_image(std::span<std::uint8_t> image, const ImageSpec& spec) {
    if (image.size() < spec.image_size || spec.image_size < 0x1000) {
        throw std::invalid_argument("image buffer smaller than the image");
    }
    // DOS header and the NT headers of a 64-bit image.
    image[0] = 'M';
    image[1] = 'Z';
    put32(image, 0x3C, kNtHeadersOffset);
    std::memcpy(image.data() + kNtHeadersOffset, "PE\0\0", 4);
    const std::size_t coff = kNtHeadersOffset + 4;
    put16(image, coff + 0, 0x8664);  // machine
    put16(image, coff + 2, 2);       // sections
    // 112 fixed bytes plus 16 data directories of 8 bytes make 0xF0.
    put16(image, coff + 16, 0xF0);   // optional header size
    put16(image, coff + 18, 0x22);   // executable, large-address aware
    const std::size_t opt = kOptionalHeaderOffset;
    // This magic number marks the 64-bit form of the optional header, on which the offsets below
    // depend.
    put16(image, opt + 0, 0x20B);
    put32(image, opt + 16, 0x1000);  // entry point
    put64(image, opt + 24, 0x140000000);
    put32(image, opt + 32, 0x1000);  // section alignment
    put32(image, opt + 36, 0x200);   // file alignment
    put32(image, opt + 56, spec.image_size);
    put32(image, opt + 60, 0x400);   // headers
    put16(image, opt + 68, 2);       // subsystem: windows GUI
    put32(image, opt + 108, 16);     // data directories

    // The resource section: root (types), name and language levels, data entries, then data.
    Writer rs;
    struct Res {
        std::uint32_t type;
        std::vector<std::uint8_t> data;
    };
    std::vector<Res> resources;
    resources.push_back({3, std::vector<std::uint8_t>(64, 0x7F)});  // an icon's pixels, to pass over
    // Types are added in rising order, 3, 16, 24, because a resource directory keeps its ids
    // sorted.
    if (spec.version_resource) resources.push_back({16, *spec.version_resource});
    resources.push_back({24, {'<', '?', 'x', 'm', 'l', '?', '>'}});
    const std::uint32_t n = static_cast<std::uint32_t>(resources.size());
    // With three resources the root takes 40 bytes, the name directories start at 40, the language
    // directories at 112, the data entries at 184 and the data at 232. Each 24-byte directory is a
    // 16-byte header and one 8-byte entry.
    const std::uint32_t root_size = 16 + 8 * n;
    const std::uint32_t name_dir = root_size;             // one per type, 24 bytes each
    const std::uint32_t lang_dir = name_dir + 24 * n;     // one per type, 24 bytes each
    const std::uint32_t data_entries = lang_dir + 24 * n;  // 16 bytes each
    std::uint32_t data_at = data_entries + 16 * n;
    rs.out.resize(data_at, 0);
    // Sets the number of id entries at byte 14; the number of named entries before it stays 0.
    auto dir_header = [&](std::uint32_t at, std::uint16_t ids) {
        std::memcpy(rs.out.data() + at + 14, &ids, 2);
    };
    auto entry = [&](std::uint32_t at, std::uint32_t id, std::uint32_t offset) {
        std::memcpy(rs.out.data() + at, &id, 4);
        std::memcpy(rs.out.data() + at + 4, &offset, 4);
    };
    dir_header(0, static_cast<std::uint16_t>(n));
    for (std::uint32_t i = 0; i < n; ++i) {
        // The high bit says that the offset leads to another directory. The language entry below
        // leaves it clear, because it leads to a data entry. These offsets count from the start of
        // the section.
        entry(16 + 8 * i, resources[i].type, 0x80000000u | (name_dir + 24 * i));
        dir_header(name_dir + 24 * i, 1);
        entry(name_dir + 24 * i + 16, 1, 0x80000000u | (lang_dir + 24 * i));
        dir_header(lang_dir + 24 * i, 1);
        entry(lang_dir + 24 * i + 16, 0x0409, data_entries + 16 * i);
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        while (rs.out.size() % 8 != 0) rs.out.push_back(0);
        data_at = static_cast<std::uint32_t>(rs.out.size());
        // Unlike the directory offsets, a data entry holds an address relative to the image, so
        // the section's own address is added.
        const std::uint32_t rva = spec.resource_rva + data_at;
        const std::uint32_t size = static_cast<std::uint32_t>(resources[i].data.size());
        std::memcpy(rs.out.data() + data_entries + 16 * i, &rva, 4);
        std::memcpy(rs.out.data() + data_entries + 16 * i + 4, &size, 4);
        rs.raw(resources[i].data.data(), resources[i].data.size());
    }
    // Checked before the copy, which would otherwise run past the image.
    if (spec.resource_rva + rs.out.size() > spec.image_size) {
        throw std::invalid_argument("resource section does not fit in the image");
    }
    std::memcpy(image.data() + spec.resource_rva, rs.out.data(), rs.out.size());
    // When this is off the resources are still in the image, but the header's data directory does
    // not point to them.
    if (spec.resource_directory) {
        put32(image, kResourceDirectoryEntryOffset, spec.resource_rva);
        put32(image, kResourceDirectoryEntryOffset + 4, static_cast<std::uint32_t>(rs.out.size()));
    }

    // Section table: code below the resources, resources to the end of the image.
    const std::size_t sections = opt + 0xF0;
    std::memcpy(image.data() + sections, ".text\0\0\0", 8);
    // Virtual size of the code section, which runs from 0x1000 up to the resources, so
    // resource_rva must not be below 0x1000.
    put32(image, sections + 8, spec.resource_rva - 0x1000);
    put32(image, sections + 12, 0x1000);
    // Flags for code that can be read and executed; the resource section below is marked as
    // readable initialised data.
    put32(image, sections + 36, 0x60000020);
    // Section headers are 40 bytes long, so 48, 52 and 76 are the same fields as 8, 12 and 36
    // above.
    std::memcpy(image.data() + sections + 40, ".rsrc\0\0\0", 8);
    put32(image, sections + 48, spec.image_size - spec.resource_rva);
    put32(image, sections + 52, spec.resource_rva);
    put32(image, sections + 76, 0x40000040);
    return rs.out.size();
}

std::vector<std::uint8_t> build_image(const ImageSpec& spec) {
    std::vector<std::uint8_t> image(spec.image_size, 0);
    write_image(image, spec);
    return image;
}

}  // namespace platform::host::sim
