// The frame log: one event per frame or happening on a connection, handed to
// a sink as it happens. A frame to the host is logged once its send completed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "morlune_kit/wire.h"
#include "morlune_sim/facts.h"

namespace morlune::sim {

enum class Direction { fromHost, toHost, note };

struct FrameEvent {
    std::chrono::system_clock::time_point at;
    std::size_t connection = 0;  // index in accept order, from 0
    std::string local;           // "127.0.0.2:8000"
    Direction direction = Direction::note;
    kit::Bytes bytes;
    std::string meaning;
    Facts facts{};
};
using FrameSink = std::function<void(const FrameEvent&)>;

// "12:00:01.250 #3 127.0.0.2:8000 <- 01 10 00 00 11  read command, device 1, code 10"
std::string formatEvent(const FrameEvent& event);
// A sink that writes one formatted line per event to `out` (serialised).
FrameSink streamSink(std::ostream& out);

// The latest events, numbered from 0 in order, for readers that come and ask
// what happened since the last event they saw. Holds at most `capacity`.
class FrameRing {
public:
    explicit FrameRing(std::size_t capacity = 20000) : capacity_(capacity) {}
    struct Numbered {
        std::uint64_t seq = 0;
        FrameEvent event;
    };
    void add(const FrameEvent& event);
    // Events numbered `since` or later, at most `limit` of them; `next` is
    // the number to ask from next time, `first` the oldest still held,
    // `clearedAt` the number the first event after the last clear() got (or
    // gets): a reader holding older events knows they were cleared.
    struct Slice {
        std::vector<Numbered> events;
        std::uint64_t first = 0;
        std::uint64_t next = 0;
        std::uint64_t clearedAt = 0;
    };
    Slice since(std::uint64_t since, std::size_t limit) const;
    std::uint64_t next() const;  // the number the next event will get
    void clear();  // numbering goes on

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<Numbered> events_;
    std::uint64_t next_ = 0;
    std::uint64_t clearedAt_ = 0;
};
// A sink that hands each event to every given sink (empty ones skipped).
FrameSink bothSinks(FrameSink first, FrameSink second);

// The sink of one emulator, stamped with the time of each event.
class FrameLog {
public:
    explicit FrameLog(FrameSink sink) : sink_(std::move(sink)) {}
    // Without a sink nothing is logged, and callers skip building the text.
    bool on() const { return static_cast<bool>(sink_); }
    void emit(std::size_t connection, const std::string& local, Direction direction, kit::Bytes bytes,
              std::string meaning, Facts facts) const;

private:
    FrameSink sink_;
};

}  // namespace morlune::sim
