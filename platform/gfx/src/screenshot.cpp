/*
 * Turns recorded ImGui draw data into an RGBA image on the CPU and stores such an image as a PNG.
 * The image starts as an opaque gradient; then the triangles of the draw lists are clipped, tested
 * against pixel centres and blended over it in submission order. Blending reads the pixel already
 * there, so the gradient has to come first and a later triangle lies on top of an earlier one. The
 * PNG is encoded in memory before the file step, so a failed encoding returns without reaching the
 * disk.
 */
#include "platform/gfx/screenshot.hpp"

#include <fmt/format.h>

#include "platform/os/files.hpp"
#include <imgui.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

// Declared by hand with C linkage, so the linker can't notice a wrong parameter list: this has to
// match the encoder's definition exactly.
extern "C" int stbi_write_png_to_func(void (*func)(void* context, void* data, int size), void* context, int w, int h,
                                      int comp, const void* data, int stride_in_bytes);

namespace platform::gfx {

namespace {

struct Rgba {
    float r, g, b, a;
};

// The shifts come from ImGui's own macros, so the result stays right when a build packs colours in
// another channel order.
Rgba unpack(ImU32 c) {
    return Rgba{static_cast<float>((c >> IM_COL32_R_SHIFT) & 0xFF) / 255.0f,
                static_cast<float>((c >> IM_COL32_G_SHIFT) & 0xFF) / 255.0f,
                static_cast<float>((c >> IM_COL32_B_SHIFT) & 0xFF) / 255.0f,
                static_cast<float>((c >> IM_COL32_A_SHIFT) & 0xFF) / 255.0f};
}

// Bilinear sample of the atlas at texture coordinates (u, v).
Rgba sample(const AtlasView& atlas, float u, float v) {
    // Opaque white is the neutral factor when multiplied with the vertex colour, so without an
    // atlas shapes keep their plain colours.
    if (!atlas.rgba || atlas.width <= 0 || atlas.height <= 0) return Rgba{1, 1, 1, 1};
    // Texel centres sit at half coordinates. In an atlas 4 wide, u = 0.375 gives x = 1.0, exactly
    // texel 1, while u = 0 gives -0.5, halfway between texels -1 and 0.
    float x = u * static_cast<float>(atlas.width) - 0.5f;
    float y = v * static_cast<float>(atlas.height) - 0.5f;
    // floor matters for negative values: a bare cast would turn -0.5 into 0 and make the weight fx
    // -0.5 instead of 0.5.
    int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
    auto texel = [&](int tx, int ty) {
        // The neighbours at x0 + 1 or at -1 can fall outside the atlas; clamping repeats the edge
        // texel and keeps the read inside the buffer.
        tx = std::clamp(tx, 0, atlas.width - 1);
        ty = std::clamp(ty, 0, atlas.height - 1);
        const std::uint8_t* p = atlas.rgba + (static_cast<std::size_t>(ty) * atlas.width + tx) * 4;
        return Rgba{p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
    };
    Rgba a = texel(x0, y0), b = texel(x0 + 1, y0), c = texel(x0, y0 + 1), d = texel(x0 + 1, y0 + 1);
    auto mix = [&](float pa, float pb, float pc, float pd) {
        return (pa * (1 - fx) + pb * fx) * (1 - fy) + (pc * (1 - fx) + pd * fx) * fy;
    };
    return Rgba{mix(a.r, b.r, c.r, d.r), mix(a.g, b.g, c.g, d.g), mix(a.b, b.b, c.b, d.b), mix(a.a, b.a, c.a, d.a)};
}

// Runs from (58, 66, 60) in the top row to (28, 32, 24) in the bottom one. A single-row image
// takes the top colour, which avoids dividing by zero.
void backdrop(Image& image) {
    for (int y = 0; y < image.height; ++y) {
        float t = image.height > 1 ? static_cast<float>(y) / static_cast<float>(image.height - 1) : 0.0f;
        auto r = static_cast<std::uint8_t>(58 - 30 * t), g = static_cast<std::uint8_t>(66 - 34 * t),
             b = static_cast<std::uint8_t>(60 - 36 * t);
        for (int x = 0; x < image.width; ++x) {
            std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
            p[0] = r;
            p[1] = g;
            p[2] = b;
            p[3] = 255;
        }
    }
}

// Source-over blending with straight alpha: channel 100 under a source of 1.0 at alpha 0.5 becomes
// 127.5 + 50 = 177.5, rounded to 178. The alpha byte is left alone, so the backdrop's 255 stays.
void blend(std::uint8_t* p, const Rgba& c) {
    float a = std::clamp(c.a, 0.0f, 1.0f);
    if (a <= 0.0f) return;
    auto mix = [a](std::uint8_t dst, float src) {
        float v = std::clamp(src, 0.0f, 1.0f) * 255.0f * a + static_cast<float>(dst) * (1 - a);
        return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 255.0f)));
    };
    p[0] = mix(p[0], c.r);
    p[1] = mix(p[1], c.g);
    p[2] = mix(p[2], c.b);
}

