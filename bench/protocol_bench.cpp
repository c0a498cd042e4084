// Decoding of realistic server messages against nlohmann::json::parse and simdjson's DOM parse of
// the same text, in the same run: a "space_delta" upserting 200 entities and a "space_welcome"
// snapshot of 5,000 entities. Our decoder also checks tags, keys, duplicates and types and builds
// the typed records. Also times the projection of 10,000 entities against copying them.
// Prints "ratio <name>: <measured time / baseline time>".

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include "ratio_reporter.hpp"
#include "space_entities.hpp"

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

// Boxes, images, files and peers in turn.
SpaceEntity make_entity(int i) {
    // The kind follows from i % 4, so entity 5 is an image, and a count divisible by four gives
    // equal shares: 50 of each kind in the delta of 200. Links are not part of the mix.
    constexpr BenchKind kinds[] = {BenchKind::Box, BenchKind::Image, BenchKind::File, BenchKind::Peer};
    return bench_entity(i, kinds[i % 4]);
}

// Writes one entity as a JSON object straight into `out`, without building a Json value for the
// whole. The text is the input of all the decoders, so its keys must stay those that
// ServerMessage::from_json accepts.
void append_entity(std::string& out, const SpaceEntity& e) {
    out += "{\"id\":";
    space_protocol::append_json_string(out, e.id);
    out += ",\"version\":";
    space_protocol::append_json_unsigned(out, e.version);
    out += ",\"dimensions\":";
    space_protocol::append_json(out, e.dimensions);
    out += '}';
}

// Builds the delta message by wrapping each entity in an upsert change. The comma goes before
// every change but the first, so a count of 0 still gives a valid empty array.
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

// Builds the snapshot message: a fixed head, the bare entities without an "op" wrapper, and a
// fixed tail. The adjacent raw strings join into one, so the commas between their parts must stay
// inside them.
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

// Built on first use and kept, so the decoder and both parsers read identical text and none of
// them pays for making it inside its timed loop.
const std::string& delta() {
    static const std::string text = delta_text(200);
    return text;
}

const std::string& welcome() {
    static const std::string text = welcome_text(5000);
    return text;
}

// Times the full decode into typed records. The result is destroyed inside the loop body, so
// freeing it is part of the time, as it is in parse().
void decode(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto m = ServerMessage::from_json(text);
        if (!m) state.SkipWithError(m.error().c_str());
        benchmark::DoNotOptimize(m);
    }
    // Bytes are the text length times the iterations, which makes the table show throughput next
    // to the time.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void parse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto v = Json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// simdjson wants its input padded; the copy is made once, outside the timing.
void simdjson_parse(benchmark::State& state, const std::string& text) {
    const simdjson::padded_string padded(text);
    // The parser lives outside the loop and reuses its buffers between iterations. `root` only
    // refers to memory the parser owns, so unlike in the other two loops no document is freed per
    // iteration.
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element root;
        if (parser.parse(padded).get(root) != simdjson::SUCCESS) state.SkipWithError("simdjson rejected the text");
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_DecodeDelta200(benchmark::State& state) { decode(state, delta()); }
void BM_SimdjsonParseDelta200(benchmark::State& state) { simdjson_parse(state, delta()); }
void BM_SimdjsonParseWelcome5000(benchmark::State& state) { simdjson_parse(state, welcome()); }
void BM_NlohmannParseDelta200(benchmark::State& state) { parse(state, delta()); }
void BM_DecodeWelcome5000(benchmark::State& state) { decode(state, welcome()); }
void BM_NlohmannParseWelcome5000(benchmark::State& state) { parse(state, welcome()); }

std::vector<SpaceEntity> entities_10000() {
    std::vector<SpaceEntity> entities;
    for (int i = 0; i < 10000; ++i) entities.push_back(make_entity(i));
    return entities;
}

void BM_CopyEntities10000(benchmark::State& state) {
    const auto entities = entities_10000();
    // Sized before the loop so that vector growth is not timed. From the second iteration on, each
    // assignment also replaces an entity copied earlier.
    std::vector<SpaceEntity> target(entities.size());
    for (auto _ : state) {
        for (std::size_t k = 0; k < entities.size(); ++k) target[k] = entities[k];
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
}

// Projects the same 10,000 entities that the copy benchmark uses. The projected world is built and
// destroyed in each iteration, so both costs count.
void BM_ProjectEntities10000(benchmark::State& state) {
    const auto entities = entities_10000();
    for (auto _ : state) {
        auto world = space_protocol::projection::project_entities(entities);
        benchmark::DoNotOptimize(world);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}

// The ratios divide times expressed in each benchmark's own unit, so the two sides of a ratio must
// share one: microseconds for the delta, milliseconds for the rest. Mixing them would put a ratio
// off by a factor of 1000.
BENCHMARK(BM_NlohmannParseDelta200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimdjsonParseDelta200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeDelta200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannParseWelcome5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonParseWelcome5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeWelcome5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyEntities10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectEntities10000)->Unit(benchmark::kMillisecond);

} // namespace

// The second and third strings must match the benchmark function names exactly. If either side has
// no recorded time, for example because a filter left it out, that ratio is not printed.
int main(int argc, char** argv) {
    return run_with_ratios(
        argc, argv,
        {{"decode space_delta of 200 entities", "BM_DecodeDelta200", "BM_NlohmannParseDelta200"},
         {"decode space_welcome of 5000 entities", "BM_DecodeWelcome5000", "BM_NlohmannParseWelcome5000"},
         {"decode space_delta of 200 entities against simdjson parse", "BM_DecodeDelta200", "BM_SimdjsonParseDelta200"},
         {"decode space_welcome of 5000 entities against simdjson parse", "BM_DecodeWelcome5000", "BM_SimdjsonParseWelcome5000"},
         {"projection of 10000 entities against copying them", "BM_ProjectEntities10000", "BM_CopyEntities10000"}});
}
