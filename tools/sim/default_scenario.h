// The scenario morlune-sim loads when it is given none; the same text is
// installed as share/morlune/scenarios/default.json.
#pragma once

namespace morlune::sim {

extern const char* const defaultScenarioText;

}  // namespace morlune::sim
