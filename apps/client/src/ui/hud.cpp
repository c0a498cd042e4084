/*
 * Builds the panel's text anew from the connection state and the local player's position, then
 * stores it in the first marked node. The text builder only reads its arguments; `update_hud`
 * fetches them from the world and does the one write. Absent values show as a placeholder or leave
 * their part out.
 */
#include "ui/hud.hpp"

#include "net/state.hpp"
#include "ui/components.hpp"
#include "ui/text.hpp"
#include "world/local_player.hpp"

#include <engine/core/world.hpp>

#include <cstdio>

namespace ui {

namespace {

// The longest float has 39 digits before the point, so sign, point, decimal and NUL fit easily in
// 64 bytes.
std::string one_decimal(float v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", double(v));  // exact, so -0.04 keeps its sign: "-0.0"
    return buf;
}

}  // namespace

std::string hud_text(const net::NetState& state, const world::LocalPlayer* player) {
    const auto& world = state.projected_world;
    std::size_t others = 0;
    std::string names;
    // A flag rather than `names.empty()`: after an empty first name the next one still gets its
    // separator.
    bool first = true;
    for (const auto& [id, peer] : world.peers) {
        // The own entity is left out here and added back as the 1 in the count below. While
        // `entity_id` is unset no peer is skipped.
        if (state.entity_id && id == *state.entity_id) continue;
        ++others;
        if (!first) names += ", ";
        first = false;
        // Names come from other participants: a line break in one must not add a line here, nor a
        // long one cost the layout of all of it.
        names += shown_name(peer.name);
    }

    std::string text = "接続: " + std::string(net::to_string(state.status)) + "  人数: " + std::to_string(1 + others) +
                       "  オブジェクト: " + std::to_string(world.objects.size());
    text += "\nRTT: " + (state.rtt_ms ? std::to_string(*state.rtt_ms) + " ms" : std::string("-"));
    text += "  位置: " + (player ? one_decimal(player->position[0]) + ", " + one_decimal(player->position[1]) + ", " +
                                      one_decimal(player->position[2])
                                 : std::string("-"));
    text += "  tick: " + std::to_string(state.tick_rate) + " Hz";
    text += "\nIPFS: " + (state.ipfs_peer_id ? without_controls(first_characters(*state.ipfs_peer_id, 16)) : std::string("未接続"));
    if (!names.empty()) text += "\n参加者: " + names;
    text += "\nWASD 移動 / Shift 走る / Space ジャンプ / C しゃがみ / Q,E リーン";
    text += "\n右クリック つかむ / E 回転 / ホイール 距離 / Shift+ホイール 拡大 / M メニュー / V 鏡";
    if (state.notice) text += "\n> " + without_controls(*state.notice);
    // Newest first, at most three: of lines a, b, c, d it shows d, c, b.
    std::size_t shown = 0;
    for (auto it = state.log_lines.rbegin(); it != state.log_lines.rend() && shown < 3; ++it, ++shown)
        text += "\n  " + without_controls(*it);
    return text;
}

void update_hud(engine::World& world) {
    engine::Entity panel{};
    bool found = false;
    for (auto [e, marker] : world.query<const HudText>()) {
        (void)marker;
        panel = e;
        found = true;
        break;
    }
    // Without a panel the text is not built at all.
    if (!found) return;
    std::string text = hud_text(world.resource<net::NetState>(), world.try_resource<world::LocalPlayer>());
    world.get_mut<UiText>(panel).text = std::move(text);
}

}  // namespace ui
