// The frame log: one event per frame or happening on a connection, handed to
// a sink as it happens. A frame to the host is logged once its send completed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>

#include "morlune_kit/wire.h"

namespace morlune::sim {

enum class Direction { fromHost, toHost, note };

struct FrameEvent {
    std::chrono::system_clock::time_point at;
    std::size_t connection = 0;  // index in accept order, from 0
    std::string local;           // "127.0.0.2:8000"
    Direction direction = Direction::note;
    kit::Bytes bytes;
    std::string meaning;
};
using FrameSink = std::function<void(const FrameEvent&)>;

// "12:00:01.250 #3 127.0.0.2:8000 <- 01 10 00 00 11  read command, device 1, code 10"
std::string formatEvent(const FrameEvent& event);
// A sink that writes one formatted line per event to `out` (serialised).
FrameSink streamSink(std::ostream& out);

// The sink of one emulator, stamped with the time of each event.
class FrameLog {
public:
    explicit FrameLog(FrameSink sink) : sink_(std::move(sink)) {}
    // Without a sink nothing is logged, and callers skip building the text.
    bool on() const { return static_cast<bool>(sink_); }
    void emit(std::size_t connection, const std::string& local, Direction direction, kit::Bytes bytes,
              std::string meaning) const;

private:
    FrameSink sink_;
};

}  // namespace morlune::sim
