// The lobby's behaviour and the visibility of the three parts, on the engine core with a real
// network handle and the scripted space server; one test drives the drawn lobby through ImGui's
// own input, as the window layer would.

#include "app_state.hpp"
#include "net/state.hpp"
#include "process.hpp"
#include "ui/components.hpp"
#include "ui/lobby.hpp"
#include "ui/plugin.hpp"
#include "world/local_player.hpp"

#include <client_core/config.hpp>
#include <engine/core/app.hpp>
#include <engine/frame_loop.hpp>
#include <engine/input.hpp>
#include <engine/render/components.hpp>
#include <engine/ui.hpp>
#include <test_support/space_server.hpp>

#include <gmock/gmock.h>
#include <imgui.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

// The key the lobby tests put into LogicalKeys::pressed to stand for Enter. The steps table
// further down has a bool member of the same name, which is reached only as s.enter.
const engine::LogicalKey enter{engine::LogicalKey::Named::Enter, {}};

// A world with the lobby's resources but no systems added here, so a test calls the ui functions
// itself and sees the effect of one call at a time. Members are destroyed in reverse order: the
// app goes first, then the server it talks to, then the temporary home.
struct Lobby {
    TempHome home;
    std::unique_ptr<test_support::SpaceServer> server;
    engine::App app;

