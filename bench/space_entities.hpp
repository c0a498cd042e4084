/*
 * Builds synthetic entities purely from an index, a kind and a step, so equal arguments give equal
 * entities and runs stay comparable. The shared placement dimensions are set first, then a switch
 * adds those of the kind, and the finished JSON object is moved into the record.
 */
#pragma once
// Entities as a space holds them, shared by the benchmarks: boxes, images, files, links and peers
// with positions and poses.

#include <space_protocol/json.hpp>
#include <space_protocol/records.hpp>

#include <cstdint>
#include <string>
#include <string_view>

enum class BenchKind { Box, Image, File, Link, Peer };

// Entity number `i` of `kind`; `step` moves and turns it, for entities that change over time.
inline space_protocol::messages::SpaceEntity bench_entity(int i, BenchKind kind, int step = 0) {
    // x runs from -18 to 17.52 and z from -18 to 18.08. As 97 and 89 are coprime, a pair of
    // remainders recurs only after 8,633 entities.
    const double x = (i % 97) * 0.37 - 18.0 + step * 0.05;
    const double z = (i % 89) * 0.41 - 18.0;
    space_protocol::Json d = space_protocol::Json::object();
    d["session.id"] = "3f1c2a9e-5b7d-4c1e-9a2f-0d8e7b6c5a41";
    d["space.position"] = space_protocol::Json::array({x, 0.5 + (i % 5) * 0.25, z});
    // At step 0 the yaw stays between 0 and 6.27, just under a full turn in radians.
    d["space.yaw"] = (i % 628) * 0.01 + step * 0.01;
    d["space.scale"] = 1.0 + (i % 3) * 0.5;
    switch (kind) {
    case BenchKind::Box:
        d["entity.kind"] = "box";
        d["box.color"] = "#4a90d9";
        d["box.size"] = 0.75;
        break;
    case BenchKind::Image:
        d["entity.kind"] = "image";
        d["content.cid"] = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG";
        d["content.name"] = "photo-" + std::to_string(i) + ".jpg";
        d["content.width"] = 2.5;
        d["content.height"] = 1.40625;
        d["content.stored"] = true;
        break;
    case BenchKind::File:
        d["entity.kind"] = "file";
        d["content.cid"] = "QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o";
        d["content.name"] = "notes-" + std::to_string(i) + ".pdf";
        d["content.size"] = 1048576U + static_cast<unsigned>(i);
        d["content.category"] = "other";
        d["interaction.heldBy"] = "";
        break;
    case BenchKind::Link:
        d["entity.kind"] = "link";
        d["content.url"] = "https://example.org/page/" + std::to_string(i);
        break;
    case BenchKind::Peer:
        d["entity.kind"] = "peer";
        d["peer.name"] = "guest-" + std::to_string(i);
        d["peer.color"] = "#e0a040";
        d["space.head"] = space_protocol::Json::array({0.0, 0.3826834323650898, 0.0, 0.9238795325112867});
        d["space.crouch"] = 0.0;
        d["space.lean"] = -0.125;
        break;
    }
    // The id ignores `step` while the version grows with it, so a later step is a newer version of
    // the same entity: i = 7 with step = 2 gives "ent-100007" at version 1009.
    return {"ent-" + std::to_string(100000 + i), static_cast<std::uint64_t>(1000 + i + step), std::move(d)};
}
