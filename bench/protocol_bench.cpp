// Decoding of realistic server messages against nlohmann::json::parse of the same text, in the same
// run: a "space_delta" upserting 200 entities and a "space_welcome" snapshot of 5,000 entities. Our
// decoder also checks tags, keys, duplicates and types and builds the typed records. Also times
// the projection of 10,000 entities. Prints "ratio <name>: <decode time / parse time>".

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <space_protocol/json.hpp>
#include <space_protocol/projection.hpp>
#include <space_protocol/server_messages.hpp>

namespace {

using space_protocol::Json;
using space_protocol::messages::ServerMessage;
using space_protocol::messages::SpaceEntity;

// Entities as a space holds them: boxes, images, files and peers with positions and poses.
SpaceEntity make_entity(int i) {
    const double x = (i % 97) * 0.37 - 18.0;
    const double z = (i % 89) * 0.41 - 18.0;
    Json d = Json::object();
    d["session.id"] = "3f1c2a9e-5b7d-4c1e-9a2f-0d8e7b6c5a41";
    d["space.position"] = Json::array({x, 0.5 + (i % 5) * 0.25, z});
    d["space.yaw"] = (i % 628) * 0.01;
    d["space.scale"] = 1.0 + (i % 3) * 0.5;
    switch (i % 4) {
    case 0:
        d["entity.kind"] = "box";
        d["box.color"] = "#4a90d9";
        d["box.size"] = 0.75;
        break;
    case 1:
        d["entity.kind"] = "image";
        d["content.cid"] = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG";
        d["content.name"] = "photo-" + std::to_string(i) + ".jpg";
        d["content.width"] = 2.5;
        d["content.height"] = 1.40625;
        d["content.stored"] = true;
        break;
    case 2:
        d["entity.kind"] = "file";
        d["content.cid"] = "QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o";
        d["content.name"] = "notes-" + std::to_string(i) + ".pdf";
        d["content.size"] = 1048576U + static_cast<unsigned>(i);
        d["content.category"] = "other";
        d["interaction.heldBy"] = "";
        break;
    default:
        d["entity.kind"] = "peer";
        d["peer.name"] = "guest-" + std::to_string(i);
        d["peer.color"] = "#e0a040";
        d["space.head"] = Json::array({0.0, 0.3826834323650898, 0.0, 0.9238795325112867});
        d["space.crouch"] = 0.0;
        d["space.lean"] = -0.125;
        break;
    }
    return SpaceEntity{"ent-" + std::to_string(100000 + i), static_cast<std::uint64_t>(1000 + i), std::move(d)};
}

void append_entity(std::string& out, const SpaceEntity& e) {
    out += "{\"id\":";
    space_protocol::append_json_string(out, e.id);
    out += ",\"version\":";
    space_protocol::append_json_unsigned(out, e.version);
    out += ",\"dimensions\":";
    space_protocol::append_json(out, e.dimensions);
    out += '}';
}

std::string delta_text(int count) {
    std::string out = R"({"type":"space_delta","subscriptionId":"sub-main","version":48213,"seq":9121,"at":1766300000123.5,"changes":[)";
    for (int i = 0; i < count; ++i) {
        if (i) out += ',';
        out += R"({"op":"upsert","entity":)";
        append_entity(out, make_entity(i));
        out += '}';
    }
    return out + "]}";
}

std::string welcome_text(int count) {
    std::string out =
        R"({"type":"space_welcome","self":{"peerId":"12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo","entityId":"ent-self","name":"Ann","color":"#e0a040"},)"
        R"("sessionId":"main","templateId":"qelmor-3d","schemaVersion":1,)"
        R"("scope":{"sessionId":"main","read":{"dims":["space.position","space.yaw"],"filter":{"all":[{"dim":"session.id","eq":"main"}]}},)"
        R"("write":{"dims":["space.position"],"filter":{},"canCreate":true,"canDelete":true,"maxEntities":10000}},)"
        R"("dimensions":{"space.name":"Hall"},"subscriptionId":"sub-main","version":48213,"seq":9120,"at":1766300000000.0,"entities":[)";
    for (int i = 0; i < count; ++i) {
        if (i) out += ',';
        append_entity(out, make_entity(i));
    }
    return out + R"(],"ipfs":{"peerId":"12D3KooWPjceQrSwdWXPyLLeABRXmuqt69Rg3sBYbU1Nft9HyQ6X","wsPort":4002},"tickRate":20})";
}

const std::string& delta() {
    static const std::string text = delta_text(200);
    return text;
}

const std::string& welcome() {
    static const std::string text = welcome_text(5000);
    return text;
}

void decode(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto m = ServerMessage::from_json(text);
        if (!m) state.SkipWithError(m.error().c_str());
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void parse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto v = Json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_DecodeDelta200(benchmark::State& state) { decode(state, delta()); }
void BM_NlohmannParseDelta200(benchmark::State& state) { parse(state, delta()); }
void BM_DecodeWelcome5000(benchmark::State& state) { decode(state, welcome()); }
void BM_NlohmannParseWelcome5000(benchmark::State& state) { parse(state, welcome()); }

void BM_ProjectEntities10000(benchmark::State& state) {
    std::vector<SpaceEntity> entities;
    for (int i = 0; i < 10000; ++i) entities.push_back(make_entity(i));
    for (auto _ : state) {
        auto world = space_protocol::projection::project_entities(entities);
        benchmark::DoNotOptimize(world);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}

BENCHMARK(BM_NlohmannParseDelta200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeDelta200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannParseWelcome5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeWelcome5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectEntities10000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return run_with_ratios(
        argc, argv,
        {{"decode space_delta of 200 entities", "BM_DecodeDelta200", "BM_NlohmannParseDelta200"},
         {"decode space_welcome of 5000 entities", "BM_DecodeWelcome5000", "BM_NlohmannParseWelcome5000"}});
}
