/*
 * Carries out presses on the ring menu's buttons for the object that the menu targets.
 * `ring_actions` collects the new presses, `act` runs each for the target's id, and clearing the
 * target then closes the menu. Delete and Duplicate go out as messages and leave the projected
 * objects untouched here; Download looks the object up in the projection and hands its content id
 * to the content service.
 */
#include "ui/ring_actions.hpp"

#include "net/state.hpp"
#include "startup/dirs.hpp"
#include "ui/components.hpp"
#include "ui/text.hpp"
#include "uuid.hpp"
#include "world/local_player.hpp"

#include <engine/core/world.hpp>
#include <space_protocol/client_messages.hpp>

#include <variant>
#include <vector>

namespace ui {

namespace {

using space_protocol::messages::ClientMessage;
using space_protocol::messages::SpaceMutation;
using space_protocol::projection::WorldObject;

// The first `limit` bytes of UTF-8 text, shortened further so that no character is cut.
std::string first_bytes(std::string text, std::size_t limit) {
    // This return also guarantees that `text[limit]` exists for the loop below.
    if (text.size() <= limit) return text;
    // `text[end]` is the first byte to be dropped; if it is a continuation byte, the cut lies
    // inside a character and moves back to its lead byte. "aあ" has 4 bytes: with a limit of 3,
    // `end` goes from 3 to 1 and "a" remains.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

void send(engine::World& world, SpaceMutation mutation) {
    // Without a `NetHandle` nothing is sent, and the result of the send is discarded.
    if (const auto* net = world.try_resource<net::NetHandle>()) (void)net->value.send(ClientMessage::SpaceMutate{std::move(mutation)});
}

void download(engine::World& world, const std::string& id) {
    auto& state = world.resource_mut<net::NetState>();
    const auto& objects = state.projected_world.objects;
    const auto found = objects.find(id);
    // The object may have left the projection while the menu was open.
    if (found == objects.end()) return;
    const auto name = download_name(found->second);
    if (!name) return;
    // `download_name` gives a name only to an Image or a File, so what is not an Image here must
    // be a File.
    const std::string key = std::holds_alternative<WorldObject::Image>(found->second.value)
                                ? std::get<WorldObject::Image>(found->second.value).cid
                                : std::get<WorldObject::File>(found->second.value).cid;
    const std::filesystem::path dir = startup::download_dir().value_or(".");
    // The content service never replaces a file there: a taken name gets a " (n)" before its extension.
    if (auto* content = world.try_resource_mut<net::ContentService>()) content->value.fetch_to(key, dir / *name);
    state.log("ダウンロードを開始しました");
}

void act(engine::World& world, RingAction action, const std::string& id) {
    switch (action) {
        case RingAction::Delete: {
            send(world, SpaceMutation::Delete{new_uuid(), id, std::nullopt, std::nullopt});
            // The hold ends here without a release: the object is going away.
            if (auto* player = world.try_resource_mut<world::LocalPlayer>(); player && player->held == id) {
                player->held.reset();
                player->carry_state.reset();
                player->pending_claim.reset();
            }
            world.resource_mut<net::NetState>().log("削除しました");
            break;
        }
        case RingAction::Duplicate: {
            // Two separate ids: one for the command, one that the copy will bear.
            std::string command_id = new_uuid();
            std::string new_entity_id = new_uuid();
            send(world, SpaceMutation::Duplicate{std::move(command_id), id, std::move(new_entity_id)});
            world.resource_mut<net::NetState>().log("複製しました");
            break;
        }
        case RingAction::Download: download(world, id); break;
        case RingAction::Close: break;
    }
}

}  // namespace

// The file name for an object's download, or none when it is neither an Image nor a File. An Image
// without a name uses its id with ".png".
std::optional<std::string> download_name(const WorldObject& object) {
    std::string name;
    if (const auto* image = std::get_if<WorldObject::Image>(&object.value))
        name = image->name ? *image->name : image->base.id + ".png";
    else if (const auto* file = std::get_if<WorldObject::File>(&object.value))
        name = file->name;
    else
        return std::nullopt;
    // Only the part after the last slash stays: "a/b.png" becomes "b.png", and "a/" becomes empty
    // and ends as "download.bin".
    if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    // Control characters go first, so that the limit counts only bytes that stay. The test for
    // empty and dot names comes last, since these steps can produce one.
    name = first_bytes(without_controls(name), download_name_limit);
    if (name.empty() || name == "." || name == "..") return "download.bin";
    return name;
}

void ring_actions(engine::World& world) {
    // Collected before acting, because `act` changes the world.
    std::vector<RingAction> pressed;
    // `apply_interactions` writes a state only when it differs, so a button held over several
    // frames acts once.
    for (auto [e, button, interaction] : world.query<const RingButton, const Interaction>())
        if (interaction == Interaction::Pressed && world.is_changed<Interaction>(e)) pressed.push_back(button.action);
    for (RingAction action : pressed) {
        auto* ring = world.try_resource_mut<world::RingMenu>();
        // The first press closes the menu; any further one in the same run finds no target.
        if (!ring || !ring->target) continue;
        // A copy, as `act` receives the whole world and the target is cleared afterwards.
        const std::string id = *ring->target;
        act(world, action, id);
        world.resource_mut<world::RingMenu>().target.reset();
    }
}

}  // namespace ui
