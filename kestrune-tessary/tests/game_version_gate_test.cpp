/*
 * Checks how the version gate turns an executable's version resource into a game version or a
 * named reason for refusal, and how that verdict picks a row of pinned addresses. The tests make
 * PE images with the sim's builder, damage or vary them, and compare the whole detection, error
 * payload included. Others ask a simulated host for its main module instead of passing bytes. A
 * last test reads the detection that the process caches, which may have been made before that test
 * starts, so it compares the readers with one another and not with a fixed build.
 */
#include "kestrune_tessary/host/game_version_gate.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "platform/host/sim/pe_image.hpp"
#include "platform/host/sim/sim_host.hpp"

namespace game_version_gate_test {

namespace gate = kestrune_tessary::game_version_gate;
namespace kl = ks_logic::game_version_gate;
namespace sim = platform::host::sim;
using G = kl::GameVersion;

// Only the version resource differs from the default image spec, so a verdict that changes between
// two of these images comes from the version info passed in.
std::vector<std::uint8_t> image_with(const sim::VersionInfoSpec& info) {
    sim::ImageSpec spec;
    spec.version_resource = sim::version_resource_bytes(info);
    return sim::build_image(spec);
}

gate::Detection detect(const std::vector<std::uint8_t>& image) { return gate::detect_in_image(image); }

// Wraps a bare error kind as a failed detection, so that expected values can be written inline and
// compared with == against what the gate returns, payload and all.
gate::Detection error(kl::GameVersionError e) { return std::unexpected(std::move(e)); }

TEST(VersionGate, EachBuildOfTheSimulatedHostIsDetected) {
    const std::pair<sim::HostBuild, G> builds[] = {
        {sim::HostBuild::Ww2620, G::V2_6_2_0}, {sim::HostBuild::Ww2700, G::V2_7_0_0},
        {sim::HostBuild::Ww2710, G::V2_7_1_0}, {sim::HostBuild::Jp2621, G::V2_6_2_1},
        {sim::HostBuild::Jp2701, G::V2_7_0_1}, {sim::HostBuild::Jp2711, G::V2_7_1_1},
    };
    for (auto [build, expected] : builds) {
        // The loop body is shared by six builds, so the trace is what tells which one a failure
        // belongs to.
        SCOPED_TRACE(static_cast<int>(expected));
        sim::SimHost::Options options;
        options.build = build;
        sim::SimHost host(options);
        const auto detection = gate::detect_in_module(host.main_module());
        EXPECT_EQ(detection, expected);
        // A detected version's row is its enumerator value plus one, because row 0 is what a
        // failed detection gets. V2_7_1_0 has the value 2 and so uses row 3.
        EXPECT_EQ(gate::rva_row_index(detection), static_cast<std::size_t>(expected) + 1);
        // The client's pinned AddItemFunc of the build is where the host's function begins.
        const auto& row = gate::pinned_rva_row(gate::rva_row_index(detection));
        // Column 2 is an offset from the image base, and 16 bytes are read straight from the
        // simulated module there. The host object has to stay alive until this comparison is done.
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(host.image_base() + row[2]),
                              sim::add_item_prologue().data(), 16),
                  0);
    }
}

TEST(VersionGate, VersionResourceReadsProductLanguageAndVersion) {
    // The code page is not passed in, so the 0x04B0 expected below is what the sim's helper fills
    // in by itself.
    auto info = sim::version_info({2, 7, 1, 0}, 0x0409, u"Kestrune");
    const auto facts = gate::read_version_facts(image_with(info));
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->product_version, "2.7.1.0");
    EXPECT_EQ(facts->language, 0x0409);
    EXPECT_EQ(facts->code_page, 0x04B0);
    EXPECT_EQ(facts->product_name, "Kestrune");
}

