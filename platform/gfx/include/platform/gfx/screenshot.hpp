#pragma once
// The offscreen renderer: draws a frame's draw lists into an image on the CPU, as the game's
// swap chain would show them over the scene, and writes that image as a PNG. Only the font atlas
// is a texture here (the overlay draws no images), so every draw command samples it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

struct ImDrawData;

namespace platform::gfx {

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // row by row, 4 bytes a pixel, opaque

    // The pixel at (x, y) as 0xAABBGGRR (red in the low byte).
    std::uint32_t pixel(int x, int y) const;
};

// The texture every draw command samples: RGBA, 4 bytes a pixel.
struct AtlasView {
    const std::uint8_t* rgba = nullptr;
    int width = 0;
    int height = 0;
};

// Rasterises `data` into a `width` x `height` image over a dark backdrop that stands in for the
// game's scene; draw commands are clipped to their clip rectangles and blended in order.
Image rasterize(const ImDrawData& data, const AtlasView& atlas, int width, int height);

// Writes `image` as a PNG file, atomically (a temporary file beside it, then a rename).
std::expected<void, std::string> write_png(const Image& image, const std::filesystem::path& path);

}  // namespace platform::gfx
