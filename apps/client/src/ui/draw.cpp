/*
 * Draws the lobby, the heads-up display and the ring menu with ImGui from the world's interface
 * entities, and writes typed text and button states back to them. DrawUi looks up each part by its
 * marker and draws it only while its Visibility allows. The lobby and the ring record the state of
 * their buttons in a shared Drawn map, which apply_interactions turns into component writes after
 * all parts are drawn. Other systems therefore learn of a press from Interaction, not from ImGui's
 * return values.
 */
#include "ui/draw.hpp"

#include "ui/components.hpp"

#include <engine/core/world.hpp>
#include <engine/render/components.hpp>
#include <engine/ui.hpp>

#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ui {

namespace {

// fixed_texts() at the end repeats these words by hand, so a label changed here has to be changed
// there as well.
constexpr const char* title = "Tevra SNS";
constexpr const char* hint = "表示名を入力して接続します。";
constexpr const char* server_label = "サーバー";
constexpr const char* connect_label = "接続";
constexpr const char* drop_hint = ".vrm をウィンドウにドロップするとアバターに設定できます";
constexpr const char* enter_hint = "Enter でも接続できます。";

// The switch has no default, which lets the compiler warn when a new action lacks a label; the
// empty string is reached only by a value outside the enum.
const char* ring_label(RingAction action) {
    switch (action) {
        case RingAction::Delete: return "削除";
        case RingAction::Duplicate: return "複製";
        case RingAction::Download: return "ダウンロード";
        case RingAction::Close: return "閉じる";
    }
    return "";
}

ImVec4 rgb(float r, float g, float b, float a = 1.0f) { return {r, g, b, a}; }
ImVec4 rgb8(int r, int g, int b) { return {r / 255.0f, g / 255.0f, b / 255.0f, 1.0f}; }
const ImVec4 white = rgb(1, 1, 1);

// Shared by all panels. NoFocusOnAppearing keeps a panel that pops up from taking the keyboard;
// the lobby removes that flag again.
constexpr ImGuiWindowFlags panel_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing;

// Style values pushed for one scope and popped together.
class Style {
public:
    // Each setter pushes, counts and returns the object itself, so calls chain and the destructor
    // knows how much to pop.
    Style& var(ImGuiStyleVar v, float x) { return ImGui::PushStyleVar(v, x), ++vars_, *this; }
    Style& var(ImGuiStyleVar v, ImVec2 x) { return ImGui::PushStyleVar(v, x), ++vars_, *this; }
    Style& color(ImGuiCol c, ImVec4 x) { return ImGui::PushStyleColor(c, x), ++colors_, *this; }
    Style& font(float size) { return ImGui::PushFont(engine::ui_font(size)), ++fonts_, *this; }
    // ImGui wants its stacks balanced per window: a Style made before Begin has to end after End,
    // and one made inside a window before its End. Fonts are popped singly because PopFont takes
    // no count.
    ~Style() {
        ImGui::PopStyleVar(vars_);
        ImGui::PopStyleColor(colors_);
        for (; fonts_ > 0; --fonts_) ImGui::PopFont();
    }

private:
    int vars_ = 0, colors_ = 0, fonts_ = 0;
};

// Unformatted output, so a percent sign in a status text is shown as it is.
void text(float size, ImVec4 color, const char* s) {
    Style style;
    style.font(size).color(ImGuiCol_Text, color);
    ImGui::TextUnformatted(s);
}

// ImGui calls this when the edited text needs a different buffer length. Resizing may move the
// string's storage, so Buf must be pointed at the new address, or ImGui would go on writing to the
// old one. BufTextLen excludes the terminator, which std::string keeps by itself.
int grow(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        auto* s = static_cast<std::string*>(data->UserData);
        s->resize(std::size_t(data->BufTextLen));
        data->Buf = s->data();
    }
    return 0;
}

