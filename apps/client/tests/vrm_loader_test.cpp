// The engine's asset server and the VRM loader's checks, on files made by the tests.

#include "vrm_fixtures.hpp"

#include <test_support/process.hpp>

#include <engine/assets/asset_server.hpp>
#include <engine/assets/vrm.hpp>
#include <engine/core/app.hpp>
#include <engine/core/world.hpp>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <thread>
#include <unistd.h>

using json = nlohmann::json;
using engine::LoadState;
using testing::HasSubstr;

namespace {

// json::parse throws on text that is not JSON, so a damaged JSON chunk ends the calling test with
// an exception instead of a failed expectation.
json doc_of(const std::vector<std::uint8_t>& glb) { return json::parse(vrm_fixtures::json_of(glb)); }

// Makes a fixture file, lets `edit` change its JSON in place and packs it again. The binary chunk
// keeps its bytes, so an edit can make the JSON disagree with the data it describes, which is what
// most of the broken files below need.
std::vector<std::uint8_t> edited(const std::function<void(json&)>& edit, const vrm_fixtures::Options& o = {}) {
    const auto glb = vrm_fixtures::make_vrm(o);
    json doc = doc_of(glb);
    edit(doc);
    return vrm_fixtures::with_json(glb, doc.dump());
}

using test_support::TempDir;

TEST(VrmParse, BothVersionsLoadWithTheirMorphTargetsDroppedAndToonMaterialsFromBaseColour) {
    struct Row {
        int version;
        bool unlit;
        int morph_targets;
        engine::VrmVersion want;
        // How many primitives must lose their morph targets: 2 means both of the mesh's
        // primitives, 0 means that the targets stay.
        std::size_t morphless;
    };
    // Four targets are kept while five and six are dropped, so the rows lie on both sides of the
    // loader's threshold.
    const Row rows[] = {
        {0, true, 6, engine::VrmVersion::V0, 2},
        {1, true, 6, engine::VrmVersion::V1, 2},
        {0, false, 4, engine::VrmVersion::V0, 0},
        {1, false, 5, engine::VrmVersion::V1, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("version " + std::to_string(r.version) + ", " + std::to_string(r.morph_targets) + " targets");
        vrm_fixtures::Options o;
        o.version = r.version;
        o.unlit = r.unlit;
        o.morph_targets = r.morph_targets;
        auto model = engine::parse_vrm(vrm_fixtures::make_vrm(o));
        // The lines below dereference the result, so a refused file has to end the test here. The
        // error text is read only when the assertion fails, since a loaded model has none.
        ASSERT_TRUE(model) << model.error();
        EXPECT_EQ(model->version, r.want);
        EXPECT_EQ(model->primitives, 2u);
        EXPECT_EQ(model->morphless_primitives, r.morphless);
        const json out = doc_of(model->glb);
        // Dropping is all or nothing: with `morphless` at 0 each primitive still has its targets,
        // otherwise none has.
        for (const json& p : out["meshes"][0]["primitives"])
            EXPECT_EQ(p.contains("targets"), r.morphless == 0);
        // glTF wants as many mesh weights as there are morph targets, so the weights have to go
        // together with the targets.
        EXPECT_EQ(out["meshes"][0].contains("weights"), r.morphless == 0);
        for (const json& m : out["materials"]) {
            // A missing metallicFactor means 1.0 in glTF, fully metallic, so the loader has to
            // write the zero out.
            EXPECT_EQ(m["pbrMetallicRoughness"]["metallicFactor"], 0.0) << m.dump();
            // The test for "extensions" comes first because operator[] on a const json must not be
            // given a missing key.
            EXPECT_EQ(m.contains("extensions") && m["extensions"].contains("KHR_materials_unlit"), r.unlit) << m.dump();
        }
        // The rewritten file passes its own checks again, unchanged.
        auto again = engine::parse_vrm(model->glb);
        ASSERT_TRUE(again) << again.error();
        // Compares parsed documents, not bytes, so spacing and key order in the text do not count.
        EXPECT_EQ(doc_of(again->glb), out);
        // The chunks of a glTF binary are padded to four bytes, so the whole file must be a
        // multiple of four long.
        EXPECT_EQ(model->glb.size() % 4, 0u);
    }
}

// Each row is a file with a defect and the exact message it must give. The texts are compared
// whole, so rewording a message in the loader means changing its row here too.
TEST(VrmParse, HostileOrBrokenFilesFailWithTheFirstFault) {
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error;
    };
    const auto good = vrm_fixtures::make_vrm();
    // Copies the good file and overwrites four bytes at `at`. In a glTF binary the version is at
    // 4, the JSON chunk's length at 12 and its text at 20, so the binary chunk's length follows at
    // 20 plus the size of the text.
    auto with_u32 = [&](std::size_t at, std::uint32_t v) {
        auto b = good;
        // glTF binaries are little-endian, so the lowest byte goes first: 0x7ffffff0 is written as
        // f0 ff ff 7f.
        for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
        return b;
    };
    // A hundred arrays inside each other, each one closed again: this is valid JSON, so only the
    // depth can be the reason to refuse it.
    std::string deep = "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}";
    // The edits depend on the fixture's layout: one mesh with two primitives, four nodes with node
    // 1 skinned, and one skin with two joints. A change to the fixture can make a row hit another
    // check first and so give another message.
    const Row rows[] = {
        {"empty", {}, "not a glTF binary"},
        {"not glTF", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "not a glTF binary"},
        {"glTF 1", with_u32(4, 1), "not glTF 2.0"},
        {"truncated", vrm_fixtures::make_corrupt_vrm(), "the file is truncated or has trailing bytes"},
        {"JSON length past the end", with_u32(12, 0x7ffffff0), "the JSON chunk is truncated"},
        {"binary length past the end", with_u32(20 + vrm_fixtures::json_of(good).size(), 0x7ffffff0),
         "the binary chunk is truncated"},
        {"JSON not JSON", vrm_fixtures::with_json(good, "{\"asset\": [1, 2"), "the JSON chunk is not valid JSON"},
        {"JSON nested deeply", vrm_fixtures::with_json(good, deep), "the JSON chunk is nested too deeply"},
        {"glTF without VRM", edited([](json& d) { d.erase("extensions"); }), "not a VRM: no VRM or VRMC_vrm extension"},
        {"asset version 1.0", edited([](json& d) { d["asset"]["version"] = "1.0"; }), "not glTF 2.0"},
        {"absurd accessor count", edited([](json& d) { d["accessors"][0]["count"] = 4000000000u; }),
         "accessor 0 has 4000000000 elements"},
        {"accessor past its view", edited([](json& d) { d["accessors"][0]["count"] = 1000; }),
         "accessor 0 reads past its bufferView"},
        {"negative index", edited([](json& d) { d["meshes"][0]["primitives"][0]["material"] = -1; }),
         "mesh 0 primitive 0.material is not a count"},
        {"missing material", edited([](json& d) { d["meshes"][0]["primitives"][0]["material"] = 7; }),
         "mesh 0 primitive 0.material names materials 7, which does not exist"},
        {"absurd view length", edited([](json& d) { d["bufferViews"][1]["byteLength"] = 1ull << 40; }),
         "bufferView 1 lies outside its buffer"},
        {"buffer longer than the chunk", edited([](json& d) { d["buffers"][0]["byteLength"] = 1u << 30; }),
         "buffer 0 is longer than the binary chunk"},
        {"external buffer", edited([](json& d) { d["buffers"][0]["uri"] = "../../etc/passwd"; }),
         "buffer 0 points outside the file"},
        {"external image", edited([](json& d) { d["images"][0]["uri"] = "file:///etc/passwd"; }),
         "image 0 points outside the file"},
        {"image that is no picture", edited([](json& d) { d["images"][0]["bufferView"] = 1; }),
         "image 0 is not a readable picture"},
        {"indices past the vertices",
         edited([](json& d) {
             // Shrinks everything that is counted per vertex to 3 and leaves the indices alone. If
             // only some accessors shrank, the check for equal vertex counts could answer before
             // the index check.
             json& p = d["meshes"][0]["primitives"][1];
             // An attribute's value is the number of its accessor, so the count is changed there
             // and not in the primitive.
             for (auto& [k, a] : p["attributes"].items()) d["accessors"][a.get<int>()]["count"] = 3;
             // Morph target positions must be as many as the base positions, so they shrink with
             // them.
             for (json& t : p["targets"]) d["accessors"][t["POSITION"].get<int>()]["count"] = 3;
         }),
         "mesh 0 primitive 1 indexes past its vertices"},
        {"attributes of another length",
         edited([](json& d) { d["accessors"][d["meshes"][0]["primitives"][0]["attributes"]["NORMAL"].get<int>()]["count"] = 2; }),
         "mesh 0 primitive 0.attributes.NORMAL has another number of vertices than POSITION"},
        {"joint past the skin", edited([](json& d) { d["skins"][0]["joints"] = {2}; }), "node 1 names a joint its skin does not have"},
        {"positions as pairs", edited([](json& d) { d["accessors"][d["meshes"][0]["primitives"][0]["attributes"]["POSITION"].get<int>()]["type"] = "VEC2"; }),
         "mesh 0 primitive 0.attributes.POSITION has the wrong element type"},
        {"node cycle", edited([](json& d) { d["nodes"][3]["children"] = {0}; }), "the node hierarchy has a cycle"},
        {"two parents", edited([](json& d) { d["nodes"][2]["children"] = {3, 1}; }), "node 1 has more than one parent"},
        {"too many joints", edited([](json& d) { d["skins"][0]["joints"] = std::vector<int>(300, 2); }),
         "skin 0 has 300 joints"},
        {"bad inverse binds", edited([](json& d) { d["skins"][0]["inverseBindMatrices"] = 0; }),
         "skin 0 has unusable inverse bind matrices"},
        {"short matrix", edited([](json& d) { d["nodes"][2]["matrix"] = {1, 0, 0}; }), "node 2.matrix has the wrong size"},
        {"required compression", edited([](json& d) { d["extensionsRequired"] = {"KHR_draco_mesh_compression"}; }),
         "requires an extension that cannot be drawn: \"KHR_draco_mesh_compression\""},
        {"primitives not a list", edited([](json& d) { d["meshes"][0]["primitives"] = 5; }), "primitives is not an array"},
    };
    for (const Row& r : rows) {
        auto model = engine::parse_vrm(r.bytes);
        // An accepted file has no error to compare, so the test stops at that row and the later
        // ones are not run.
        ASSERT_FALSE(model) << r.name;
        EXPECT_EQ(model.error(), r.error) << r.name;
    }
}

// A chain of 20000 nodes is legal, however deep. Children are named by number, so the JSON text
// stays flat and the nesting limit does not come into play.
TEST(VrmParse, ALongChainOfNodesIsNoCycle) {
    auto model = engine::parse_vrm(edited([](json& d) {
        // The number the first appended node will get. The fixture has four nodes, so the links
        // become nodes 4 to 20003.
        const std::size_t first = d["nodes"].size();
        d["nodes"][3]["children"] = {first};
        for (std::size_t i = 0; i < 20000; ++i) {
            // nlohmann reads a list of pairs that start with a string as an object, so this is
            // {"name": "link"} and not an array.
            json node = {{"name", "link"}};
            // The first link is node 4 and names node 5. The last one gets no children, as it
            // would name node 20004, which does not exist.
            if (i + 1 < 20000) node["children"] = {first + i + 1};
            d["nodes"].push_back(node);
        }
    }));
    EXPECT_TRUE(model) << model.error();
}

// Each row tightens one limit and leaves the others at their defaults, so the message shows which
// limit refused the file.
TEST(VrmParse, LimitsOnCountsAndPictureSizes) {
    const auto good = vrm_fixtures::make_vrm();
    struct Row {
        engine::VrmLimits limits;
        const char* error;
    };
    engine::VrmLimits nodes, side, file, prims, json_bytes;
    // One less than the fixture's four nodes.
    nodes.max_items = 3;
    // The fixture's texture is 8 pixels a side by default, twice this limit.
    side.max_texture_side = 4;
    file.max_file_bytes = 100;
    prims.max_primitives = 1;
    json_bytes.max_json_bytes = 64;
    const Row rows[] = {{nodes, "too many nodes: 4"},
                        {side, "image 0 is 8x8 pixels"},
                        {file, "the file is too large"},
                        {prims, "too many primitives"},
                        {json_bytes, "the JSON chunk is too large"}};
    for (const Row& r : rows) {
        auto model = engine::parse_vrm(good, r.limits);
        ASSERT_FALSE(model) << r.error;
        EXPECT_EQ(model.error(), r.error);
    }
    // The same bytes pass under the default limits, so the refusals above come from the limits
    // alone.
    EXPECT_TRUE(engine::parse_vrm(good));
}

// Jobs wait until the test runs them, so every state can be looked at.
struct ManualJobs {
    // The queue is shared with the executor, which keeps its own pointer to it. Jobs pushed by the
    // server therefore show up here, and the queue lives as long as either side needs it.
    std::shared_ptr<std::deque<std::function<void()>>> jobs = std::make_shared<std::deque<std::function<void()>>>();
    engine::AssetServer::Executor executor() {
        return [jobs = jobs](std::function<void()> job) { jobs->push_back(std::move(job)); };
    }
    // Runs the jobs on the test's own thread, in the order they came. Each is moved out and popped
    // before it runs, so a job may queue another one, which is then run as well.
    void run_all() {
        while (!jobs->empty()) {
            auto job = std::move(jobs->front());
            jobs->pop_front();
            job();
        }
    }
};

struct Text {
    std::string value;
};

TEST(AssetServer, LoadStatesHandlesAndFailures) {
    TempDir dir;
    vrm_fixtures::write_file(dir / "a" / "one.txt", {'h', 'i'});
    vrm_fixtures::write_file(dir / "bad.txt", {'!'});
    // One byte more than the 10 that the loader below is registered with.
    vrm_fixtures::write_file(dir / "big.txt", std::vector<std::uint8_t>(11, 'x'));
    ManualJobs jobs;
    engine::AssetServer server(jobs.executor());
    server.set_root(dir.path());
    int parsed = 0;
    // The parser runs inside a job, so `parsed` stays 0 until the test runs the queue. It refuses
    // single bytes to give bad.txt a failure that comes from the content and not from the file.
    server.add_loader<Text>(".txt", 10, [&](std::span<const std::uint8_t> b) -> std::expected<Text, std::string> {
        ++parsed;
        if (b.size() == 1) return std::unexpected(std::string("one byte is not text"));
        return Text{std::string(b.begin(), b.end())};
    });

    const auto one = server.load<Text>("a/one.txt");
    EXPECT_EQ(server.load<Text>("a/one.txt"), one);  // one load per path
    EXPECT_EQ(server.load_state(one), LoadState::Loading);
    // update returns how many finished loads it took in, and no job has run so far.
    EXPECT_EQ(server.update(), 0u);
    EXPECT_EQ(server.load_state(one), LoadState::Loading);  // nothing ran yet
    EXPECT_EQ(server.get(one), nullptr);

    const auto bad = server.load<Text>("bad.txt");
    const auto big = server.load<Text>("big.txt");
    const auto missing = server.load<Text>("a/none.txt");
    jobs.run_all();
    EXPECT_EQ(server.load_state(one), LoadState::Loading);  // taken in only by update
    // Four paths were queued: one, bad, big and missing. Failures count like successes, and the
    // repeated load of a/one.txt added no job.
    EXPECT_EQ(server.update(), 4u);
    EXPECT_EQ(server.load_state(one), LoadState::Loaded);
    ASSERT_NE(server.get(one), nullptr);
    EXPECT_EQ(server.get(one)->value, "hi");
    EXPECT_EQ(server.load<Text>("a/one.txt"), one);
    // The two calls were for one.txt and bad.txt.
    EXPECT_EQ(parsed, 2);  // the big one was never read

    struct Row {
        engine::Handle<Text> handle;
        const char* error;
    };
    // The last three loads are started while this array is built, after the last update, and no
    // job runs before the loop. Their Failed state must therefore be set by load itself. A null
    // error marks the row whose message is only searched for "no such file".
    const Row failed[] = {
        {bad, "one byte is not text"},
        {big, "file too large: 11 bytes (at most 10)"},
        {missing, nullptr},
        {server.load<Text>("../outside.txt"), "asset path outside the root: ../outside.txt"},
        {server.load<Text>("/etc/passwd.txt"), "asset path outside the root: /etc/passwd.txt"},
        {server.load<Text>("a/one.png"), "no loader for a/one.png"},
    };
    for (const Row& r : failed) {
        EXPECT_EQ(server.load_state(r.handle), LoadState::Failed);
        if (r.error) EXPECT_EQ(server.error(r.handle), r.error);
        else EXPECT_THAT(server.error(r.handle), HasSubstr("no such file"));
    }
    EXPECT_TRUE(jobs.jobs->empty());  // refused paths never reach a worker

    // After a failure the same path is loaded afresh; a user may fail a loaded asset.
    vrm_fixtures::write_file(dir / "bad.txt", {'o', 'k'});
    const auto again = server.load<Text>("bad.txt");
    // The new load gets a handle of its own and does not revive the failed one.
    EXPECT_NE(again, bad);
    jobs.run_all();
    server.update();
    EXPECT_EQ(server.get(again)->value, "ok");
    // Failing a loaded asset also takes its value away: get gives null afterwards, as it does for
    // one that never loaded.
    server.fail(again, "unusable");
    EXPECT_EQ(server.load_state(again), LoadState::Failed);
    EXPECT_EQ(server.error(again), "unusable");
    EXPECT_EQ(server.get(again), nullptr);
}

// The real server: its own workers read and check the files while frames go on.
TEST(AssetServer, VrmFilesLoadOnWorkersAndA200MegabyteFileFailsUnread) {
    TempDir dir;
    vrm_fixtures::write_file(dir / "vrm" / "good.vrm", vrm_fixtures::make_vrm({.version = 1}));
    vrm_fixtures::write_file(dir / "vrm" / "corrupt.vrm", vrm_fixtures::make_corrupt_vrm());
    {
        const int fd = ::open((dir / "vrm" / "huge.vrm").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // 200 << 20 is 209715200 bytes, the size named in the error expected at the end.
        ASSERT_EQ(::ftruncate(fd, 200ll << 20), 0);  // sparse: no disk space used
        ::close(fd);
    }
    engine::App app;
    engine::AssetPlugin assets;
    assets.root = dir.path();
    app.add_plugin(assets).add_plugin(engine::VrmLoaderPlugin{});
    auto& server = app.world().resource_mut<engine::AssetServer>();
    EXPECT_EQ(server.root(), dir.path());
    const auto good = server.load<engine::VrmModel>("vrm/good.vrm");
    const auto corrupt = server.load<engine::VrmModel>("vrm/corrupt.vrm");
    const auto huge = server.load<engine::VrmModel>("vrm/huge.vrm");
    // Limits the wait, so a load that never finishes fails the assertions below instead of hanging
    // the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto pending = [&] {
        const auto& s = app.world().resource<engine::AssetServer>();
        for (auto h : {good, corrupt, huge})
            if (s.load_state(h) == LoadState::Loading) return true;
        return false;
    };
    // The workers only produce results; they are taken in during app.update, so frames have to go
    // on until no handle is Loading.
    while (pending() && std::chrono::steady_clock::now() < deadline) {
        app.update();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto& s = app.world().resource<engine::AssetServer>();
    ASSERT_EQ(s.load_state(good), LoadState::Loaded) << s.error(good);
    EXPECT_EQ(s.get(good)->version, engine::VrmVersion::V1);
    EXPECT_EQ(s.load_state(corrupt), LoadState::Failed);
    EXPECT_EQ(s.error(corrupt), "the file is truncated or has trailing bytes");
    EXPECT_EQ(s.load_state(huge), LoadState::Failed);
    // The limit is 64 * 1048576 = 67108864 bytes, so the 200 MiB file is well over it.
    EXPECT_EQ(s.error(huge), "file too large: 209715200 bytes (at most 67108864)");
}

// The test plays the renderer: it writes into VrmReport, and the next frame has to pass the
// findings on. The model is loaded by hand first, with no worker threads.
TEST(VrmReports, TheRenderersFindingsReachEntitiesAndTheAssetServer) {
    TempDir dir;
    vrm_fixtures::write_file(dir / "m.vrm", vrm_fixtures::make_vrm());
    ManualJobs jobs;
    engine::App app;
    app.insert_resource(engine::AssetServer(jobs.executor()));
    app.add_plugin(engine::VrmLoaderPlugin{});
    // The server was moved into the world, so it has to be reached through the resource from here
    // on.
    auto& server = app.world().resource_mut<engine::AssetServer>();
    server.set_root(dir.path());
    const auto model = server.load<engine::VrmModel>("m.vrm");
    jobs.run_all();
    server.update();
    ASSERT_EQ(server.load_state(model), LoadState::Loaded);

    engine::World& w = app.world();
    const engine::Entity shown = w.spawn(engine::VrmInstance{model});
    const engine::Entity gone = w.spawn(engine::VrmInstance{model});
    // This entity is dead before its ready report is handled, as when a peer leaves in between.
    // The frame must get past it and still mark the other one.
    w.despawn(gone);
    auto& report = w.resource_mut<engine::VrmReport>();
    report.ready = {shown, gone};
    app.update();
    EXPECT_TRUE(w.has<engine::VrmReady>(shown));
    // The list is emptied once handled, so a finding is not applied again in the next frame.
    EXPECT_TRUE(w.resource<engine::VrmReport>().ready.empty());
    EXPECT_EQ(w.resource<engine::AssetServer>().load_state(model), LoadState::Loaded);

    // A failure is reported by the model's id and not by an entity, because it concerns the asset
    // that all its instances share.
    w.resource_mut<engine::VrmReport>().failed.emplace_back(model.id, "the model's glTF cannot be loaded");
    app.update();
    // A model that was parsed and Loaded can still become Failed when the renderer refuses it, and
    // the reported text becomes its error.
    EXPECT_EQ(w.resource<engine::AssetServer>().load_state(model), LoadState::Failed);
    EXPECT_EQ(w.resource<engine::AssetServer>().error(model), "the model's glTF cannot be loaded");
}

}  // namespace
