/*
 * Builds small PNG and WebP files in memory and feeds them to the picture decoder and the WebP
 * header reader. Two helpers encode real pictures; two others take such a file by value and
 * overwrite only its declared size, so a few bytes of pixels can claim to be huge. The tests then
 * check decoded pixels, header sizes and the exact error text for empty, foreign, oversized and
 * cut-off input. The byte offsets used here follow the PNG and WebP layouts and hold only for
 * files made by these encoders.
 */
#include "engine/render/image_decode.hpp"

#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <webp/encode.h>

#include <string>
#include <vector>

namespace {

// A PNG made here: `width` x `height` pixels of one RGBA colour.
std::vector<std::uint8_t> png(int width, int height, std::vector<std::uint8_t> rgba) {
    std::vector<std::uint8_t> out;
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
    // A PNG opens with 8 signature bytes, then the length and name of its header chunk, 4 bytes
    // each, so the width sits at 16..19 and the height at 20..23, high byte first. 8193 is written
    // as 0, 0, 32, 1.
    for (int i = 0; i < 4; ++i) {
        file[16 + i] = std::uint8_t(width >> (24 - 8 * i));
        file[20 + i] = std::uint8_t(height >> (24 - 8 * i));
    }
    return file;
}

// A lossless WebP made here.
std::vector<std::uint8_t> webp(int width, int height, std::vector<std::uint8_t> rgba) {
    std::uint8_t* encoded = nullptr;
    const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &encoded);
    // The encoder allocated the buffer, so the bytes are copied out before WebPFree releases it.
    std::vector<std::uint8_t> out(encoded, encoded + size);
    WebPFree(encoded);
    return out;
}

// A lossless WebP whose header declares another size: 14 bits each for width - 1 and height - 1,
// after the signature byte of its VP8L chunk.
std::vector<std::uint8_t> webp_declaring(std::vector<std::uint8_t> file, std::uint32_t width, std::uint32_t height) {
    // The four bytes are read low byte first. The last is widened before the shift, since a value
    // of 128 or more moved up 24 places does not fit an int.
    std::uint32_t bits = file[21] | (file[22] << 8) | (file[23] << 16) | (std::uint32_t(file[24]) << 24);
    // The top four bits are kept because they are not part of the size. For 9000 x 1 the fields
    // become 8999 and 0.
    bits = (bits & 0xf0000000u) | ((width - 1) & 0x3fffu) | (((height - 1) & 0x3fffu) << 14);
    for (int i = 0; i < 4; ++i) file[21 + i] = std::uint8_t(bits >> (8 * i));
    return file;
}

TEST(DecodeImage, GivesSrgbRgbaRowsTopDown) {
    // Two rows: red then half-transparent blue.
    const std::vector<std::uint8_t> rgba = {255, 0, 0, 255, 0, 0, 255, 128};
    // Both formats are lossless, so the pixels must come back exactly, and the row order shows as
    // well: red has to stay first.
    for (const auto& [what, file] : {std::pair{"png", png(1, 2, rgba)}, std::pair{"lossless webp", webp(1, 2, rgba)}}) {
        auto decoded = engine::decode_image(file);
        ASSERT_TRUE(decoded) << what << ": " << decoded.error();
        EXPECT_EQ(decoded->width, 1u) << what;
        EXPECT_EQ(decoded->height, 2u) << what;
        EXPECT_TRUE(decoded->srgb) << what;
        EXPECT_FALSE(decoded->render_target) << what;
        EXPECT_EQ(decoded->rgba, rgba) << what;
    }
}

TEST(WebpHeaderSize, ReadsTheDeclaredSizeFromTheFirstBytesOnly) {
    const auto file = webp(300, 17, std::vector<std::uint8_t>(300 * 17 * 4, 90));
    // Passing just the first webp_header_bytes shows that the size can be known before the rest of
    // the file is there.
    const std::vector<std::uint8_t> head(file.begin(), file.begin() + engine::webp_header_bytes);
    EXPECT_EQ(engine::webp_header_size(head), (std::pair<std::uint32_t, std::uint32_t>{300, 17}));
    EXPECT_EQ(engine::webp_header_size(webp_declaring(file, 9000, 2)), (std::pair<std::uint32_t, std::uint32_t>{9000, 2}));
    const auto fake = png(2, 2, std::vector<std::uint8_t>(16, 1));
    EXPECT_FALSE(engine::webp_header_size(fake));
    // Twelve bytes cover the RIFF tag, the length and the WEBP tag, but no image chunk to take a
    // size from.
    const std::vector<std::uint8_t> only_signature(file.begin(), file.begin() + 12);
    EXPECT_FALSE(engine::webp_header_size(only_signature));
}

TEST(DecodeImage, RefusesWhatIsNoPictureOrTooLarge) {
    const auto small = png(2, 1, {1, 2, 3, 255, 4, 5, 6, 255});
    const std::string text = "just some text, not a picture";
    // The last 20 bytes are the 12-byte end chunk, the 4-byte checksum of the pixel data and 4
    // bytes of that data. The header stays whole, so the failure comes from decoding and not from
    // reading the size.
    const std::vector<std::uint8_t> cut(small.begin(), small.begin() + small.size() - 20);
    const auto lossless = webp(64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 77));
    // The size fields end at byte 25, so 40 bytes still give a valid header with too little pixel
    // data behind it.
    const std::vector<std::uint8_t> cut_webp(lossless.begin(), lossless.begin() + 40);
    std::vector<std::uint8_t> no_vp8(lossless);
    no_vp8[12] = 'X';  // no known chunk after the signature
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
        {"webp past the limit", webp_declaring(lossless, 9000, 1), "picture too large: 9000x1"},
        {"webp without an image chunk", no_vp8, "cannot read picture header: bad WebP header"},
        {"truncated webp", cut_webp, "cannot decode picture: bad WebP data"},
    };
    for (const auto& c : cases) {
        auto decoded = engine::decode_image(c.bytes);
        ASSERT_FALSE(decoded) << c.what;
        EXPECT_EQ(decoded.error(), c.error) << c.what;
    }
}

TEST(DecodeImage, TheLargestSideIsAccepted) {
    // A single row reaches the largest width while needing only four bytes per pixel of that one
    // side.
    std::vector<std::uint8_t> row(std::size_t(engine::max_image_side) * 4, 200);
    auto decoded = engine::decode_image(png(int(engine::max_image_side), 1, row));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->width, engine::max_image_side);
    EXPECT_EQ(decoded->rgba.size(), row.size());
}

}  // namespace
