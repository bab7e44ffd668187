// One event of the frame log as JSON, as the control API hands it out: the
// time, connection, direction, bytes and meaning, and the event's facts as
// plain fields, so that a reader tells a connection's story without parsing
// the meaning's text.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>

#include "morlune_sim/framelog.h"

namespace morlune::sim {

nlohmann::json frameJson(std::uint64_t seq, const FrameEvent& event);

}  // namespace morlune::sim