// A single-line field of the full width; the padding includes the 1-pixel border. `value` keeps
// every character; ImGui edits its stand-in form (engine/ui.hpp).
void field(const char* id, std::string& value, float size, float padding, ImVec4 border) {
    // ImGui 1.86 draws the text cursor in the text colour: the field is drawn in the cursor's
    // colour, then its text again over it in the normal one.
    const ImU32 text_color = ImGui::GetColorU32(ImGuiCol_Text);
    // From here on the current text colour is the cursor's, which is why text_color had to be read
    // before this.
    Style style;
    style.font(size)
        .color(ImGuiCol_Text, rgb8(51, 65, 85))
        .var(ImGuiStyleVar_FramePadding, ImVec2(padding + 1, padding + 1))
        .var(ImGuiStyleVar_FrameBorderSize, 1.0f)
        .color(ImGuiCol_Border, border)
        .color(ImGuiCol_FrameBg, rgb(0.06f, 0.07f, 0.09f))
        .color(ImGuiCol_FrameBgHovered, rgb(0.06f, 0.07f, 0.09f))
        .color(ImGuiCol_FrameBgActive, rgb(0.06f, 0.07f, 0.09f))
        .color(ImGuiCol_TextSelectedBg, rgb8(125, 211, 252));
    // InputText's size counts the terminator, hence capacity() + 1. The converted copy goes back
    // into value only when ImGui reports an edit, so an untouched field never passes through the
    // conversion.
    std::string s = engine::ui_field_text(value);
    ImGui::SetNextItemWidth(-FLT_MIN);
    if (ImGui::InputText(id, s.data(), s.capacity() + 1, ImGuiInputTextFlags_CallbackResize, grow, &s))
        value = engine::from_ui_text(s);
    // Refers to the last item, so nothing may be submitted between InputText and these reads.
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    // Only the field being edited has a scroll position. When a long text is scrolled by 30
    // pixels, the overlay starts 30 further left to stay on top of ImGui's own text, and the clip
    // rectangle cuts off what leaves the frame.
    const ImGuiInputTextState* state = ImGui::IsItemActive() ? ImGui::GetInputTextState(ImGui::GetItemID()) : nullptr;
    const ImVec4 clip(min.x, min.y, max.x, max.y);
    // Draws s rather than the text passed in, so a character typed this frame shows at once.
    ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), ImGui::GetFontSize(),
                                        ImVec2(min.x + padding + 1 - (state ? state->ScrollX : 0.0f), min.y + padding + 1),
                                        text_color, s.data(), s.data() + s.size(), 0.0f, &clip);
}

// Describes the item submitted last, so call it directly after the button. Pressed wins over
// Hovered and lasts while the mouse button is held, even if the pointer leaves the button.
Interaction last_item_interaction() {
    return ImGui::IsItemActive() ? Interaction::Pressed : ImGui::IsItemHovered() ? Interaction::Hovered : Interaction::None;
}

// The states of the buttons drawn this frame; every other button is idle.
using Drawn = std::unordered_map<engine::Entity, Interaction>;

// Gives the first match in query order, or a default entity when there is none; callers test the
// result with alive() or shown() before using it.
template <class Marker>
engine::Entity first(engine::World& world) {
    for (auto [e, marker] : world.query<const Marker>()) return (void)marker, e;
    return {};
}

// A missing entity or one without Visibility counts as hidden; every value but Hidden counts as
// shown.
bool shown(engine::World& world, engine::Entity e) {
    const auto* v = world.alive(e) ? world.try_get<engine::Visibility>(e) : nullptr;
    return v && *v != engine::Visibility::Hidden;
}

// Writes a state only when it changed, so that change detection sees new states only.
void apply_interactions(engine::World& world, const Drawn& drawn) {
    // Changes are collected first and written after the loop, so no component is modified while
    // the query walks it. A button absent from the map falls back to None: if the lobby disappears
    // while its button is hovered, that is one write, and later frames write nothing.
    std::vector<std::pair<engine::Entity, Interaction>> changed;
    for (auto [e, interaction] : world.query<const Interaction>()) {
        auto it = drawn.find(e);
        const Interaction now = it == drawn.end() ? Interaction::None : it->second;
        if (interaction != now) changed.emplace_back(e, now);
    }
    for (auto [e, now] : changed) world.get_mut<Interaction>(e) = now;
}

