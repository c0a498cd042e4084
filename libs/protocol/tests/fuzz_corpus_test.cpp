// Drives the fuzz entry with a bounded, deterministic set of mutations of the seed corpus, so that
// every test run covers what the libFuzzer build explores at random.

#include "fuzz/server_message_fuzz.cpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The environment variable wins when it is set. The fallback rests on __FILE__, so it needs the
// path the compiler was given to still lead to this source.
std::filesystem::path corpus_dir() {
    if (const char* root = std::getenv("TEVRA_SOURCE_DIR")) return std::filesystem::path(root) / "libs/protocol/tests/fuzz/corpus/server_message";
    return std::filesystem::path(__FILE__).parent_path() / "fuzz/corpus/server_message";
}

std::vector<std::string> load_corpus() {
    std::vector<std::string> seeds;
    // directory_iterator throws when the folder is missing, so a wrong path fails the test instead
    // of giving an empty list. Binary mode keeps each seed byte for byte.
    for (const auto& entry : std::filesystem::directory_iterator(corpus_dir())) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        seeds.push_back(s.str());
    }
    return seeds;
}

// One random edit of the kinds that reach the reader's corners: flips, structural characters,
// cuts, repeats and splices of other seeds.
std::string mutate(std::string s, const std::vector<std::string>& seeds, std::mt19937_64& rng) {
    static constexpr std::string_view tokens[] = {"{", "}", "[", "]", "\"", "\\", ",", ":", "-", "0", "1e400", "\\ud800",
                                                  "\\u0000", "null", "true", "1.0", "\xff", "\xc3", "\n", "\"type\":",
                                                  "\"space_pong\"", "18446744073709551616", "-0", "[[[[[[[["};
    // Gives 0 to n - 1, and 0 for n == 0, where the modulo would divide by zero.
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
        // The + 1 lets an edit land at the very end: insert and erase accept a position equal to
        // the size and throw beyond it. The size is read again for each edit because the one
        // before may have changed it.
        const std::size_t at = pick(s.size() + 1);
        switch (rng() % 7) {
        case 0:
            if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1U << (rng() % 8));
            break;
        case 1: s.insert(at, tokens[pick(std::size(tokens))]); break;
        case 2: s.erase(at, pick(16)); break;
        case 3: s.resize(pick(s.size() + 1)); break;
        case 4: {
            const std::size_t len = pick(32);
            // substr returns a copy, so the string can be inserted into itself.
            s.insert(at, s.substr(pick(s.size() + 1), len));
            break;
        }
        case 5: {
            // Needs at least one seed: with none, pick gives 0 and seeds[0] does not exist.
            const std::string& other = seeds[pick(seeds.size())];
            s.insert(at, other.substr(pick(other.size() + 1), pick(64)));
            break;
        }
        default: s.insert(at, 1, static_cast<char>(rng() % 256)); break;
        }
    }
    return s;
}

bool decodes(const std::string& text) { return space_protocol::messages::ServerMessage::from_json(text).has_value(); }

TEST(FuzzCorpus, SeedsAreValidMessages) {
    const auto seeds = load_corpus();
    // Without a minimum, an empty folder would pass, as the loop would have nothing to check.
    ASSERT_GE(seeds.size(), 9U);
    for (const auto& s : seeds) EXPECT_TRUE(decodes(s)) << s;
}

TEST(FuzzCorpus, MutatedInputsNeverBreakTheDecoder) {
    const auto seeds = load_corpus();
    ASSERT_FALSE(seeds.empty());
    std::mt19937_64 rng(20261221);
    std::size_t decoded = 0;
    std::size_t refused = 0;
    for (int round = 0; round < 100000; ++round) {
        // Seeds are taken in turn, so with nine of them each starts 11,111 or 11,112 rounds.
        const std::string input = mutate(seeds[static_cast<std::size_t>(round) % seeds.size()], seeds, rng);
        // The entry traps on a broken invariant; sanitizer builds also catch memory faults here.
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
        (decodes(input) ? decoded : refused) += 1;
    }
    // The mutations must reach both outcomes, or they explore nothing.
    EXPECT_GT(decoded, 100U);
    EXPECT_GT(refused, 100U);
}

TEST(FuzzCorpus, HostileShapes) {
    const std::vector<std::string> inputs = {
        std::string(200000, '['),
        std::string(200000, '{'),
        "{\"type\":\"space_pong\",\"id\":1,\"x\":" + std::string(100000, '[') ,
        "{\"type\":\"space_pong\",\"id\":1" + std::string(100000, ' ') + "}",
        "{\"type\":\"space_pong\",\"id\":" + std::string(100000, '9') + "}",
        "{\"type\":\"space_pong\",\"id\":0." + std::string(100000, '0') + "1e99999999999}",
        std::string("\0\0\0", 3),
    };
    // Matched to inputs by index; an empty text means the input must decode. In the third, 32
    // characters come before the brackets and the object is itself one level, so the 127th bracket
    // opens level 128 at column 32 + 127 = 159. In the fifth, 26 characters and 100000 digits end
    // at column 100026.
    const std::string expected[] = {
        "invalid type: sequence, expected internally tagged enum ServerMessage at line 1 column 1",
        "key must be a string at line 1 column 2",
        "recursion limit exceeded at line 1 column 159",
        "",
        "number out of range at line 1 column 100026",
        "number out of range at line 1 column 100041",
        "expected value at line 1 column 1",
    };
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        auto m = space_protocol::messages::ServerMessage::from_json(inputs[k]);
        if (expected[k].empty()) {
            EXPECT_TRUE(m) << k;
        } else {
            ASSERT_FALSE(m) << k;
            EXPECT_EQ(m.error(), expected[k]) << k;
        }
    }
}

} // namespace
