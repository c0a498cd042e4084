// The ring menu's buttons: the download names and directory by tables, and the system on the
// engine core with a real network handle joined to the scripted server, which also serves the
// downloaded bytes, and a real content service without a node.

#include "net_world.hpp"
#include "startup/dirs.hpp"
#include "ui/components.hpp"
#include "ui/ring_actions.hpp"
#include "world/local_player.hpp"

#include <gmock/gmock.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>

using namespace net_test;
using client_core::content::ContentEvent;
using space_protocol::projection::WorldObject;
using ui::RingAction;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

namespace {

// The content id shared by the test objects; the download test also uses it as the name of the
// served file, which is how the bytes are found.
constexpr const char* key = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG";

// Without a name the download name is made from the id plus ".png", so tests that pass nullopt
// choose the id with that in mind.
WorldObject image(const std::string& id, std::optional<std::string> name, std::string cid = key) {
    WorldObject::Image i;
    i.base.id = id;
    i.name = std::move(name);
    i.cid = std::move(cid);
    return {i};
}
WorldObject file(const std::string& id, std::string name) {
    WorldObject::File f;
    f.base.id = id;
    f.name = std::move(name);
    f.cid = key;
    return {f};
}
// A box has no content to fetch, so it stands for an object that cannot be downloaded.
WorldObject box(const std::string& id) {
    WorldObject::Box b;
    b.base.id = id;
    return {b};
}

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an empty
// string, so a missing download shows up as a mismatch.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Directory iteration has no specified order, so the names are sorted before a test lists them.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The world with the four ring buttons and a downloads folder named in user-dirs.dirs.
struct RingWorld : NetWorld {
    // Created by the constructor inside the temporary home; tests put files here beforehand and
    // list it afterwards.
    fs::path downloads;

