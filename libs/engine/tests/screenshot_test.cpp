/*
 * Saves a tiny picture with save_screenshot and inspects the result on disk. The fixture gives
 * each test its own directory and picture. The tests then decode the written files with stb_image,
 * replace an existing file while it is open, and check the error text of saves that must fail.
 */
#include <gtest/gtest.h>
#include <stb_image.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/render/screenshot.hpp"

namespace {

using namespace engine;
namespace fs = std::filesystem;

class SaveScreenshot : public ::testing::Test {
protected:
    SaveScreenshot() {
        // The process id and test name keep parallel runs apart. A directory left by an earlier
        // process with the same id is removed first, so the file count in a later test starts from
        // nothing.
        dir = fs::temp_directory_path() / ("engine_shot_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        // 2x2: red, green / blue, white, with a half-transparent alpha that must not reach the file.
        picture = Image::from_rgba8(2, 2, {255, 0, 0, 128, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 0});
    }
    ~SaveScreenshot() override { fs::remove_all(dir); }

    fs::path dir;
    Image picture;
};

TEST_F(SaveScreenshot, WritesRgbInTheFormatOfTheExtension) {
    struct Row {
        const char* name;
        const char* magic;
        bool lossless;
    };
    // The extension decides the format whatever its case. JPEG changes pixel values, so those rows
    // check only the signature, size and channel count.
    const Row rows[] = {{"a.png", "\x89PNG", true}, {"b.PNG", "\x89PNG", true}, {"c.bmp", "BM", true},
                        {"d.jpg", "\xFF\xD8\xFF", false}, {"e.JPEG", "\xFF\xD8\xFF", false}, {"f.tga", "", true}};
    for (const Row& r : rows) {
        fs::path path = dir / r.name;
        ASSERT_TRUE(save_screenshot(path, picture)) << r.name;
        std::ifstream in(path, std::ios::binary);
        std::string head(4, '\0');
        in.read(head.data(), 4);
        EXPECT_TRUE(head.starts_with(r.magic)) << r.name;
        int w = 0, h = 0, channels = 0;
        // Asking for 0 channels keeps the file's own count, so an alpha channel written by mistake
        // would show up as 4.
        unsigned char* pixels = stbi_load(path.c_str(), &w, &h, &channels, 0);
        ASSERT_NE(pixels, nullptr) << r.name;
        EXPECT_EQ(w, 2);
        EXPECT_EQ(h, 2);
        EXPECT_EQ(channels, 3) << r.name;  // RGB without alpha
        if (r.lossless) {
            // Four pixels of three bytes, top row first: the input with each fourth byte dropped.
            const unsigned char expected[] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
            for (int i = 0; i < 12; ++i) EXPECT_EQ(pixels[i], expected[i]) << r.name << " byte " << i;
        }
        stbi_image_free(pixels);
    }
}

TEST_F(SaveScreenshot, ReplacesAnOlderPictureWhole) {
    const fs::path path = dir / "shot.png";
    { std::ofstream(path, std::ios::binary) << "older picture"; }
    // A reader of the older file, such as a program waiting for the picture, keeps what it opened.
    std::ifstream reader(path, std::ios::binary);
    // The reader is already open but has read nothing yet. Writing into the same file would change
    // what it sees; putting a new file in its place leaves the old contents to the open stream.
    ASSERT_TRUE(save_screenshot(path, picture));
    std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, "older picture");
    int w = 0, h = 0, channels = 0;
    unsigned char* pixels = stbi_load(path.c_str(), &w, &h, &channels, 0);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(w, 2);
    stbi_image_free(pixels);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "a temporary file was left";
}

TEST_F(SaveScreenshot, ReportsWhatWentWrong) {
    // The parent directory does not exist, and save_screenshot is expected to report that instead
    // of creating it.
    fs::path unwritable = dir / "missing" / "shot.png";
    struct Row {
        fs::path path;
        Image image;
        std::string error;
    };
    const Row rows[] = {
        {dir / "shot.gif", picture, "unsupported screenshot format: " + (dir / "shot.gif").string()},
        {dir / "shot", picture, "unsupported screenshot format: " + (dir / "shot").string()},
        {dir / "shot.png", Image{}, "empty screenshot"},
        {unwritable, picture, "cannot write screenshot: " + unwritable.string()},
    };
    for (const Row& r : rows) {
        auto saved = save_screenshot(r.path, r.image);
        ASSERT_FALSE(saved) << r.path;
        EXPECT_EQ(saved.error(), r.error);
        // A failed save must leave nothing under the requested name.
        EXPECT_FALSE(fs::exists(r.path));
    }
}

}  // namespace