    // With spawn false the interface is left to the caller: Drawn passes false and adds
    // ui::UiPlugin instead. HOME and XDG_CONFIG_HOME are process-wide, so each fixture points them
    // at its own temporary home before anything else runs.
    explicit Lobby(bool spawn = true) {
        ::setenv("HOME", (home.root / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home.root / "config").c_str(), 1);
        auto started = test_support::SpaceServer::start();
        // gtest's ASSERT macros return from the function, which a constructor does not allow, so a
        // server that fails to start is reported by throwing.
        if (!started) throw std::runtime_error(started.error());
        server = std::move(*started);
        client_core::config::ClientConfig config;
        config.server = server->ws_url();
        // The network state gets the same address as the configuration, because the status text is
        // built from the state while the server field is filled from the configuration.
        net::NetState state;
        state.server_url = config.server;
        app.insert_resource(net::ClientConfig{config})
            .insert_resource(std::move(state))
            .insert_resource(net::NetHandle{client_core::net::client::NetHandle::spawn(std::nullopt)})
            .insert_resource(engine::LogicalKeys{})
            .insert_resource(world::RingMenu{});
        app.init_state<AppState>();
        if (spawn) ui::spawn_ui(app.world());
    }
    engine::World& world() { return app.world(); }
    const net::NetState& state() { return world().resource<net::NetState>(); }
    // A request only waits in NextState until an update carries it out, and setting it again
    // replaces one still pending. After this returns the state is s.
    void set_state(AppState s) {
        world().resource_mut<engine::NextState<AppState>>().set(s);
        app.update();  // the transition
    }
    // Returns a reference to the T of the first entity that carries Marker, so a write through it
    // changes the component itself. A marker is expected on a single entity; with several, the
    // rest are never looked at. One test keeps the reference across updates, which relies on the
    // component staying where it is.
    template <class Marker, class T>
    T& node() {
        // The casts silence unused-binding warnings. The comma expression ends in value, an
        // lvalue, so the reference leads to the component and not to a copy.
        for (auto [e, marker, value] : world().query<const Marker, T>()) return (void)e, (void)marker, value;
        throw std::logic_error("no such node");
    }
    // Picks the lines of connection attempts by the word between name and address, so other lines
    // that the network code logs do not disturb the counts.
    std::vector<std::string> connect_lines() {
        std::vector<std::string> out;
        for (const auto& line : state().log_lines)
            if (line.find(" として ") != std::string::npos) out.push_back(line);
        return out;
    }
    std::string saved_config() {
        std::ifstream in(home.root / "config/tevra-client/config.json");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Waits up to ten seconds for the join message on one connection. Connections count from 0,
    // and callers assert on the optional before they read it.
    std::optional<test_support::Frame> join(std::size_t connection) {
        return server->wait_for(
            [&](const test_support::Frame& f) { return f.connection == connection && f.data.find("space_join") != std::string::npos; },
            10s);
    }
};

TEST(LobbyStatusText, EveryStatus) {
    // The loss member has a default, so rows in which nothing ended the connection can leave it
    // out.
    struct Row {
        net::NetStatus status;
        std::vector<std::string> log;
        std::string text;
        std::optional<std::string> loss = std::nullopt;
    };
    // While reconnecting, the first line is the loss text if there is one, else the newest log
    // line, else a fixed sentence. An empty newest line still counts as a line, hence the text
    // that starts with a break. Control characters are dropped, not replaced: "kicked\tout"
    // becomes "kickedout". Idle ignores its log.
    const Row rows[] = {
        {net::NetStatus::Idle, {"x"}, "接続先: ws://h/ws"},
        {net::NetStatus::Connecting, {}, "接続中: ws://h/ws"},
        {net::NetStatus::Online, {}, "接続しました"},
        {net::NetStatus::Reconnecting, {}, "接続できません\n再試行中: ws://h/ws"},
        {net::NetStatus::Reconnecting, {"old", "connection refused"}, "connection refused\n再試行中: ws://h/ws"},
        {net::NetStatus::Reconnecting, {"old", ""}, "\n再試行中: ws://h/ws"},
        // A newest line carrying a line break of its own still takes one line.
        {net::NetStatus::Reconnecting, {"bad\nname"}, "badname\n再試行中: ws://h/ws"},
        // What ended the connection shows, not the reconnect notice logged after it.
        {net::NetStatus::Reconnecting,
         {"サーバーメッセージが大きすぎます (上限 64 MiB)", "接続が切れました。再接続します"},
         "サーバーメッセージが大きすぎます (上限 64 MiB)\n再試行中: ws://h/ws",
         "サーバーメッセージが大きすぎます (上限 64 MiB)"},
        {net::NetStatus::Reconnecting, {}, "kickedout\n再試行中: ws://h/ws", "kicked\tout"},
    };
    for (const Row& r : rows) {
        net::NetState s;
        s.status = r.status;
        s.loss_text = r.loss;
        s.server_url = "ws://h/ws";
        // Lines go in through log() in table order, so the last one in a row is the newest: with
        // "old" then "connection refused" the second is shown.
        for (const auto& l : r.log) s.log(l);
        EXPECT_EQ(ui::lobby_status_text(s), r.text) << int(r.status);
    }
}

TEST(SpawnUi, FieldsAndStatusFromTheConfiguration) {
    Lobby l;
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ((l.node<ui::NameInput, ui::TextField>().text), "");
    EXPECT_EQ((l.node<ui::ServerInput, ui::TextField>().text), l.server->ws_url());
    EXPECT_EQ((l.node<ui::LobbyStatus, ui::UiText>().text), "接続先: " + l.server->ws_url());
    // The lobby spawns as Inherited, not Visible; the explicit Visible seen in the next test comes
    // from sync_visibility, which has not run here.
    EXPECT_EQ((l.node<ui::LobbyUi, engine::Visibility>()), engine::Visibility::Inherited);
    EXPECT_EQ((l.node<ui::HudUi, engine::Visibility>()), engine::Visibility::Hidden);
    // This order matters beyond this test: ring_states() reports the buttons in query order, and
    // its callers take the second entry to be Duplicate.
    std::vector<ui::RingAction> actions;
    for (auto [e, button] : l.world().query<const ui::RingButton>()) (void)e, actions.push_back(button.action);
    EXPECT_THAT(actions, ElementsAre(ui::RingAction::Delete, ui::RingAction::Duplicate, ui::RingAction::Download, ui::RingAction::Close));

    // The text does not follow the status by itself; update_lobby_status has to run after the
    // change.
    l.world().resource_mut<net::NetState>().status = net::NetStatus::Connecting;
    ui::update_lobby_status(l.world());
    EXPECT_EQ((l.node<ui::LobbyStatus, ui::UiText>().text), "接続中: " + l.server->ws_url());
}

TEST(SyncVisibility, FollowsTheStateAndTheRingTarget) {
    using V = engine::Visibility;
    struct Row {
        AppState state;
        bool target;
        V lobby, hud, ring;
    };
    // The lobby shows in both states outside the world, the HUD only inside it, and the ring only
    // inside it with a target set. A target left over while connecting must not bring the ring up.
    // The rows share one world, so the last one also checks that the HUD and the ring are hidden
    // again after both were showing.
    const Row rows[] = {
        {AppState::Lobby, false, V::Visible, V::Hidden, V::Hidden},
        {AppState::Lobby, true, V::Visible, V::Hidden, V::Hidden},
        {AppState::Connecting, true, V::Visible, V::Hidden, V::Hidden},
        {AppState::InWorld, false, V::Hidden, V::Visible, V::Hidden},
        {AppState::InWorld, true, V::Hidden, V::Visible, V::Visible},
        {AppState::Connecting, false, V::Visible, V::Hidden, V::Hidden},  // a reconnection shows the lobby again
    };
    Lobby l;
    for (const Row& r : rows) {
        l.set_state(r.state);
        // The id names no object in the world: visibility depends on whether a target is set, not
        // on what it refers to.
        l.world().resource_mut<world::RingMenu>().target = r.target ? std::optional<std::string>("box-1") : std::nullopt;
        ui::sync_visibility(l.world());
        EXPECT_EQ((l.node<ui::LobbyUi, V>()), r.lobby) << int(r.state) << r.target;
        EXPECT_EQ((l.node<ui::HudUi, V>()), r.hud) << int(r.state) << r.target;
        EXPECT_EQ((l.node<ui::RingUi, V>()), r.ring) << int(r.state) << r.target;
    }
}

TEST(LobbyActions, ConnectsWithTheCleanedFieldsSavesThemAndRequestsConnecting) {
    Lobby l;
    const std::string url = l.server->ws_url();
    l.node<ui::NameInput, ui::TextField>().text = "  user01  ";
    // U+3000 is the ideographic space that Japanese input methods type; trimming has to take it
    // off as well as ASCII blanks, or the address would not match the server's.
    l.node<ui::ServerInput, ui::TextField>().text = "\u3000" + url + "  ";
    l.world().resource_mut<engine::LogicalKeys>().pressed = {enter};
    ui::LobbyActions actions;
    actions(l.world());

    EXPECT_EQ(l.state().status, net::NetStatus::Connecting);
    EXPECT_EQ(l.state().server_url, url);
    EXPECT_THAT(l.connect_lines(), ElementsAre("user01 として " + url + " へ接続します"));
    // The system only requests the state. No update has run since, so the request is still pending
    // and can be read here.
    EXPECT_EQ(l.world().resource<engine::NextState<AppState>>().pending(), AppState::Connecting);
    EXPECT_EQ(l.world().resource<net::ClientConfig>().value.name, "user01");
    // The file is read back through the loader, which shows that the name and address survive a
    // round trip and not just that a file exists.
    auto saved = client_core::config::ClientConfig::load_from(l.home.root / "config/tevra-client/config.json");
    EXPECT_EQ(saved.name, "user01");
    EXPECT_EQ(saved.server, url);
    auto join = l.join(0);
    ASSERT_TRUE(join);
    // The whole message is compared as text, so the key order and the absence of spaces are part
    // of what is checked.
    EXPECT_EQ(join->data, R"({"type":"space_join","name":"user01","templateId":"qelmor-3d","schemaVersion":1})");
    // The fields keep what the user typed.
    EXPECT_EQ((l.node<ui::NameInput, ui::TextField>().text), "  user01  ");
}

TEST(LobbyActions, BlankFieldsGiveGuestAndTheConfiguredServer) {
    Lobby l;
    const std::string url = l.server->ws_url();
    // Trimming leaves nothing of an ideographic space, a blank and a tab, and an empty name turns
    // into "Guest". The blank address likewise falls back to the configured one. Both replacements
    // are saved as well as used.
    l.node<ui::NameInput, ui::TextField>().text = "\u3000 \t";
    l.node<ui::ServerInput, ui::TextField>().text = "   ";
    l.world().resource_mut<engine::LogicalKeys>().pressed = {enter};
    // A fresh object is enough for Enter, which needs no memory of an earlier frame; the button
    // does, as the next test shows.
    ui::LobbyActions{}(l.world());
    EXPECT_THAT(l.connect_lines(), ElementsAre("Guest として " + url + " へ接続します"));
    auto saved = client_core::config::ClientConfig::load_from(l.home.root / "config/tevra-client/config.json");
    EXPECT_EQ(saved.name, "Guest");
    EXPECT_EQ(saved.server, url);
    auto join = l.join(0);
    ASSERT_TRUE(join);
    EXPECT_EQ(join->data, R"({"type":"space_join","name":"Guest","templateId":"qelmor-3d","schemaVersion":1})");
}

TEST(LobbyActions, ThePressEdgeConnectsOnceAndEnterEveryTimeOutsideTheWorld) {
    Lobby l;
    auto& button = l.node<ui::ConnectButton, ui::Interaction>();
    // One object serves all steps because it remembers the button's previous state, and that
    // memory is what tells a new press from a held one.
    ui::LobbyActions actions;
    struct Step {
        AppState state;
        ui::Interaction button;
        bool enter;
        std::size_t connects;  // connect lines so far
    };
    // The count rises on a change to Pressed or on Enter, by one even when both come together (4
    // to 5). The button is followed in the world too, though it does nothing there: pressed in
    // InWorld and still pressed in Connecting leaves 5, and only release and a new press give 6.
    const Step steps[] = {
        {AppState::Lobby, ui::Interaction::Hovered, false, 0},
        {AppState::Lobby, ui::Interaction::Pressed, false, 1},  // the edge
        {AppState::Lobby, ui::Interaction::Pressed, false, 1},  // held for many frames
        {AppState::Lobby, ui::Interaction::Pressed, false, 1},
        {AppState::Lobby, ui::Interaction::Pressed, false, 1},
        {AppState::Lobby, ui::Interaction::Hovered, false, 1},
        {AppState::Lobby, ui::Interaction::Pressed, false, 2},  // pressed again
        {AppState::Lobby, ui::Interaction::None, true, 3},       // Enter
        {AppState::Connecting, ui::Interaction::None, true, 4},  // again while connecting
        {AppState::Connecting, ui::Interaction::Pressed, true, 5},  // both in one frame: one connect
        {AppState::InWorld, ui::Interaction::None, true, 5},     // inert in the world
        {AppState::InWorld, ui::Interaction::Pressed, false, 5},
        {AppState::Connecting, ui::Interaction::Pressed, false, 5},  // still held since before the world
        {AppState::Connecting, ui::Interaction::None, false, 5},
        {AppState::Connecting, ui::Interaction::Pressed, false, 6},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        // Updating only on a change keeps the state under the table's control. Each connect leaves
        // a request for Connecting behind, and an update in the early steps would carry it out and
        // leave the lobby. When the table does change state, set_state overwrites that request.
        if (l.world().resource<engine::State<AppState>>().get() != s.state) l.set_state(s.state);
        button = s.button;
        // Nothing in this test empties the key list between steps, so an Enter from one step would
        // otherwise count again in the next.
        l.world().resource_mut<engine::LogicalKeys>().pressed.clear();
        if (s.enter) l.world().resource_mut<engine::LogicalKeys>().pressed.push_back(enter);
        actions(l.world());
        EXPECT_EQ(l.connect_lines().size(), s.connects) << "step " << i;
    }
}

// The real plug-in in headless frames of 1280x720, fed through ImGui's input as the window layer
// feeds it.
struct Drawn : Lobby {
    // Declared before the driver, which keeps a raw pointer to it: members go in reverse order, so
    // the driver is gone before the context, and both before the app in the base.
    std::unique_ptr<engine::UiContext> ui;
    std::unique_ptr<engine::FrameDriver> driver;

