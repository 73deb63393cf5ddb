#pragma once
// A PNG read back in a test, to check what a screenshot shows where: the colour of a pixel, and
// whether a colour shows anywhere in a rectangle (text is anti-aliased, so its own colour shows
// somewhere inside each glyph rather than at a known pixel).

#include <stb/stb_image.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

namespace ks_test {

using Rgb = std::array<int, 3>;

// An ImGui vertex colour (0xAABBGGRR) as red, green, blue.
inline Rgb rgb_of_abgr(std::uint32_t colour) {
    return {static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
            static_cast<int>((colour >> 16) & 0xFF)};
}

class PngPixels {
public:
    static std::optional<PngPixels> load(const std::filesystem::path& file) {
        int w = 0, h = 0, n = 0;
        unsigned char* data = stbi_load(file.c_str(), &w, &h, &n, 4);
        if (data == nullptr) return std::nullopt;
        PngPixels png;
        png.width = w;
        png.height = h;
        png.rgba.assign(data, data + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
        stbi_image_free(data);
        return png;
    }

    Rgb at(int x, int y) const {
        x = std::clamp(x, 0, width - 1);
        y = std::clamp(y, 0, height - 1);
        const std::uint8_t* p = rgba.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x) * 4;
        return {p[0], p[1], p[2]};
    }
    Rgb at(float x, float y) const { return at(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y))); }

    static bool near(const Rgb& a, const Rgb& b, int tolerance) {
        for (int i = 0; i < 3; ++i) {
            if (std::abs(a[i] - b[i]) > tolerance) return false;
        }
        return true;
    }

    // Whether some pixel of the rectangle [x0, x1) x [y0, y1) is within `tolerance` of `colour`.
    bool shows(float x0, float y0, float x1, float y1, const Rgb& colour, int tolerance) const {
        for (int y = static_cast<int>(std::floor(y0)); y < static_cast<int>(std::ceil(y1)); ++y) {
            for (int x = static_cast<int>(std::floor(x0)); x < static_cast<int>(std::ceil(x1)); ++x) {
                if (near(at(x, y), colour, tolerance)) return true;
            }
        }
        return false;
    }

    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

}  // namespace ks_test
