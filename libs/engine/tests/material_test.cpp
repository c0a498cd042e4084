// Images scaled to what a texture may be: sizes kept in proportion, pixels the mean of what they
// cover, transparent pixels lending no colour.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/render/material.hpp"

namespace {

using engine::Image;

TEST(ScaledToFit, KeepsProportionsWithinTheLargestSide) {
    struct Case {
        std::uint32_t w, h, max;
        std::uint32_t want_w, want_h;
    };
    const std::vector<Case> cases = {
        {800, 800, 400, 400, 400}, {800, 400, 400, 400, 200}, {300, 820, 410, 150, 410},
        {400, 400, 400, 400, 400},  // within: as it was
        {2000, 1, 400, 400, 1},     // never below one pixel
        {10, 7, 4, 4, 3},           {7, 10, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " in " + std::to_string(c.max));
        Image out = engine::scaled_to_fit(Image::from_rgba8(c.w, c.h, {}), c.max);
        EXPECT_EQ(out.width, c.want_w);
        EXPECT_EQ(out.height, c.want_h);
        EXPECT_EQ(out.rgba.size(), std::size_t(c.want_w) * c.want_h * 4);
        EXPECT_TRUE(out.srgb);
    }
}

TEST(ScaledToFit, EachPixelIsTheMeanOfWhatItCoversWeightedByAlpha) {
    // 4 x 2: the left half red and green columns, the right half a blue column and a transparent
    // one (whose colour must not bleed in), halved to 2 x 1.
    std::vector<std::uint8_t> px;
    for (int y = 0; y < 2; ++y)
        for (std::array<std::uint8_t, 4> c :
             {std::array<std::uint8_t, 4>{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 0}})
            px.insert(px.end(), c.begin(), c.end());
    Image out = engine::scaled_to_fit(Image::from_rgba8(4, 2, px, false), 2);
    ASSERT_EQ(out.width, 2u);
    ASSERT_EQ(out.height, 1u);
    EXPECT_FALSE(out.srgb);
    EXPECT_EQ(out.rgba, (std::vector<std::uint8_t>{128, 128, 0, 255, 0, 0, 255, 128}));
}

TEST(ScaledToFit, LeavesRenderTargetsAndShortBuffersSafe) {
    Image target = engine::scaled_to_fit(Image::render_target_of(8192, 8192), 4096);
    EXPECT_TRUE(target.render_target);
    EXPECT_EQ(target.width, 8192u);
    // Fewer bytes than the size says: the rest reads as transparent.
    Image short_one;
    short_one.width = 4;
    short_one.height = 4;
    short_one.rgba = {10, 20, 30, 255};
    Image out = engine::scaled_to_fit(std::move(short_one), 2);
    ASSERT_EQ(out.rgba.size(), 16u);
    EXPECT_EQ(std::vector<std::uint8_t>(out.rgba.begin(), out.rgba.begin() + 4), (std::vector<std::uint8_t>{10, 20, 30, 64}));
    EXPECT_EQ(std::vector<std::uint8_t>(out.rgba.begin() + 4, out.rgba.end()), std::vector<std::uint8_t>(12, 0));
}

}  // namespace
