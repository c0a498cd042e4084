/*
 * Takes the events that the network handle has gathered and turns each into changes of the
 * connection state, the replica and the requested application state. poll_network fetches a batch,
 * apply_net_events feeds it in order through one Pump, and Pump::event passes server messages on
 * to message(). Messages that carry entities write the store and project at once, so the
 * projection agrees with the replica before the next event is handled. The status becomes Online
 * only with a welcome, not with the bare connection; a loss sets Reconnecting, and that also
 * empties the pending placements.
 */
#include "app_state.hpp"
#include "net/announce.hpp"
#include "net/plugin.hpp"
#include "net/state.hpp"
#include "startup/dirs.hpp"

#include <client_core/url.hpp>
#include <engine/core/state.hpp>
#include <engine/core/world.hpp>

#include <chrono>
#include <string>
#include <type_traits>
#include <variant>

namespace net {

namespace {

using client_core::net::client::NetEvent;
using client_core::net::store::DeltaOutcome;
using space_protocol::messages::ClientMessage;
using space_protocol::messages::ServerMessage;

// Lives for one batch and owns nothing: it borrows the world, the handle and the state, so it must
// not outlast apply_net_events.
struct Pump {
    engine::World& world;
    const ::client_core::net::client::NetHandle& handle;
    NetState& state;

    // Only replica traffic touches the store, so a quiet frame leaves its change mark alone.
    ::client_core::net::store::SpaceStore& store() { return world.resource_mut<SpaceStore>().value; }

    // Consumes the store's pending changes, so refresh_projection later in the same chain returns
    // early unless something else has written the store in between.
    void project() {
        update_projection(state.projected_world, store(), &world.init_resource<ProjectionChanges>());
    }

    void request(AppState next) { world.resource_mut<engine::NextState<AppState>>().set(next); }

    // Takes the message by mutable reference because its entities are moved into the store. The
    // replica, projection and state request come before the content part, which may return early.
    void welcome(ServerMessage::SpaceWelcome& w) {
        state.entity_id = w.self.entity_id;
        state.session_id = w.session_id;
        state.subscription_id = w.subscription_id;
        state.tick_rate = w.tick_rate;
        // Positive when the server's clock is ahead: 10500 in the message against 10200 here gives
        // 300. The subtraction is done in double, since a server behind us needs a negative offset
        // and unsigned arithmetic would wrap.
        state.clock_offset_ms = w.at - double(now_ms());
        state.status = NetStatus::Online;
        state.avatar_synced = false;
        // The comparison is by text: a different notice set after the unreadable frame stays up,
        // while the marker itself is cleared in either case.
        if (state.frame_error_notice && state.notice == state.frame_error_notice) state.notice.reset();
        state.frame_error_notice.reset();
        const auto* resolver = world.try_resource<BootstrapResolver>();
        auto list = bootstrap_list(state.server_url, w.ipfs.peer_id, w.ipfs.ws_port,
                                   resolver ? resolver->resolve : system_resolver());
        if (list) {
            state.ipfs_bootstrap = std::move(*list);
        } else {
            // Peers resolved for an earlier connection must not remain when this one cannot be
            // resolved; entering the world goes on regardless.
            state.ipfs_bootstrap.clear();
            state.log(list.error());
        }
        // The ids, sequence number and entities go in together as the base that later deltas are
        // checked against.
        store().replace(w.subscription_id, w.version, w.seq, std::move(w.entities));
        project();
        state.log("ワールドに入りました");
        request(AppState::InWorld);
        auto* content = world.try_resource_mut<ContentService>();
        if (!content) return;
        // The lobby may have connected elsewhere than start-up did; media follow the connected server.
        if (auto origin = ::client_core::url::http_origin(state.server_url)) content->value.set_http_base(*origin);
        // The flag is set only once a cache directory is found, so without one the next welcome
        // tries again; after a start, reconnecting does not start it twice.
        if (!state.ipfs_requested) {
            if (auto dir = startup::cache_dir()) {
                state.ipfs_requested = true;
                content->value.start_ipfs(*dir / "ipfs");
            }
        }
        announce_ipfs(world);
    }

