// Fuzz entry for multibase text: every base is a bijection here (base58 keeps leading zero bytes as
// '1's, the bit bases refuse padding bits that are set), so whatever decodes encodes back to the very
// same text in the base its prefix names.

#include "fuzz/fuzz_support.hpp"

#include "p2p/multiformats/multibase.hpp"

#include <cctype>

using namespace p2p;
using multiformats::Base;

namespace {

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text({data, size});
    auto bytes = multiformats::multibase_decode(text);
    if (!bytes) {
        fuzz::require(!bytes.error().message().empty());
        return 0;
    }
    const char prefix = text.front();
    const Base base = static_cast<Base>(std::tolower(static_cast<unsigned char>(prefix)));
    const std::string encoded = multiformats::multibase_encode(base, *bytes);
    fuzz::require(std::isupper(static_cast<unsigned char>(prefix)) ? upper(encoded) == text : encoded == text);
    return 0;
}