void triangle(Image& image, const AtlasView& atlas, const ImDrawVert& v0, const ImDrawVert& v1,
              const ImDrawVert& v2, const ImVec2& offset, const ImVec4& clip) {
    const ImVec2 p0(v0.pos.x - offset.x, v0.pos.y - offset.y), p1(v1.pos.x - offset.x, v1.pos.y - offset.y),
        p2(v2.pos.x - offset.x, v2.pos.y - offset.y);
    // Twice the signed area. Its sign follows the winding and cancels in the weights below, so
    // both windings are drawn; a sliver near zero is dropped before anything divides by it.
    const float area = (p1.x - p0.x) * (p2.y - p0.y) - (p2.x - p0.x) * (p1.y - p0.y);
    if (std::abs(area) < 1e-6f) return;
    // The clip rectangle holds left, top, right and bottom in display coordinates, so it is
    // shifted by the same offset as the vertices. Bounding by 0 and the image size keeps the pixel
    // index in range.
    float min_x = std::max({std::min({p0.x, p1.x, p2.x}), clip.x - offset.x, 0.0f});
    float max_x = std::min({std::max({p0.x, p1.x, p2.x}), clip.z - offset.x, static_cast<float>(image.width)});
    float min_y = std::max({std::min({p0.y, p1.y, p2.y}), clip.y - offset.y, 0.0f});
    float max_y = std::min({std::max({p0.y, p1.y, p2.y}), clip.w - offset.y, static_cast<float>(image.height)});
    if (min_x >= max_x || min_y >= max_y) return;
    const Rgba c0 = unpack(v0.col), c1 = unpack(v1.col), c2 = unpack(v2.col);
    const bool flat = v0.col == v1.col && v1.col == v2.col;
    // Shapes sample the atlas's white texel at one point: sample it once.
    const bool one_texel = v0.uv.x == v1.uv.x && v1.uv.x == v2.uv.x && v0.uv.y == v1.uv.y && v1.uv.y == v2.uv.y;
    const Rgba texel = sample(atlas, v0.uv.x, v0.uv.y);
    // floor and ceil visit each pixel the box touches, and the centre test then decides. With
    // min_x = 2.6 and max_x = 5, x starts at 2, whose centre 2.5 is skipped, and columns 3 and 4
    // remain.
    for (int y = static_cast<int>(std::floor(min_y)); y < static_cast<int>(std::ceil(max_y)); ++y) {
        const float py = static_cast<float>(y) + 0.5f;
        if (py < min_y || py >= max_y) continue;
        for (int x = static_cast<int>(std::floor(min_x)); x < static_cast<int>(std::ceil(max_x)); ++x) {
            const float px = static_cast<float>(x) + 0.5f;
            if (px < min_x || px >= max_x) continue;
            // Each weight is the share of the area opposite its vertex. For (0,0), (4,0), (0,4)
            // and centre (0.5, 0.5), area is 16 and the weights are 0.75, 0.125 and 0.125. A
            // negative weight means the centre is outside.
            float w0 = ((p1.x - px) * (p2.y - py) - (p2.x - px) * (p1.y - py)) / area;
            float w1 = ((p2.x - px) * (p0.y - py) - (p0.x - px) * (p2.y - py)) / area;
            float w2 = 1.0f - w0 - w1;
            if (w0 < 0 || w1 < 0 || w2 < 0) continue;
            Rgba col = flat ? c0
                            : Rgba{w0 * c0.r + w1 * c1.r + w2 * c2.r, w0 * c0.g + w1 * c1.g + w2 * c2.g,
                                   w0 * c0.b + w1 * c1.b + w2 * c2.b, w0 * c0.a + w1 * c1.a + w2 * c2.a};
            Rgba tex = one_texel ? texel
                                 : sample(atlas, w0 * v0.uv.x + w1 * v1.uv.x + w2 * v2.uv.x,
                                          w0 * v0.uv.y + w1 * v1.uv.y + w2 * v2.uv.y);
            blend(&image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4],
                  Rgba{col.r * tex.r, col.g * tex.g, col.b * tex.b, col.a * tex.a});
        }
    }
}

}  // namespace

