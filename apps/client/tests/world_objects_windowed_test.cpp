// Shared objects as a user meets them: the real client under Xvfb joined to the scripted server,
// which also serves the pictures under "/media/"; what is drawn is read back from the window by
// region colours, and carrying is driven by real X input (XTest).

#include "net_world.hpp"
#include "process.hpp"
#include "windowed_fixture.hpp"
#include "world_windowed.hpp"
#include "windowed_fixture.hpp"

#include <space_protocol/json.hpp>
#include <test_support/space_server.hpp>

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>
#include <webp/encode.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>

using namespace windowed_test;
using space_protocol::Json;
using x11_screen::describe;
using x11_screen::Rgb;

namespace {

constexpr const char* blue_key = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG";
constexpr const char* corrupt_key = "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn";

Json object(const std::string& id, Json dimensions) { return {{"id", id}, {"version", 1}, {"dimensions", std::move(dimensions)}}; }

// The red box straight ahead of the standing player (eye at (0, 1.6, 4) looking along -Z), its
// base at eye level so that the ray from the eye passes through its lower part.
Json red_box() {
    return object("box", {{"entity.kind", "box"}, {"space.position", {0.0, 1.6, 0.0}}, {"box.color", "#ff0000"}, {"box.size", 0.6}});
}

void write_png(const fs::path& path, int side, std::array<std::uint8_t, 4> rgba) {
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < side * side; ++i) pixels.insert(pixels.end(), rgba.begin(), rgba.end());
    std::ofstream out(path, std::ios::binary);
    stbi_write_png_to_func([](void* o, void* data, int size) { static_cast<std::ofstream*>(o)->write(static_cast<char*>(data), size); },
                           &out, side, side, 4, pixels.data(), side * 4);
}

// The same picture as a lossless WebP file.
void write_webp(const fs::path& path, int side, std::array<std::uint8_t, 4> rgba) {
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < side * side; ++i) pixels.insert(pixels.end(), rgba.begin(), rgba.end());
    std::uint8_t* encoded = nullptr;
    const std::size_t size = WebPEncodeLosslessRGBA(pixels.data(), side, side, side * 4, &encoded);
    ASSERT_GT(size, 0u);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(encoded), std::streamsize(size));
    WebPFree(encoded);
}

// Where a point of the plane z = 0 shows from the standing eye.
std::pair<int, int> project(float x, float y) { return world_test::project(x, y, 0.0f); }

class ObjectsWindowed : public world_test::WorldWindowedTest {
protected:
    void start(Json objects) {
        test_support::SpaceServerOptions options;
        options.fixture = {world_test::world_welcome(objects), ""};
        options.media_dir = home.root / "media";
        ASSERT_NO_FATAL_FAILURE(start_client(options));
        ASSERT_NO_FATAL_FAILURE(open_window());
        // In the world once the client's poses arrive.
        ASSERT_TRUE(server->wait_for([](const test_support::Frame& f) { return f.data.find("\"self-entity\"") != std::string::npos; }, 60s))
            << client->stderr_text();
    }
    // Reads the window's current picture; false when it could not be read.
    bool capture() {
        shot = x11_screen::capture(display, window, 1280, 720);
        return shot.width != 0;
    }
    Rgb at(int x, int y) const { return shot.at(x, y); }
    Rgb mean(std::pair<int, int> centre, int half = 8) const { return shot.mean_around(centre, half); }
    // Texts the server received about object `id`, fresh ids replaced.
    std::vector<std::string> mutations_of(const std::string& id) const {
        std::vector<std::string> out;
        for (const auto& f : server->frames())
            if (f.kind == test_support::FrameKind::Text && f.data.find("\"entityId\":\"" + id + "\"") != std::string::npos)
                out.push_back(net_test::without_ids(f.data));
        return out;
    }
    void button(unsigned b, bool down) {
        x11_screen::button(display, b, down);
        std::this_thread::sleep_for(400ms);  // a few frames see each step
    }

    x11_screen::Shot shot;
};

}  // namespace