TEST(VersionGate, VerdictsOnBuiltImages) {
    struct Case {
        const char* name;
        std::array<std::uint16_t, 4> version;
        std::uint16_t language;
        std::u16string product;
        gate::Detection expected;
    };
    const Case cases[] = {
        {"upper-case product", {2, 6, 2, 0}, 0x0409, u"KESTRUNE", G::V2_6_2_0},
        {"trailing blank", {2, 6, 2, 0}, 0x0409, u"Kestrune ", error(kl::WrongProduct{"Kestrune "})},
        {"other product", {2, 6, 2, 0}, 0x0409, u"Gl\u00e4sern", error(kl::WrongProduct{"Gl\xc3\xa4sern"})},
        {"German 2.7.1.0", {2, 7, 1, 0}, 0x0407, u"Kestrune", error(kl::UnsupportedLanguage{0x0007})},
        {"English 2.7.1.1", {2, 7, 1, 1}, 0x0409, u"Kestrune", error(kl::UnsupportedVersion{"2.7.1.1"})},
        {"two-digit part", {2, 10, 0, 0}, 0x0409, u"Kestrune", error(kl::UnsupportedVersion{"2.10.0.0"})},
        {"big parts", {65535, 0, 1, 7}, 0x0411, u"Kestrune", error(kl::UnsupportedVersion{"65535.0.1.7"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detect(image_with(sim::version_info(c.version, c.language, c.product))), c.expected);
    }
}

TEST(VersionGate, GermanRefusalShowsThePrimaryLanguage) {
    const auto detection = detect(image_with(sim::version_info({2, 7, 1, 0}, 0x0407, u"Kestrune")));
    // A fatal assertion, since the lines below call error(), which may not be used on a detection
    // that holds a value.
    ASSERT_FALSE(detection.has_value());
    // The newline is part of the search text, so the id must end its line and nothing may follow
    // it.
    EXPECT_NE(kl::refusal_text(detection.error()).find("Your executable reports language id: 0x0007\n"),
              std::string::npos);
    EXPECT_EQ(kl::measured_exe_text(detection), "measured exe lang 0x0007 (unsupported localisation)");
}

TEST(VersionGate, WhatIsMissingIsNamed) {
    // The complete info is accepted as 2.6.2.0. Every variant below copies it and changes one
    // thing, so the verdict can be put down to that change.
    const auto base = sim::version_info({2, 6, 2, 0}, 0x0409, u"Kestrune");

    auto no_fixed = base;
    no_fixed.product_version.reset();
    EXPECT_EQ(detect(image_with(no_fixed)), error(kl::Missing{"version"}));

    auto no_translation = base;
    no_translation.translations.clear();
    EXPECT_EQ(detect(image_with(no_translation)), error(kl::Missing{"language"}));

    auto no_strings = base;
    no_strings.string_tables.clear();
    EXPECT_EQ(detect(image_with(no_strings)), error(kl::Missing{"product name"}));

    auto other_table = base;  // the product name sits in a table of another language
    // A table key is the language followed by the code page, four hex digits for each. The
    // translation still says 0409 and 04b0, so a table keyed 0407 04b0 is not the one looked up.
    other_table.string_tables[0].key = u"040704b0";
    EXPECT_EQ(detect(image_with(other_table)), error(kl::Missing{"product name"}));

    auto upper_key = base;  // table keys are hexadecimal in either case
    upper_key.string_tables[0].key = u"040904B0";
    EXPECT_EQ(detect(image_with(upper_key)), G::V2_6_2_0);

    auto second_translation = base;  // only the first translation counts
    second_translation.translations.push_back({0x0411, 0x04B0});
    EXPECT_EQ(detect(image_with(second_translation)), G::V2_6_2_0);

    // Here the image is well formed and merely has no version resource, which is reported as a
    // missing version and not as an unreadable resource.
    sim::ImageSpec no_version;
    EXPECT_EQ(detect(sim::build_image(no_version)), error(kl::Missing{"version"}));

    sim::ImageSpec no_directory;
    no_directory.resource_directory = false;
    // The resource is supplied although the directory is switched off, so the verdict shows that
    // the reader goes by the directory and does not search the image for version data.
    no_directory.version_resource = sim::version_resource_bytes(base);
    EXPECT_EQ(detect(sim::build_image(no_directory)), error(kl::Missing{"readable version resource"}));

    EXPECT_EQ(gate::detect_in_module(std::nullopt), error(kl::Missing{"module"}));
    sim::SimHost::Options none;
    // A simulated host without a build has no main module to offer, which must end in the same
    // error as passing nullopt directly.
    none.build = std::nullopt;
    sim::SimHost moduleless(none);
    EXPECT_EQ(gate::detect_in_module(moduleless.main_module()), error(kl::Missing{"module"}));
}

TEST(VersionGate, ADirectoryOrDataOutsideTheImageIsUnreadable) {
    const auto good = image_with(sim::version_info({2, 6, 2, 0}, 0x0409, u"Kestrune"));
    // Copies the value because the offset need not be aligned for a 32-bit store. There is no
    // bounds check, so the caller must keep at + 4 within the image.
    auto put32 = [](std::vector<std::uint8_t>& img, std::size_t at, std::uint32_t v) {
        std::memcpy(img.data() + at, &v, 4);
    };
    const std::uint32_t at = sim::kResourceDirectoryEntryOffset;

    auto outside = good;
    put32(outside, at, 0x2F00);  // 0x2F00 + its size passes the end of the 0x3000-byte image
    EXPECT_EQ(detect(outside), error(kl::Missing{"readable version resource"}));

    auto wrapping = good;
    // An end computed in 32 bits would wrap round: 0xFFFFFFF0 plus a size of 0x20 gives 0x10,
    // which looks as if it were inside the image. The range check has to hold up against that.
    put32(wrapping, at, 0xFFFFFFF0);
    EXPECT_EQ(detect(wrapping), error(kl::Missing{"readable version resource"}));

    auto not_pe = good;
    not_pe[0] = 'Z';
    EXPECT_EQ(detect(not_pe), error(kl::Missing{"readable version resource"}));

    // The version resource's data entry (the second of three) names an RVA past the image.
    auto far_data = good;
    // The resource section starts at 0x1000 with a root directory of 16 bytes and three 8-byte
    // entries. Two levels of three directories follow, each directory 16 bytes plus one entry, so
    // 24. The sum is 0x10B8, where the data entries begin.
    const std::uint32_t data_entries = 0x1000 + 16 + 8 * 3 + 24 * 3 + 24 * 3;
    // Data entries are 16 bytes long and start with the RVA of their data, so adding 16 lands on
    // that field of the second one.
    put32(far_data, data_entries + 16, 0x7FFFFFF0);
    EXPECT_EQ(detect(far_data), error(kl::Missing{"readable version resource"}));
}

// Whatever an image holds and wherever it ends, the reader stays inside it (the sanitizers turn
// any stray read into a failure).
TEST(VersionGate, TruncatedAndScrambledImagesNeverReadOutOfBounds) {
    const auto good = image_with(sim::version_info({2, 7, 0, 0}, 0x0409, u"Kestrune"));
    // Every length is tried up to 0x1400, which takes in the headers and the start of the resource
    // section. After that a step of 97 keeps the run short.
    for (std::size_t n = 0; n <= good.size(); n += (n < 0x1400 ? 1 : 97)) {
        // The cut is copied into a vector of its own size, because a read past n in the full image
        // would still hit valid memory and go unnoticed.
        const std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        const auto d = gate::detect_in_image(cut);
        // Below 0x1000 the resource section is absent altogether, so the verdict is fixed. For
        // longer cuts it depends on where the cut falls, and the test only demands that the reader
        // copes.
        if (n < 0x1000) {
            EXPECT_EQ(d, error(kl::Missing{"readable version resource"})) << n;
        }
    }

    // The fixed seed gives the same sequence of images in every run, so a failing round can be
    // reproduced.
    std::mt19937 rng(0x5eed);
    const auto resource_size = sim::version_resource_bytes(sim::version_info({2, 7, 0, 0}, 0x0409, u"Kestrune")).size();
    const std::size_t hot_end = 0x1000 + 0x200 + resource_size;
    for (int round = 0; round < 4000; ++round) {
        auto img = good;
        // Between 1 and 12 bytes are overwritten. Two writes may hit the same place, or store the
        // value already there, so this is an upper limit on the damage.
        const int flips = 1 + static_cast<int>(rng() % 12);
        for (int f = 0; f < flips; ++f) {
            // Mostly the headers and the resource section, where every byte means something.
            const std::size_t at = (rng() % 4 == 0) ? rng() % 0x200 : 0x1000 + rng() % (hot_end - 0x1000);
            img[at] = static_cast<std::uint8_t>(rng());
        }
        // About a third of the rounds are also cut short. The + 1 lets the length reach the full
        // size as well as zero.
        const std::size_t keep = (rng() % 3 == 0) ? rng() % (img.size() + 1) : img.size();
        const std::vector<std::uint8_t> exact(img.begin(), img.begin() + static_cast<std::ptrdiff_t>(keep));
        (void)gate::detect_in_image(exact);
    }
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::uint8_t> noise(rng() % 0x600);
        for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
        // The size check protects the fixed writes below, the furthest of which is at 0x40 + 25 =
        // 0x59. Smaller buffers stay pure noise, the empty one among them.
        if (noise.size() > 0x100) {
            noise[0] = 'M';
            noise[1] = 'Z';
            // The field at 0x3C holds the offset of the PE header. With valid signatures in place
            // the reader gets past its first checks and has to deal with random header fields.
            const std::uint32_t nt = 0x40;
            std::memcpy(noise.data() + 0x3C, &nt, 4);
            std::memcpy(noise.data() + nt, "PE\0\0", 4);
            // The optional header follows the 4-byte signature and the 20-byte file header, hence
            // 24. Its magic 0x020B, stored low byte first, marks a 64-bit image.
            noise[nt + 24] = 0x0B;
            noise[nt + 25] = 0x02;
        }
        (void)gate::detect_in_image(noise);
    }
}

TEST(VersionGate, PinnedRowsPerBuild) {
    const auto& a = gate::pinned_rva_row(0);
    EXPECT_EQ(a[2], 0x5605B0u);
    EXPECT_EQ(a[6], 0x266D3C0u);
    // Comparing addresses and not contents shows that builds with the same layout share one row
    // object: 0, 1 and 4, then 2 and 5, then 3 and 6.
    EXPECT_EQ(&gate::pinned_rva_row(1), &a);
    EXPECT_EQ(&gate::pinned_rva_row(4), &a);
    EXPECT_EQ(&gate::pinned_rva_row(2), &gate::pinned_rva_row(5));
    EXPECT_EQ(&gate::pinned_rva_row(3), &gate::pinned_rva_row(6));
    EXPECT_EQ(gate::pinned_rva_row(6)[6], 0x266FC40u);
    EXPECT_EQ(gate::pinned_rva_row(5)[6], 0x266FBD0u);
    EXPECT_EQ(gate::pinned_rva_row(6)[4], 0x59AA60u);
    // A failed detection still yields a valid index, so callers can look up a row without checking
    // first. It is the row that indices 1 and 4 share.
    EXPECT_EQ(gate::rva_row_index(error(kl::Missing{"module"})), 0u);
    EXPECT_EQ(gate::rva_row_index(G::V2_7_1_0), 3u);
    EXPECT_EQ(gate::rva_row_index(G::V2_7_1_1), 6u);
}

TEST(VersionGate, TheProcessDetectionIsMadeOnceAndSharedByItsReaders) {
    sim::SimHost::Options options;
    options.build = sim::HostBuild::Jp2711;
    sim::SimHost host(options);
    host.install();
    // Bound by reference, so that the address comparison below can tell a shared result from an
    // equal copy.
    const gate::Detection& first = gate::game_version();
    // Whatever this process's host was when the detection ran, every reader agrees with it.
    EXPECT_EQ(&gate::game_version(), &first);
    EXPECT_EQ(gate::detect_game_version(), kl::measured_exe_text(first));
    EXPECT_EQ(&gate::own_rva_table_index(), &gate::pinned_rva_row(gate::rva_row_index(first)));
}

}  // namespace game_version_gate_test
