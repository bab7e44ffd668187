// Address text on any bytes. What the strict reader takes, the system's
// inet_addr (which the library uses) reads to the same address, and the
// address printed in dotted form is the very text: there is one way to write
// each address it takes. What it refuses comes with a reason.
#include <arpa/inet.h>

#include <cstdio>
#include <string>

#include "fuzz_require.h"
#include "morlune_kit/values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto read = morlune::kit::readAddress(text);
    if (!read.value) {
        fuzzing::require(!read.problem.empty(), "refused without a reason");
        return 0;
    }
    const std::uint32_t address = *read.value;
    fuzzing::require(text.find('\0') == std::string::npos, "took text with a NUL in it");
    fuzzing::require(ntohl(inet_addr(text.c_str())) == address, "inet_addr reads another address: " + text);
    char printed[16];
    std::snprintf(printed, sizeof printed, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFFu,
                  (address >> 8) & 0xFFu, address & 0xFFu);
    fuzzing::require(text == printed, "took a second spelling of " + std::string(printed) + ": " + text);
    return 0;
}