TEST_F(ObjectsWindowed, BoxPictureAndFilePanelInTheirColoursACorruptPictureStaysGrey) {
    fs::create_directories(home.root / "media");
    write_png(home.root / "media" / blue_key, 16, {0, 0, 255, 255});
    std::ofstream(home.root / "media" / corrupt_key) << "a text file published as an image";
    Json objects = Json::array({
        red_box(),
        object("pic", {{"entity.kind", "image"}, {"space.position", {-1.6, 1.3, 0.0}}, {"content.cid", blue_key},
                       {"content.width", 1.0}, {"content.height", 1.0}}),
        object("bad", {{"entity.kind", "image"}, {"space.position", {1.6, 1.3, 0.0}}, {"content.cid", corrupt_key},
                       {"content.width", 1.0}, {"content.height", 1.0}}),
        object("doc", {{"entity.kind", "file"}, {"space.position", {-1.6, 0.0, 0.0}}, {"content.cid", corrupt_key},
                       {"content.name", "notes.txt"}}),
        object("lnk", {{"entity.kind", "link"}, {"space.position", {1.6, 0.0, 0.0}}, {"content.url", "https://example.org/"}}),
    });
    ASSERT_NO_FATAL_FAILURE(start(objects));

    // The picture arrives over HTTP once the embedded node gives up on it.
    const auto picture = project(-1.6f, 1.8f);
    bool blue = false;
    for (auto end = std::chrono::steady_clock::now() + 45s; !blue && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(250ms);
        ASSERT_TRUE(capture());
        const Rgb c = mean(picture);
        blue = c.b > 200 && c.r < 60 && c.g < 60;
    }
    ASSERT_TRUE(blue) << "the picture is " << describe(mean(picture)) << "\n" << client->stderr_text();
    std::this_thread::sleep_for(500ms);  // the corrupt picture's bytes came with the same round
    ASSERT_TRUE(capture());

    const Rgb box = mean(project(0, 1.75f));
    EXPECT_GT(box.r, box.g + 80) << describe(box);
    EXPECT_GT(box.r, box.b + 80) << describe(box);
    const Rgb grey = mean(project(1.6f, 1.8f));
    EXPECT_NEAR(grey.r, grey.g, 8) << describe(grey);
    EXPECT_NEAR(grey.g, grey.b, 8) << describe(grey);
    EXPECT_GT(grey.r, 60) << describe(grey);
    EXPECT_LT(grey.r, 200) << describe(grey);
    // The file panel's slate blue, and the link's deeper blue beside it.
    const Rgb file = mean(project(-1.6f, 0.6f));
    EXPECT_GT(file.b, file.r + 15) << describe(file);
    EXPECT_GT(file.g, file.r) << describe(file);
    const Rgb link = mean(project(1.6f, 0.6f));
    EXPECT_GT(link.b, link.r + 40) << describe(link);
    EXPECT_GT(link.b - link.r, file.b - file.r) << describe(link) << " " << describe(file);

    // The file's name above its panel, in white; the box has no label.
    auto bright = [&](float x0, float x1, float y) {
        int n = 0;
        for (int py = project(0, y).second - 12; py <= project(0, y).second + 12; ++py)
            for (int px = project(x0, y).first; px < project(x1, y).first; ++px) {
                const Rgb c = at(px, py);
                n += c.r > 200 && c.g > 200 && c.b > 200;
            }
        return n;
    };
    EXPECT_GT(bright(-2.0f, -1.2f, 1.36f), 100);
    EXPECT_EQ(bright(-0.4f, 0.4f, 1.36f), 0);

    std::vector<std::string> media;
    for (const auto& r : server->media_requests()) media.push_back(r.target + " " + std::to_string(r.status));
    std::sort(media.begin(), media.end());
    EXPECT_EQ(media, (std::vector<std::string>{std::string("/media/") + corrupt_key + " 200", std::string("/media/") + blue_key + " 200"}));
}

