// Scenario files on any text: a scenario, or a refusal as std::runtime_error
// that names its source. Nothing else may escape (a JSON library exception
// would end morlune-sim with a message that names no file).
#include <stdexcept>
#include <string>

#include "fuzz_require.h"
#include "morlune_sim/scenario_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        morlune::sim::parseScenarioFile(text, "fuzz.json");
    } catch (const std::runtime_error& refused) {
        fuzzing::require(std::string(refused.what()).rfind("fuzz.json: ", 0) == 0,
                         std::string("a refusal that names no source: ") + refused.what());
    }
    return 0;
}