// Two windows: a dimming backdrop over the whole display, then the panel. The backdrop's style is
// scoped to its own block so that it is popped before the panel's is pushed.
void draw_lobby(engine::World& world, bool& name_focused, Drawn& drawn) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    {
        Style root;
        root.var(ImGuiStyleVar_WindowPadding, ImVec2(0, 0))
            .var(ImGuiStyleVar_WindowBorderSize, 0.0f)
            .var(ImGuiStyleVar_WindowRounding, 0.0f)
            .color(ImGuiCol_WindowBg, rgb(0.04f, 0.05f, 0.07f, 0.92f));
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(display);
        // NoBringToFrontOnFocus keeps a click on the backdrop from raising it over the panel.
        ImGui::Begin("##lobby_root", nullptr, panel_flags | ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav);
        ImGui::End();
    }
    Style panel;
    // 440 wide with its 1-pixel border inside; the padding of 28 lies within the border.
    panel.var(ImGuiStyleVar_WindowPadding, ImVec2(29, 29))
        .var(ImGuiStyleVar_WindowBorderSize, 1.0f)
        .var(ImGuiStyleVar_WindowRounding, 0.0f)
        .var(ImGuiStyleVar_FrameRounding, 0.0f)
        .var(ImGuiStyleVar_ItemSpacing, ImVec2(0, 14))
        .color(ImGuiCol_WindowBg, rgb(0.08f, 0.10f, 0.13f))
        .color(ImGuiCol_Border, rgb(0.25f, 0.30f, 0.36f))
        .color(ImGuiCol_BorderShadow, rgb(0, 0, 0, 0));
    // Set every frame with the pivot in the middle, so the panel stays centred when the display or
    // its own height changes.
    ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // Equal minimum and maximum fix the width at 440, while the height follows the content through
    // AlwaysAutoResize.
    ImGui::SetNextWindowSizeConstraints(ImVec2(440, 0), ImVec2(440, FLT_MAX));
    ImGui::Begin("##lobby", nullptr, (panel_flags & ~ImGuiWindowFlags_NoFocusOnAppearing) | ImGuiWindowFlags_AlwaysAutoResize);

    text(32, white, title);
    text(14, rgb(0.70f, 0.75f, 0.80f), hint);

    const engine::Entity name = first<NameInput>(world);
    if (world.alive(name) && world.has<TextField>(name)) {
        // Adds to the item spacing: 14 + 4 leaves 18 pixels above the field.
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 4);
        // Applies to the next widget, so it must stay directly before the field. The flag outlives
        // the frame; asking again each frame would pull the keyboard back from the server field.
        if (!name_focused) ImGui::SetKeyboardFocusHere();
        name_focused = true;
        field("##name", world.get_mut<TextField>(name).text, 20, 10, rgb(0.30f, 0.40f, 0.50f));
    }
    text(12, rgb(0.65f, 0.70f, 0.75f), server_label);
    const engine::Entity server = first<ServerInput>(world);
    if (world.alive(server) && world.has<TextField>(server))
        field("##server", world.get_mut<TextField>(server).text, 13, 7, rgb(0.25f, 0.32f, 0.40f));

    const engine::Entity button = first<ConnectButton>(world);
    {
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 6);
        Style style;
        style.font(20)
            .var(ImGuiStyleVar_FramePadding, ImVec2(12, 12))
            .color(ImGuiCol_Text, white)
            .color(ImGuiCol_Button, rgb(0.18f, 0.45f, 0.34f))
            .color(ImGuiCol_ButtonHovered, rgb(0.18f, 0.45f, 0.34f))
            .color(ImGuiCol_ButtonActive, rgb(0.18f, 0.45f, 0.34f));
        // The negative width stretches the button to the right edge. It is drawn even without a
        // ConnectButton entity, but then its state is recorded nowhere.
        ImGui::Button(connect_label, ImVec2(-FLT_MIN, 0));
        if (world.alive(button)) drawn[button] = last_item_interaction();
    }
    text(12, rgb(0.55f, 0.62f, 0.68f), drop_hint);
    for (auto [e, marker, status] : world.query<const LobbyStatus, const UiText>()) {
        (void)e, (void)marker;
        text(12, rgb(0.65f, 0.78f, 0.70f), engine::ui_text(status.text).c_str());
        // Only the first status entity is shown.
        break;
    }
    text(12, rgb(0.55f, 0.60f, 0.66f), enter_hint);
    ImGui::End();
}

