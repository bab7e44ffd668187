/*
 * Formats frame events as text lines, sends them to sinks, and keeps the latest of them in a
 * numbered ring. Each event gets a sequence number when it is added; readers then page through the
 * ring by number and can see when it was last cleared.
 */
#include "morlune_sim/framelog.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <ostream>

namespace morlune::sim {

namespace {

// Time of day, computed only from milliseconds since the epoch, with no time zone applied:
// 3,723,004 ms gives 01:02:03.004.
std::string timeOfDay(std::chrono::system_clock::time_point at) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    const long long day = ms % 86400000LL;
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", day / 3600000, day / 60000 % 60,
                  day / 1000 % 60, day % 1000);
    return text;
}

}  // namespace

std::string formatEvent(const FrameEvent& event) {
    const char* arrow = event.direction == Direction::fromHost ? "<-"
                        : event.direction == Direction::toHost ? "->"
                                                               : "--";
    std::string line = timeOfDay(event.at) + " #" + std::to_string(event.connection) + " " + event.local + " " +
                       arrow + " ";
    // When there are no bytes, as for notes, the meaning follows the arrow directly.
    if (!event.bytes.empty()) line += kit::hex(event.bytes, 48) + "  ";
    return line + event.meaning;
}

FrameSink streamSink(std::ostream& out) {
    // The mutex is held by a shared pointer, so every copy of the sink uses one lock and lines do
    // not interleave. The stream is taken by reference and must outlive the sink.
    auto guard = std::make_shared<std::mutex>();
    return [&out, guard](const FrameEvent& event) {
        // The line is formatted before the lock is taken, so the lock covers only the write.
        const std::string line = formatEvent(event);
        std::lock_guard lock(*guard);
        out << line << '\n';
        out.flush();
    };
}

void FrameRing::add(const FrameEvent& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(Numbered{next_++, event});
    // Sequence numbers keep counting after the oldest event is dropped, so the numbers in the ring
    // stay consecutive.
    if (events_.size() > capacity_) events_.pop_front();
}

FrameRing::Slice FrameRing::since(std::uint64_t since, std::size_t limit) const {
    std::lock_guard lock(mutex_);
    Slice slice;
    slice.clearedAt = clearedAt_;
    // An empty ring reports next_ as its first number, so a reader that is up to date gets nothing
    // back.
    slice.first = events_.empty() ? next_ : events_.front().seq;
    slice.next = std::max(since, slice.first);
    // A `since` older than the first number starts at the front: with first 100, since 90 reads
    // from 100, and since 105 skips 5 events. A `since` past the end reads nothing and is returned
    // unchanged.
    for (auto it = events_.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(
                                         slice.next - slice.first, events_.size()));
         it != events_.end() && slice.events.size() < limit; ++it) {
        slice.events.push_back(*it);
        slice.next = it->seq + 1;
    }
    return slice;
}

std::uint64_t FrameRing::next() const {
    std::lock_guard lock(mutex_);
    return next_;
}

void FrameRing::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    // Numbering continues after a clear; clearedAt tells readers the number at which the clear
    // happened.
    clearedAt_ = next_;
}

FrameSink bothSinks(FrameSink first, FrameSink second) {
    // An empty sink is dropped, so one that is set is not wrapped needlessly.
    if (!first) return second;
    if (!second) return first;
    return [first = std::move(first), second = std::move(second)](const FrameEvent& event) {
        first(event);
        second(event);
    };
}

void FrameLog::emit(std::size_t connection, const std::string& local, Direction direction, kit::Bytes bytes,
                    std::string meaning, Facts facts) const {
    if (!sink_) return;
    // The timestamp is taken at the moment of emitting, not when the frame itself was sent or
    // received.
    sink_(FrameEvent{std::chrono::system_clock::now(), connection, local, direction, std::move(bytes),
                     std::move(meaning), std::move(facts)});
}

}  // namespace morlune::sim