    // The options are built in a lambda called on the spot, since the base class needs them before
    // this constructor's body runs.
    RingWorld() : NetWorld([] {
        test_support::SpaceServerOptions options;
        options.fixture = {welcome_json(), ""};
        return options;
    }()) {
        join();
        downloads = home.root / "home" / "Downloads";
        fs::create_directories(downloads);
        fs::create_directories(home.root / "config");
        // The unnamed stream closes at the end of the statement, so the file is complete before it
        // is read. $HOME is written literally; expanding it is the job of the code under test.
        std::ofstream(home.root / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
        app.insert_resource(net::ContentService{client_core::content::ContentService::spawn(server->http_base())});
        world().init_resource<world::LocalPlayer>();
        world().init_resource<world::RingMenu>();
        // Bare buttons without the drawn interface: the system needs only the action and the
        // interaction state. The spawn order also decides which of two simultaneous presses is
        // handled first.
        for (RingAction a : {RingAction::Delete, RingAction::Duplicate, RingAction::Download, RingAction::Close})
            world().spawn(ui::RingButton{a}, ui::Interaction::None);
        app.add_systems(engine::Schedule::Update, ui::ring_actions);
        // One run with nothing pressed before the tests start. The log is cleared after it, so
        // that lines from joining do not enter the tests' counts.
        app.update();
        state().log_lines.clear();
    }
    void open(const std::string& target) { world().resource_mut<world::RingMenu>().target = target; }
    // The buttons pressed as one drawn frame leaves them, one run of the system, then released.
    void press(std::initializer_list<RingAction> actions) {
        // The matching entities are gathered first and changed after the query has ended; the same
        // list then serves to release them.
        std::vector<engine::Entity> pressed;
        for (auto [e, button] : world().query<const ui::RingButton>())
            if (std::find(actions.begin(), actions.end(), button.action) != actions.end()) pressed.push_back(e);
        for (auto e : pressed) world().get_mut<ui::Interaction>(e) = ui::Interaction::Pressed;
        app.update();
        for (auto e : pressed) world().get_mut<ui::Interaction>(e) = ui::Interaction::None;
        // The run after the release lets the system see the buttons up. Without it a second
        // press() of the same action would look like a button still held and do nothing.
        app.update();
    }
    std::optional<std::string> target() { return world().resource<world::RingMenu>().target; }
    // The paths of the next `count` Saved events.
    std::vector<fs::path> saved(std::size_t count) {
        // Polls until enough files are saved or ten seconds pass, so the result can be shorter
        // than count and callers check its size. A failed download is reported as a test failure
        // at once, but the wait goes on.
        std::vector<fs::path> paths;
        // Looked up on each call, so it follows the service that the download test puts in place
        // of the fixture's.
        auto& content = world().resource_mut<net::ContentService>().value;
        for (auto end = std::chrono::steady_clock::now() + 10s; paths.size() < count && std::chrono::steady_clock::now() < end;) {
            for (auto& e : content.poll()) {
                if (auto* s = std::get_if<ContentEvent::Saved>(&e.value)) paths.push_back(s->path);
                if (auto* f = std::get_if<ContentEvent::Failed>(&e.value)) ADD_FAILURE() << f->error;
            }
            std::this_thread::sleep_for(5ms);
        }
        return paths;
    }
};

}  // namespace

TEST(DownloadName, LastComponentWithoutControlsWithinTheByteLimit) {
    // Two bytes in UTF-8, so a cut at a fixed byte count could split it.
    const std::string e_acute = "\xC3\xA9";
    std::string long_name = "a";
    for (int i = 0; i < 150; ++i) long_name += e_acute;  // 301 bytes
    // The limit is 250 bytes, but 1 + 2 × 124 = 249 and one more character would make 251. The
    // name therefore ends at 249 and keeps whole characters.
    std::string cut = "a";
    for (int i = 0; i < 124; ++i) cut += e_acute;  // 249 bytes: the 125th character would pass 250
    // The rows fix an order of work: controls go before the dot names are refused, so ".\x01."
    // turns into ".." and then into "download.bin". U+0085 is removed as one character of two
    // bytes. The NUL row gives its length, 12, because a plain C string would end at the NUL. No
    // name at all means there is nothing to download.
    const struct {
        const char* what;
        WorldObject object;
        std::optional<std::string> name;
    } cases[] = {
        {"named image", image("i", "photo.jpg"), "photo.jpg"},
        {"image without a name", image("e1", std::nullopt), "e1.png"},
        {"image id with a slash", image("x/../y", std::nullopt), "y.png"},
        {"file", file("f", "report.pdf"), "report.pdf"},
        {"parent steps", file("f", "../../x"), "x"},
        {"absolute", file("f", "/tmp/x"), "x"},
        {"trailing slash", file("f", "dir/"), "download.bin"},
        {"dot", file("f", "."), "download.bin"},
        {"dot dot", file("f", "a/.."), "download.bin"},
        {"controls", file("f", "a\nb\tc\x7f" "d\xC2\x85" "e\x1b.txt"), "abcde.txt"},
        {"NUL", file("f", std::string("evil\0.sh.txt", 12)), "evil.sh.txt"},
        {"only controls", file("f", "\x01\x02"), "download.bin"},
        {"dots around a control", file("f", ".\x01."), "download.bin"},
        {"300-byte name", file("f", long_name), cut},
        {"Japanese kept", file("f", "写真.png"), "写真.png"},
        {"box", box("b"), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ui::download_name(c.object), c.name) << c.what;
        if (auto n = ui::download_name(c.object)) {
            EXPECT_LE(n->size(), ui::download_name_limit) << c.what;
        }
    }
}

TEST(DownloadDir, FromUserDirsDirsElseNone) {
    // Only a quoted value that is absolute or starts with $HOME counts, under exactly this key;
    // anything else gives no directory. Blanks around the equals sign are allowed and \" stands
    // for a quote.
    const struct {
        const char* what;
        std::optional<std::string> file;  // user-dirs.dirs; none: no file
        std::optional<std::string> dir;   // relative to HOME when it does not start with "/"
    } cases[] = {
        {"home relative", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "Downloads"},
        {"absolute", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"/srv/dl\"\n", "/srv/dl"},
        {"blanks and a space in the name", "  XDG_DOWNLOAD_DIR = \"$HOME/my files\"", "my files"},
        {"escaped quote", R"(XDG_DOWNLOAD_DIR="$HOME/a \"b\"")", "a \"b\""},
        {"the last entry wins", "XDG_DOWNLOAD_DIR=\"/one\"\nXDG_DOWNLOAD_DIR=\"/two\"\n", "/two"},
        {"commented out", "# XDG_DOWNLOAD_DIR=\"/no\"\n", std::nullopt},
        {"relative value", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
        {"unquoted", "XDG_DOWNLOAD_DIR=/srv/dl\n", std::nullopt},
        {"another key", "XDG_DOWNLOAD_DIRS=\"/x\"\n", std::nullopt},
        {"no entry", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt},
        {"no file", std::nullopt, std::nullopt},
    };
    TempHome home;
    const fs::path h = home.root / "home";
    ::setenv("HOME", h.c_str(), 1);
    for (const char* config_home : {"abs", "relative"}) {
        // A relative XDG_CONFIG_HOME is ignored for ~/.config.
        const bool absolute = std::string(config_home) == "abs";
        // In the relative round the file lies in ~/.config while the variable says "config", so a
        // result can only come from the fallback.
        const fs::path config = absolute ? home.root / "config" : h / ".config";
        ::setenv("XDG_CONFIG_HOME", absolute ? config.c_str() : "config", 1);
        for (const auto& c : cases) {
            // Both possible places are emptied for each case, or a file from the previous one
            // would answer for "no file".
            fs::remove_all(home.root / "config");
            fs::remove_all(h / ".config");
            fs::create_directories(config);
            if (c.file) std::ofstream(config / "user-dirs.dirs") << *c.file;
            std::optional<fs::path> want;
            // Mirrors the table's convention: "/srv/dl" is taken as it stands, "my files" becomes
            // a path under the temporary home.
            if (c.dir) want = c.dir->front() == '/' ? fs::path(*c.dir) : h / *c.dir;
            EXPECT_EQ(startup::download_dir(), want) << c.what << " " << config_home;
        }
    }
}

TEST(RingActions, DeleteEndsTheHoldLocallyWithoutARelease) {
    RingWorld w;
    auto& player = w.world().resource_mut<world::LocalPlayer>();
    // All three parts of a hold are set, so that the checks below show each of them cleared, not
    // just the held id.
    player.held = "o";
    player.carry_state = world::Carry{"o"};
    player.pending_claim = "cmd";
    w.open("o");
    w.press({RingAction::Delete});
    // The list must hold exactly this message, which is what rules out a separate release. Ids
    // made at random show as <id>.
    EXPECT_THAT(w.sent(1), ElementsAre(R"({"type":"space_mutate","mutation":{"op":"delete","commandId":"<id>","entityId":"o"}})"));
    const auto& p = w.world().resource<world::LocalPlayer>();
    EXPECT_FALSE(p.held);
    EXPECT_FALSE(p.carry_state);
    EXPECT_FALSE(p.pending_claim);
    EXPECT_THAT(w.log(), ElementsAre("削除しました"));
    EXPECT_FALSE(w.target());

    // Deleting another object leaves the hold alone.
    w.world().resource_mut<world::LocalPlayer>().held = "kept";
    w.open("o");
    w.press({RingAction::Delete});
    EXPECT_EQ(w.world().resource<world::LocalPlayer>().held, "kept");
}

TEST(RingActions, DuplicateSendsThreeDifferentIds) {
    RingWorld w;
    w.open("o");
    w.press({RingAction::Duplicate});
    EXPECT_THAT(w.sent(1),
                ElementsAre(R"({"type":"space_mutate","mutation":{"op":"duplicate","commandId":"<id>","entityId":"o","newEntityId":"<id>"}})"));
    std::set<std::string> ids;
    // Matches random UUIDs in lower case: the third group starts with the version, 4, and the
    // fourth with the variant, 8 to b.
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    // The raw frames are searched because sent() shows the ids only as <id>.
    for (const auto& f : w.server->frames())
        for (auto it = std::sregex_iterator(f.data.begin(), f.data.end(), uuid); it != std::sregex_iterator(); ++it) ids.insert(it->str());
    // The command id and the new entity's id. A set drops duplicates, so 2 also proves that they
    // differ; the source entity is "o" and does not match the pattern.
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_THAT(w.log(), ElementsAre("複製しました"));
    EXPECT_FALSE(w.target());

    // A button held down acts once: only a change to pressed counts, not the menu opened again.
    engine::Entity duplicate;
    for (auto [e, button] : w.world().query<const ui::RingButton>())
        if (button.action == RingAction::Duplicate) duplicate = e;
    // The first update sees the change to pressed, sends the second message and closes the menu.
    // It is then opened again with the button still down, and two more updates must do nothing.
    w.open("o");
    w.world().get_mut<ui::Interaction>(duplicate) = ui::Interaction::Pressed;
    w.app.update();
    w.open("o");
    w.app.update();
    w.app.update();
    // Asks for three messages and gives them 300 ms, so an unwanted third one has time to arrive;
    // two is the expected end.
    EXPECT_EQ(w.sent(3, 300ms).size(), 2u);
    EXPECT_EQ(w.target(), "o");
}

TEST(RingActions, CloseABoxDownloadOrNoTargetOnlyCloseTheMenu) {
    RingWorld w;
    w.state().projected_world.objects.insert_or_assign("b", box("b"));
    w.open("b");
    w.press({RingAction::Close});
    EXPECT_FALSE(w.target());
    w.open("b");
    w.press({RingAction::Download});
    EXPECT_FALSE(w.target());
    // The target need not exist any more: an id without an object still closes the menu and starts
    // no download.
    w.open("gone");
    w.press({RingAction::Download});
    EXPECT_FALSE(w.target());
    w.press({RingAction::Delete});  // the menu is closed: nothing happens
    // Two presses seen in one run: the first closes the menu, the second finds no target.
    w.open("b");
    // Delete was spawned first and is handled first. It clears the target, so Duplicate finds none
    // and sends nothing.
    w.press({RingAction::Delete, RingAction::Duplicate});
    // Counts the whole test: of all the presses above only this Delete may send a message and log
    // a line.
    EXPECT_EQ(w.sent(2, 300ms).size(), 1u);
    EXPECT_EQ(w.log().size(), 1u);
}

TEST(RingActions, DownloadsSaveTheServedBytesWithoutReplacingAnyFile) {
    RingWorld w;
    const std::string picture = "\x89PNG served bytes";
    fs::create_directories(w.home.root / "media");
    // Stored under the content id, with no extension, since that is the name the server is asked
    // for.
    std::ofstream(w.home.root / "media" / key, std::ios::binary) << picture;
    // A server of its own for the bytes: the folder is named at the start, after the home exists.
    test_support::SpaceServerOptions media;
    media.media_dir = w.home.root / "media";
    auto started = test_support::SpaceServer::start(media);
    ASSERT_TRUE(started) << started.error();
    // Replaces the service the fixture made, which points at a server without a media folder.
    w.world().insert_resource(net::ContentService{client_core::content::ContentService::spawn((*started)->http_base())});

    auto& objects = w.state().projected_world.objects;
    objects.insert_or_assign("e1", image("e1", std::nullopt));
    objects.insert_or_assign("doc", file("doc", "report.pdf"));
    objects.insert_or_assign("up", file("up", "../../x"));
    // Already there before the download of the same name, which must therefore take "report
    // (1).pdf" and leave this content alone.
    std::ofstream(w.downloads / "report.pdf") << "the user's own";

    // "e1" comes twice to make the second download number itself after the first, and "up" must
    // end inside the downloads folder although its name climbs out of it.
    for (const char* id : {"e1", "e1", "doc", "up"}) {
        w.open(id);
        w.press({RingAction::Download});
        EXPECT_FALSE(w.target());
        // One at a time, so that the numbering follows the order of the presses.
        ASSERT_EQ(w.saved(1).size(), 1u) << id;
    }
    // Sorted by byte, a space comes before a dot, so "e1 (1).png" precedes "e1.png".
    EXPECT_THAT(names_in(w.downloads), ElementsAre("e1 (1).png", "e1.png", "report (1).pdf", "report.pdf", "x"));
    EXPECT_EQ(read(w.downloads / "e1.png"), picture);
    EXPECT_EQ(read(w.downloads / "e1 (1).png"), picture);
    EXPECT_EQ(read(w.downloads / "report (1).pdf"), picture);
    EXPECT_EQ(read(w.downloads / "report.pdf"), "the user's own");
    EXPECT_EQ(w.log().size(), 4u);
    EXPECT_EQ(w.log().front(), "ダウンロードを開始しました");

    // Without a download directory: the working directory.
    fs::remove(w.home.root / "config" / "user-dirs.dirs");
    // The working directory belongs to the whole process, so it is kept here and put back before
    // the checks, whatever their outcome.
    const fs::path cwd = fs::current_path();
    const fs::path work = w.home.root / "work";
    fs::create_directories(work);
    fs::current_path(work);
    w.open("up");
    w.press({RingAction::Download});
    // Waits for the file before the directory is changed back, because the path is relative and
    // has to be resolved while it still means the work folder.
    const auto saved = w.saved(1);
    fs::current_path(cwd);
    // No number is added: the "x" saved earlier is in the downloads folder, and only the folder
    // being written to matters.
    EXPECT_THAT(saved, ElementsAre(fs::path("./x")));
    EXPECT_EQ(read(work / "x"), picture);
}
