// The hex grammar on any text: a refusal (std::invalid_argument, and nothing
// else), or bytes that are never more than two digits each allow and that
// print as text the grammar reads back to the same bytes.
#include <stdexcept>
#include <string_view>

#include "fuzz_require.h"
#include "morlune_kit/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    morlune::kit::Bytes bytes;
    try {
        bytes = morlune::kit::parseHex(text);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    fuzzing::require(bytes.size() * 2 <= size, "more bytes than the digits allow");
    fuzzing::require(morlune::kit::parseHex(morlune::kit::hex(bytes)) == bytes, "printed bytes read back otherwise");
    return 0;
}
