// The emulator's records of what it served. Whether they are kept is fixed
// when the recorder is made: an emulator that runs for days keeps only the
// count of connections, so that its memory stays flat.
#pragma once

#include <chrono>
#include <condition_variable>
#include <array>
#include <deque>
#include <mutex>
#include <vector>

#include "morlune_sim/records.h"

namespace morlune::sim {

class Recorder {
public:
    explicit Recorder(bool keep) : keep_(keep) {}

    // A connection accepted on `local`: its number, from 0 in accept order.
    std::size_t open(const std::string& local);
    void received(std::size_t connection, const std::uint8_t* bytes, std::size_t count);
    void sent(std::size_t connection, const std::uint8_t* bytes, std::size_t count);
    void hostClosed(std::size_t connection);
    void finished(std::size_t connection);
    // The devices' states are counted on the emulator's io thread alone,
    // without a lock: these three, devices() and clear() are called there.
    void list(BlackListRecord record);
    void write(WriteRecord record);
    void command(std::uint8_t device, bool sound);

    std::size_t connections() const;
    // Waits until connection `index` is over (at most `timeout`).
    Transcript transcript(std::size_t index, std::chrono::milliseconds timeout) const;
    std::vector<BlackListRecord> lists() const;
    std::vector<WriteRecord> writes() const;
    // The devices that have been sent anything, by number.
    std::vector<DeviceState> devices() const;
    // Forgets the devices' states, black lists and writes (not the transcripts).
    void clear();

private:
    template <typename Change>
    void change(std::size_t connection, Change change);

    const bool keep_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::size_t connections_ = 0;
    std::deque<Transcript> transcripts_;
    std::vector<BlackListRecord> lists_;
    std::vector<WriteRecord> writes_;
    std::array<std::optional<DeviceState>, 256> devices_;  // on the io thread
    DeviceState& device(std::uint8_t number);
};

}  // namespace morlune::sim