    Drawn() : Lobby(false) {
        app.add_plugin(engine::UiPlugin{}).add_plugin(ui::UiPlugin{});
        ui = std::make_unique<engine::UiContext>(world());
        driver = std::make_unique<engine::FrameDriver>(app, nullptr, ui.get());
    }
    template <class Input>
    void frame(Input&& input) {
        // ImGui keeps one global current context and GetIO() reads from it, so this fixture's own
        // must be selected before the input is written.
        ImGui::SetCurrentContext(ui->context());
        ui->sync_fonts(world());  // as the window loop does before each frame
        input(ImGui::GetIO());
        // The input is already in place here, so the frame that starts now sees it. The fixed step
        // keeps the run independent of the clock.
        driver->frame(1.0f / 60);
    }
    void frame() {
        frame([](ImGuiIO&) {});
    }
    // Every update of this world runs inside an ImGui frame.
    void set_state(AppState s) {
        // This hides the base function, which is not virtual: a call through a Lobby reference
        // would update the app without a frame around it.
        world().resource_mut<engine::NextState<AppState>>().set(s);
        frame();
    }
    std::vector<ui::Interaction> ring_states() {
        std::vector<ui::Interaction> out;
        for (auto [e, button, state] : world().query<const ui::RingButton, const ui::Interaction>()) (void)e, (void)button, out.push_back(state);
        return out;
    }
};

// The name field has the focus at once; a click on the connect button held over many frames
// connects once.
TEST(LobbyDrawn, TypingIntoTheFocusedFieldAndHoldingTheButton) {
    Drawn l;
    auto frame = [&](auto&& input) { l.frame(input); };
    auto nothing = [](ImGuiIO&) {};
    // Nothing clicks the name field, so the text typed next arrives only if the field has taken
    // the focus by itself during these frames.
    for (int i = 0; i < 3; ++i) frame(nothing);
    frame([](ImGuiIO& io) { io.AddInputCharactersUTF8("  user01  "); });
    frame(nothing);
    // The button's centre in a 1280x720 window: the panel is centred, the button its sixth row.
    frame([](ImGuiIO& io) { io.MousePos = ImVec2(640, 425); });
    // Ten frames with the button down must give one connect line; acting on the held state instead
    // of the edge would give up to ten.
    for (int i = 0; i < 10; ++i) frame([](ImGuiIO& io) { io.MouseDown[0] = true; });
    frame([](ImGuiIO& io) { io.MouseDown[0] = false; });
    frame(nothing);
    const std::string url = l.server->ws_url();
    EXPECT_THAT(l.connect_lines(), ElementsAre("user01 として " + url + " へ接続します"));
    // Here whole frames run, so the requested state has really been entered, unlike in the tests
    // that call LobbyActions directly.
    EXPECT_EQ(l.world().resource<engine::State<AppState>>().get(), AppState::Connecting);
}

TEST(RingDrawn, ItsButtonsTakeThePressOnlyWhileTheMenuShows) {
    using I = ui::Interaction;
    Drawn l;
    l.set_state(AppState::InWorld);
    // The panel's top left is 20 right of and 40 above the centre; its padding is 10, each button
    // 31 high with 6 between them: the second one, Duplicate, is centred at (745, 366).
    const ImVec2 duplicate(640 + 20 + 10 + 85, 360 - 40 + 10 + 31 + 6 + 15);
    // The pointer already rests where Duplicate will appear, so None for all four shows that a
    // hidden menu takes no hover.
    l.frame([&](ImGuiIO& io) { io.MousePos = duplicate; });
    EXPECT_THAT(l.ring_states(), ElementsAre(I::None, I::None, I::None, I::None));  // no target: hidden
    l.world().resource_mut<world::RingMenu>().target = "box-1";
    for (int i = 0; i < 3; ++i) l.frame();
    EXPECT_THAT(l.ring_states(), ElementsAre(I::None, I::Hovered, I::None, I::None));
    l.frame([](ImGuiIO& io) { io.MouseDown[0] = true; });
    EXPECT_THAT(l.ring_states(), ElementsAre(I::None, I::Pressed, I::None, I::None));
    // The target goes while the button still counts as pressed. The states must fall back to None
    // although the menu is no longer drawn, or a stale Pressed would remain for whatever reads
    // them.
    l.world().resource_mut<world::RingMenu>().target.reset();
    l.frame([](ImGuiIO& io) { io.MouseDown[0] = false; });
    EXPECT_THAT(l.ring_states(), ElementsAre(I::None, I::None, I::None, I::None));
}

// Names typed or received may hold characters beyond the baked ranges: the next atlas has them.
TEST(Glyphs, EveryFixedTextAtEverySizeAndNewCharactersFromPeers) {
    Drawn l;
    l.frame();
    ImGui::SetCurrentContext(l.ui->context());
    const auto& fonts = ImGui::GetIO().Fonts->Fonts;
    std::vector<float> sizes;
    for (ImFont* f : fonts) sizes.push_back(f->FontSize);
    EXPECT_THAT(sizes, ::testing::UnorderedElementsAre(12.0f, 13.0f, 14.0f, 15.0f, 20.0f, 32.0f));
    // A set of characters rather than sentences: each is looked up alone, so repeats and the order
    // do not matter.
    const std::u16string fixed = u"Tevra SNS表示名を入力して接続します。サーバー.vrm をウィンドウにドロップするとアバターに設定できます"
                                 u"Enter でも接続できます。接続先中しました再試行中できません削除複製ダウンロード閉じる人数オブジェクト"
                                 u"RTT位置tickHzIPFS未接続参加者WASD移動Shift走るSpaceジャンプCしゃがみQ,Eリーン右クリックつかむ回転"
                                 u"ホイール距離+拡大メニューV鏡として>/";
    for (ImFont* f : fonts)
        for (char16_t c : fixed) {
            if (c != u' ') {
                // The lookup without fallback gives null for a missing glyph. The ordinary one
                // would hand back the fallback glyph and let the check pass.
                EXPECT_NE(f->FindGlyphNoFallback(ImWchar(c)), nullptr) << f->FontSize << " " << int(c);
            }
        }

    // λ is not baked at first; a peer's name brings it in (its text shows, then it is baked).
    EXPECT_EQ(fonts[0]->FindGlyphNoFallback(u'λ'), nullptr);
    // Peer names are drawn in the world, not in the lobby, and a character has to be met in drawn
    // text before it is baked.
    l.set_state(AppState::InWorld);
    l.world().resource_mut<net::NetState>().projected_world.peers["p1"] = {"p1", "ゆきλ", "#fff", {}};
    // The frame that first draws the name can only note the character. The atlas is brought up to
    // date by sync_fonts at the start of a later frame, hence more than one.
    for (int i = 0; i < 3; ++i) l.frame();
    ImGui::SetCurrentContext(l.ui->context());
    // The list is fetched again because the atlas may have been rebuilt since the reference above
    // was taken.
    for (ImFont* f : ImGui::GetIO().Fonts->Fonts) {
        EXPECT_NE(f->FindGlyphNoFallback(u'λ'), nullptr) << f->FontSize;
    }
    // A character the font does not have costs no atlas rebuild: it shows as the font's box.
    const auto generation = l.ui->atlas_generation();
    l.world().resource_mut<net::NetState>().projected_world.peers["p2"] = {"p2", "가", "#fff", {}};  // Hangul
    for (int i = 0; i < 3; ++i) l.frame();
    EXPECT_EQ(l.ui->atlas_generation(), generation);
}

}  // namespace
