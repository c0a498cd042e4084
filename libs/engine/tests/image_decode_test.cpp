/*
 * Checks decode_image on PNGs written in memory, so no picture files are needed. png() makes a
 * valid file, and declaring() or a shortened copy turns it into one that must be refused. Each
 * refusal is compared with its full error text, which shows at what stage the decoder gave up.
 */
#include "engine/render/image_decode.hpp"

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <string>
#include <vector>

namespace {

// A PNG made here: `width` x `height` pixels of one RGBA colour.
std::vector<std::uint8_t> png(int width, int height, std::vector<std::uint8_t> rgba) {
    std::vector<std::uint8_t> out;
    // stb may deliver the file in several pieces, so the callback appends to the vector passed as
    // `user`. It reads width * height * 4 bytes from `rgba`, which the caller must supply.
    stbi_write_png_to_func(
        [](void* user, void* data, int size) {
            auto* bytes = static_cast<std::uint8_t*>(data);
            static_cast<std::vector<std::uint8_t>*>(user)->insert(static_cast<std::vector<std::uint8_t>*>(user)->end(), bytes, bytes + size);
        },
        &out, width, height, 4, rgba.data(), width * 4);
    return out;
}

// The same file with the header's declared size replaced (stb reads no chunk checksums).
std::vector<std::uint8_t> declaring(std::vector<std::uint8_t> file, std::uint32_t width, std::uint32_t height) {
    // A PNG has an 8-byte signature, then 4 bytes of chunk length and 4 of type, so the width
    // starts at byte 16 and the height at 20, both big-endian. 8193 becomes 0, 0, 32, 1.
    for (int i = 0; i < 4; ++i) {
        file[16 + i] = std::uint8_t(width >> (24 - 8 * i));
        file[20 + i] = std::uint8_t(height >> (24 - 8 * i));
    }
    return file;
}

// Blue stays 255 beside an alpha of 128, so colour is not multiplied by alpha.
TEST(DecodeImage, GivesSrgbRgbaRowsTopDown) {
    // Two rows: red then half-transparent blue.
    auto decoded = engine::decode_image(png(1, 2, {255, 0, 0, 255, 0, 0, 255, 128}));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->width, 1u);
    EXPECT_EQ(decoded->height, 2u);
    EXPECT_TRUE(decoded->srgb);
    EXPECT_FALSE(decoded->render_target);
    EXPECT_EQ(decoded->rgba, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 128}));
}

TEST(DecodeImage, RefusesWhatIsNoPictureOrTooLarge) {
    const auto small = png(2, 1, {1, 2, 3, 255, 4, 5, 6, 255});
    const std::string text = "just some text, not a picture";
    // The last 20 bytes hold the 12-byte end chunk and the tail of the pixel data. The header
    // stays whole, so the failure comes from decoding and not from the header check.
    const std::vector<std::uint8_t> cut(small.begin(), small.begin() + small.size() - 20);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string error;
    } cases[] = {
        {"empty", {}, "cannot read picture header: no data"},
        {"text", {text.begin(), text.end()}, "cannot read picture header: unknown image type"},
        {"side just past the limit", declaring(small, 8193, 1), "picture too large: 8193x1"},
        {"tall", declaring(small, 1, 9000), "picture too large: 1x9000"},
        {"16,000 a side", declaring(small, 16000, 16000), "picture too large: 16000x16000"},
        // Past the decoder's own limit of 2^30 bytes its header reader refuses it already, and then
        // names the last format it tried.
        {"100,000 a side", declaring(small, 100000, 100000), "cannot read picture header: unknown image type"},
        {"truncated data", cut, "cannot decode picture: outofdata"},
    };
    for (const auto& c : cases) {
        auto decoded = engine::decode_image(c.bytes);
        // Stops here on an unexpected success, since error() may be read only from a failed
        // result.
        ASSERT_FALSE(decoded) << c.what;
        EXPECT_EQ(decoded.error(), c.error) << c.what;
    }
}

// A side equal to the limit must pass. One row keeps the test at max_image_side * 4 bytes instead
// of a full square.
TEST(DecodeImage, TheLargestSideIsAccepted) {
    std::vector<std::uint8_t> row(std::size_t(engine::max_image_side) * 4, 200);
    auto decoded = engine::decode_image(png(int(engine::max_image_side), 1, row));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->width, engine::max_image_side);
    EXPECT_EQ(decoded->rgba.size(), row.size());
}

}  // namespace
