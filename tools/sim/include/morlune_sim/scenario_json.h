// Scenario files for morlune-sim. The whole schema, every key optional unless
// marked required:
//
// {
//   "listen":  ["127.0.0.1:8000", "127.0.0.5",       address or address:port (port 8000 when left out),
//               "127.0.1.1-127.0.1.200:8000"],         or a run of addresses, each a device
//   "devices": [ {                                    reactions of the device model
//       "device": 1 | "01" | "any",                   required
//       "code": 16 | "10",                            required
//       "commandLength": 4, "replyLength": 6, "reply": "10 20 30", "dataLength": 0,
//       "ack": "02 4F", "delayMs": 0, "pieces": [2, 3], "gapMs": 30,
//       "fault": "none" | "silence" | "close" | "reset" | "badChecksum",
//       "surplus": "AA" } ],
//   "scripts": [ [ steps of the first scripted connection ], ... ]
// }
//
// A step holds exactly one of: {"expect": n}, {"send": hex, "pieces": [...],
// "gapMs": n}, {"pauseMs": n}, {"silent": true}, {"close": true},
// {"reset": true}. Byte runs are hex text in the kit's grammar. Anything else
// (an unknown key, a wrong type, a value out of range) is refused, naming the
// key's path and what was expected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morlune_sim/scenario.h"

namespace morlune::sim {

struct ScenarioFile {
    std::vector<std::string> listen;  // "address:port"
    Scenario scenario;
    std::vector<Script> scripts;
};

// Throws std::runtime_error "<source>: <key path>: <what was expected>".
ScenarioFile parseScenarioFile(const std::string& text, const std::string& source = "scenario");
// The same for a file; the source is its path.
ScenarioFile loadScenarioFile(const std::string& path);

// A change of a device's behaviour: a device entry without "device", such as
// {"code": "10", "fault": "silence"} ("code" left out: every code). Its keys
// are laid over the reaction the scenario gives. Refused as above.
struct BehaviourChange {
    int code = Scenario::anyCode;
    ReactionKeys keys;
    std::string description;  // the keys laid over, as JSON
};
BehaviourChange parseBehaviour(const std::string& text, const std::string& source = "behaviour");
// "0" to "255", or "any" (Scenario::anyDevice); throws std::runtime_error.
int parseDeviceNumber(const std::string& text);

// "127.0.0.5:9000" or "127.0.0.5" (port 8000; port 0 asks for any free one),
// the address in the kit's strict dotted form; nothing when it is neither.
struct Where {
    std::string address;
    std::uint16_t port = 8000;
};
std::optional<Where> parseWhere(const std::string& text);

}  // namespace morlune::sim