// Red goes in the lowest byte whatever the machine's byte order: bytes 11 22 33 FF give
// 0xFF332211. There is no bounds check, so x and y must lie inside the image.
std::uint32_t Image::pixel(int x, int y) const {
    const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

Image rasterize(const ImDrawData& data, const AtlasView& atlas, int width, int height) {
    Image image;
    // A negative size becomes 0 before it reaches the unsigned buffer size, where it would wrap to
    // a huge number.
    image.width = std::max(width, 0);
    image.height = std::max(height, 0);
    image.rgba.assign(static_cast<std::size_t>(image.width) * image.height * 4, 0);
    backdrop(image);
    for (int l = 0; l < data.CmdListsCount; ++l) {
        const ImDrawList* list = data.CmdLists[l];
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            if (cmd.UserCallback || cmd.ElemCount == 0) continue;
            // Three indices make one triangle; the bound on k + 2 ignores an incomplete triple at
            // the end.
            for (unsigned k = 0; k + 2 < cmd.ElemCount; k += 3) {
                auto vertex = [&](unsigned i) -> const ImDrawVert& {
                    // Indices count from the command's VtxOffset, which is how ImGui lets 16-bit
                    // indices reach into large vertex buffers.
                    return list->VtxBuffer[static_cast<int>(cmd.VtxOffset +
                                                            list->IdxBuffer[static_cast<int>(cmd.IdxOffset + k + i)])];
                };
                triangle(image, atlas, vertex(0), vertex(1), vertex(2), data.DisplayPos, cmd.ClipRect);
            }
        }
    }
    return image;
}

std::expected<void, std::string> write_png(const Image& image, const std::filesystem::path& path) {
    if (image.width <= 0 || image.height <= 0) return std::unexpected(std::string("the image is empty"));
    std::vector<std::uint8_t> bytes;
    // A lambda without captures converts to the plain function pointer the encoder takes, so the
    // output vector travels through context. Appending keeps the chunks in order however many
    // calls there are.
    auto sink = [](void* context, void* data, int size) {
        auto* out = static_cast<std::vector<std::uint8_t>*>(context);
        auto* first = static_cast<const std::uint8_t*>(data);
        out->insert(out->end(), first, first + size);
    };
    if (!stbi_write_png_to_func(sink, &bytes, image.width, image.height, 4, image.rgba.data(), image.width * 4)) {
        return std::unexpected(std::string("the PNG encoder failed"));
    }
    auto written = platform::os::write_file_atomically(
        path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!written) {
        const auto& failure = written.error();
        // A failed write names just the target; a failure at another step is reported as a rename
        // and names the temporary file too.
        return std::unexpected(failure.step == platform::os::AtomicWriteFailure::Step::Write
                                   ? fmt::format("cannot write {}: {}", path.string(), failure.error.message)
                                   : fmt::format("cannot rename {} to {}: {}", failure.temporary.string(),
                                                 path.string(), failure.error.message));
    }
    return {};
}

}  // namespace platform::gfx