TEST_F(ObjectsWindowed, PicturesShowTheirFilesColoursAndHideTheGridBehindThem) {
    struct Picture {
        const char* key;
        std::array<std::uint8_t, 3> rgb;
        bool webp;
        float x;
    };
    // Standing on the ground 6 m ahead, the grey one in the middle over the axis line x = 0;
    // behind their lower halves lie the ground and the grid lines z = -3 and z = -4. They are
    // farther from the eye than the middle of the grid, which Filament would draw after them by
    // distance alone.
    const std::vector<Picture> pictures = {
        {"QmQiRFRsSRJPP8ads1MZBvjuqTwoEPY3u8dbXfNR5BzdvK", {255, 255, 255}, false, -1.6f},
        {"QmPZg1StXF3au67rt68TwdfgvqzGyvMyFFf9pMRnBsZ9zr", {128, 128, 128}, false, 0.0f},
        {"QmaH284cXS7NL61pkYUvCDdRBmGsYjzDrY64gUkLH3nEX4", {20, 200, 20}, false, -0.8f},
        {"QmW4rxDqfEwhkPaHSeri3CZpeQK9q86Ew1TDUvmqmMTgq4", {20, 40, 230}, false, 0.8f},
        {"QmQnDwirKHTmpqhFChFsTpK7YxhNLFBZKTAydPf6q9i9bW", {255, 128, 0}, true, 1.6f},
    };
    fs::create_directories(home.root / "media");
    Json objects = Json::array();
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const Picture& p = pictures[i];
        const std::array<std::uint8_t, 4> rgba = {p.rgb[0], p.rgb[1], p.rgb[2], 255};
        if (p.webp) ASSERT_NO_FATAL_FAILURE(write_webp(home.root / "media" / p.key, 16, rgba));
        else write_png(home.root / "media" / p.key, 16, rgba);
        objects.push_back(object("pic" + std::to_string(i),
                                 {{"entity.kind", "image"}, {"space.position", {p.x, 0.0, -2.0}}, {"content.cid", p.key},
                                  {"content.width", 0.7}, {"content.height", 0.7}}));
    }
    ASSERT_NO_FATAL_FAILURE(start(objects));
    auto off_by = [](Rgb c, std::array<std::uint8_t, 3> want) {
        return std::max({std::abs(c.r - want[0]), std::abs(c.g - want[1]), std::abs(c.b - want[2])});
    };
    // The pictures arrive over HTTP once the embedded node gives up on them.
    auto drawn = [&](const Picture& p) { return mean(world_test::project(p.x, 0.35f, -2.0f), 10); };
    bool all = false;
    for (auto end = std::chrono::steady_clock::now() + 60s; !all && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(250ms);
        ASSERT_TRUE(capture());
        all = std::ranges::all_of(pictures, [&](const Picture& p) { return off_by(drawn(p), p.rgb) <= 12; });
    }
    for (const Picture& p : pictures)
        EXPECT_LE(off_by(drawn(p), p.rgb), 12) << "the picture at x = " << p.x << " is drawn " << describe(drawn(p));
    // The grey picture's lower half, where the ground and its lines are behind it, is grey
    // throughout: no line shows through, however faint.
    const auto [left, top] = world_test::project(-0.32f, 0.32f, -2.0f);
    const auto [right, bottom] = world_test::project(0.32f, 0.03f, -2.0f);
    int off = 0;
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x) off += off_by(at(x, y), pictures[1].rgb) > 6;
    EXPECT_EQ(off, 0) << "pixels of the grey picture's lower half off its grey; mean "
                      << describe(shot.mean(left, top, right, bottom));
}

TEST_F(ObjectsWindowed, RightButtonCarriesTheBoxAndTheWheelPushesItAway) {
    ASSERT_NO_FATAL_FAILURE(start(Json::array({red_box()})));
    // The pointer over the window; the view ray, not the pointer, picks what is taken.
    ASSERT_TRUE(x11_screen::window_size(display, window));
    x11_screen::move_pointer(display, window, 640, 360);
    std::this_thread::sleep_for(300ms);

    button(3, true);
    button(4, true);  // one notch away from the user
    button(4, false);
    button(3, false);

    const std::string claim = R"({"type":"space_mutate","mutation":{"op":"claim","commandId":"<id>","entityId":"box"}})";
    const std::string release = R"({"type":"space_mutate","mutation":{"op":"release","commandId":"<id>","entityId":"box"}})";
    auto patch = [](const std::string& z) {
        return R"({"type":"space_mutate","mutation":{"op":"patch","commandId":"<id>","entityId":"box","set":{"space.pitch":0.0,"space.position":[0.0,1.600000023841858,)" +
               z + R"(],"space.scale":1.0,"space.yaw":0.0}}})";
    };
    // Taken 4 m ahead; one notch makes that 4 x 1.08 (in 32-bit floats), at the same height.
    const std::string before = patch("0.0"), after = patch("-0.32000017166137695");

    std::vector<std::string> got;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms))
        if (got = mutations_of("box"); !got.empty() && got.back() == release) break;
    ASSERT_GE(got.size(), 4u) << client->stderr_text();
    EXPECT_EQ(got.front(), claim);
    EXPECT_EQ(got.back(), release);
    // Patches where it was taken, then where the wheel put it; the last one right before the release.
    std::size_t i = 1;
    while (i + 1 < got.size() && got[i] == before) ++i;
    EXPECT_GT(i, 1u) << "no patch before the wheel";
    const std::size_t first_after = i;
    while (i + 1 < got.size() && got[i] == after) ++i;
    EXPECT_GT(i, first_after) << "no patch after the wheel";
    EXPECT_EQ(i, got.size() - 1) << "unexpected: " << got[i];
    EXPECT_EQ(got[got.size() - 2], after);
}
