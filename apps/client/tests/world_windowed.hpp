#pragma once
// Fixture texts for the windowed world tests against the scripted space server.

#include <space_protocol/json.hpp>

#include <string>

namespace world_test {

// A welcome of session "main" at tick rate 10 holding the participant's entity "self-entity" and
// `objects` (entity JSON values); its IPFS record names no peer, so nothing is dialled.
inline std::string world_welcome(const space_protocol::Json& objects) {
    using space_protocol::Json;
    Json entities = Json::array({Json{{"id", "self-entity"}, {"version", 1}, {"dimensions", {{"entity.kind", "peer"}}}}});
    for (const auto& o : objects) entities.push_back(o);
    const Json filter = {{"all", Json::array({Json{{"dim", "session.id"}, {"eq", "main"}}})}};
    return Json{
        {"type", "space_welcome"},
        {"self", {{"peerId", "peer-self"}, {"entityId", "self-entity"}, {"name", "a"}, {"color", "#3366ff"}}},
        {"sessionId", "main"},
        {"templateId", "qelmor-3d"},
        {"schemaVersion", 1},
        {"scope",
         {{"sessionId", "main"},
          {"read", {{"dims", Json::array()}, {"filter", filter}}},
          {"write", {{"dims", Json::array()}, {"filter", filter}, {"canCreate", true}, {"canDelete", true}, {"maxEntities", 100}}}}},
        {"dimensions", Json::object()},
        {"subscriptionId", "sub-main"},
        {"version", 1},
        {"seq", 1},
        {"at", 1700000000000.0},
        {"entities", entities},
        {"ipfs", {{"peerId", ""}, {"wsPort", 0}}},
        {"tickRate", 10},
    }
        .dump();
}

}  // namespace world_test