// The caller has checked that the panel has a UiText.
void draw_hud(engine::World& world, engine::Entity panel) {
    const std::string s = engine::ui_text(world.get<UiText>(panel).text);
    Style style;
    style.font(13)
        .var(ImGuiStyleVar_WindowPadding, ImVec2(12, 12))
        .var(ImGuiStyleVar_WindowBorderSize, 0.0f)
        .var(ImGuiStyleVar_WindowRounding, 0.0f)
        .color(ImGuiCol_WindowBg, rgb(0.02f, 0.03f, 0.04f, 0.72f))
        .color(ImGuiCol_Text, rgb(0.86f, 0.90f, 0.94f));
    // Measured after the font is pushed, since the size depends on it. The window height adds the
    // padding of 12 above and below: text 39 high gives a window of 63.
    const ImVec2 size = ImGui::CalcTextSize(s.c_str());
    ImGui::SetNextWindowPos(ImVec2(14, 14));
    ImGui::SetNextWindowSize(ImVec2(360, size.y + 24));
    ImGui::Begin("##hud", nullptr, panel_flags | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoNav);
    // The panel keeps its width; longer lines run past it, as they are never wrapped.
    ImGui::PushClipRect(ImVec2(0, 0), ImGui::GetIO().DisplaySize, false);
    ImGui::TextUnformatted(s.c_str());
    ImGui::PopClipRect();
    ImGui::End();
}

void draw_ring(engine::World& world, Drawn& drawn) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    Style style;
    style.var(ImGuiStyleVar_WindowPadding, ImVec2(10, 10))
        .var(ImGuiStyleVar_WindowBorderSize, 0.0f)
        .var(ImGuiStyleVar_WindowRounding, 0.0f)
        .var(ImGuiStyleVar_FrameRounding, 0.0f)
        .var(ImGuiStyleVar_ItemSpacing, ImVec2(0, 6))
        .var(ImGuiStyleVar_FramePadding, ImVec2(8, 8))
        .color(ImGuiCol_WindowBg, rgb(0.02f, 0.03f, 0.04f, 0.90f))
        .color(ImGuiCol_Text, white)
        .color(ImGuiCol_Button, rgb(0.12f, 0.16f, 0.20f))
        .color(ImGuiCol_ButtonHovered, rgb(0.12f, 0.16f, 0.20f))
        .color(ImGuiCol_ButtonActive, rgb(0.12f, 0.16f, 0.20f))
        .font(15);
    // Places the top left corner right of and above the centre: on a 1280 by 720 display at (660,
    // 320), which leaves the centre itself uncovered.
    ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f + 20, display.y * 0.5f - 40));
    ImGui::Begin("##ring", nullptr, panel_flags | ImGuiWindowFlags_AlwaysAutoResize);
    std::vector<std::pair<engine::Entity, RingAction>> buttons;
    for (auto [e, button] : world.query<const RingButton>()) buttons.emplace_back(e, button.action);
    for (auto [e, action] : buttons) {
        // The action serves as the ImGui id, so two RingButton entities with the same action would
        // share one id and could not be told apart.
        ImGui::PushID(int(action));
        ImGui::Button(ring_label(action), ImVec2(170, 0));
        ImGui::PopID();
        drawn[e] = last_item_interaction();
    }
    ImGui::End();
}

}  // namespace

// Adjacent literals join into one string without separators. Besides the labels of this drawing
// code it holds words of the heads-up display, whose text arrives through UiText.
const char* fixed_texts() {
    return "Tevra SNS表示名を入力して接続します。サーバー接続.vrm をウィンドウにドロップするとアバターに設定できます"
           "Enter でも接続できます。接続先中しました再試行中できません削除複製ダウンロード閉じる"
           "人数オブジェクトRTT位置tickHzIPFS未接続参加者WASD 移動 / Shift 走る / Space ジャンプ / C しゃがみ / Q,E リーン"
           "右クリック つかむ / E 回転 / ホイール 距離 / Shift+ホイール 拡大 / M メニュー / V 鏡として へ接続します";
}

void DrawUi::operator()(engine::World& world) {
    // Without an ImGui context nothing is drawn and the button states stay as they were.
    if (!ImGui::GetCurrentContext()) return;
    Drawn drawn;
    if (shown(world, first<LobbyUi>(world))) draw_lobby(world, name_focused, drawn);
    if (const engine::Entity hud = first<HudUi>(world); shown(world, hud) && world.has<UiText>(hud)) draw_hud(world, hud);
    if (shown(world, first<RingUi>(world))) draw_ring(world, drawn);
    // Must come last and run even when no part is shown, because this is what returns the buttons
    // of hidden parts to None.
    apply_interactions(world, drawn);
}

}  // namespace ui