    // The clock offset is refreshed even when the delta is not applied. Only an applied delta is
    // projected, a gap asks for a new subscription, and other outcomes are ignored.
    void delta(ServerMessage::SpaceDelta& d) {
        state.clock_offset_ms = d.at - double(now_ms());
        DeltaOutcome outcome = store().apply_delta(d.subscription_id, d.version, d.seq, std::move(d.changes));
        if (std::holds_alternative<DeltaOutcome::Applied>(outcome.value)) {
            project();
        } else if (auto* gap = std::get_if<DeltaOutcome::Gap>(&outcome.value)) {
            state.log("更新を取りこぼしました (" + std::to_string(gap->got) + "、期待 " + std::to_string(gap->expected) + ")。再購読します");
            // With no subscription id known there is nothing to renew, and the gap is only logged.
            if (state.subscription_id)
                handle.send(ClientMessage::SpaceSubscribe{*state.subscription_id,
                                                          space_protocol::projection::session_filter(state.session_id)});
        }
    }

    void message(ServerMessage& message) {
        std::visit(
            [&](auto& m) {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, ServerMessage::SpacePong>) {
                    // The pong's id is taken as the ping's send time on this clock: id 1000 seen
                    // at 1045 gives 45 ms. If the system clock was set back, the unsigned
                    // difference would wrap, so the previous value is kept.
                    if (auto now = now_ms(); now >= m.id) state.rtt_ms = now - m.id;
                } else if constexpr (std::is_same_v<M, ServerMessage::SpaceWelcome>) {
                    welcome(m);
                } else if constexpr (std::is_same_v<M, ServerMessage::SpaceSnapshot>) {
                    store().replace(m.subscription_id, m.version, m.seq, std::move(m.entities));
                    project();
                } else if constexpr (std::is_same_v<M, ServerMessage::SpaceDelta>) {
                    delta(m);
                } else if constexpr (std::is_same_v<M, ServerMessage::SpaceError>) {
                    // An error without a command id leaves the last failed command as it was.
                    if (m.command_id) state.failed_command = *m.command_id;
                    state.notice = m.message + " (" + m.code + ")";
                    state.log("サーバーエラー: " + m.message + " (" + m.code + ")");
                } else if constexpr (std::is_same_v<M, ServerMessage::FileFailed>) {
                    state.notice = m.message;
                    state.log("ファイル: " + m.message);
                }
                // Query results, acks and file progress change nothing here.
            },
            message.value);
    }

    void event(NetEvent& event) {
        std::visit(
            [&](auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, NetEvent::Connected>) {
                    state.status = NetStatus::Connecting;
                    state.log("WebSocket に接続しました");
                    request(AppState::Connecting);
                } else if constexpr (std::is_same_v<E, NetEvent::Disconnected>) {
                    // Only the first text of a loss is kept: once an error has set Reconnecting,
                    // the disconnect that follows it is logged but does not overwrite the cause.
                    if (state.status != NetStatus::Reconnecting) state.loss_text = e.text;
                    state.status = NetStatus::Reconnecting;
                    state.log(e.text);
                } else if constexpr (std::is_same_v<E, NetEvent::Error>) {
                    // After an unreadable frame the connection stays open and the world goes on: the
                    // user sees a notice. A failed attempt or a lost connection is the reconnecting
                    // status instead, and a notice would outlive the reconnection.
                    if (e.connection_kept) {
                        state.notice = e.text;
                        state.frame_error_notice = e.text;
                    } else {
                        state.status = NetStatus::Reconnecting;
                        state.loss_text = e.text;
                    }
                    state.log(e.text);
                } else {
                    message(e.message);
                }
            },
            event.value);
    }
};

}  // namespace

void poll_network(engine::World& world) {
    const auto* handle = world.try_resource<NetHandle>();
    if (!handle) return;
    apply_net_events(world, handle->value.poll());
}

// Unlike poll_network this expects the handle and the state to exist, so a caller that supplies
// its own events has to insert both first.
void apply_net_events(engine::World& world, std::vector<client_core::net::client::NetEvent> events) {
    const auto& handle = world.resource<NetHandle>().value;
    auto& state = world.resource_mut<NetState>();
    Pump pump{world, handle, state};
    for (NetEvent& event : events) pump.event(event);
    // Judged by the status after the whole batch, and again on every run while reconnecting, so
    // placements added during the outage are dropped too.
    if (state.status == NetStatus::Reconnecting) world.resource_mut<PendingPlacements>().by_path.clear();
}

}  // namespace net
