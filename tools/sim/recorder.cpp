/*
 * Records what the emulator's connections carried and what each device was sent. Connection events
 * go through change(), which edits one transcript under the mutex and then wakes any transcript()
 * call waiting for that connection to finish. Device counts go through device(), which makes a
 * device's state on first use and stamps when it was last seen. With keep_ false, open() still
 * counts connections, but no transcripts, black lists or writes are stored.
 */
#include "recorder.h"

namespace morlune::sim {

template <typename Change>
void Recorder::change(std::size_t connection, Change change) {
    // Without kept transcripts the deque stays empty, so this return keeps the index below from
    // going out of range.
    if (!keep_) return;
    {
        std::lock_guard lock(mutex_);
        change(transcripts_[connection]);
    }
    // Notified after the lock is released, so a woken transcript() call can take the mutex at
    // once.
    changed_.notify_all();
}

std::size_t Recorder::open(const std::string& local) {
    std::size_t id = 0;
    {
        std::lock_guard lock(mutex_);
        // Numbers come from the count, not the deque's size, so they keep rising when nothing is
        // kept; with keep_, each id is also its transcript's index, as both grow together.
        id = connections_++;
        if (keep_) transcripts_.push_back(Transcript{local, {}, {}, false, false});
    }
    changed_.notify_all();
    return id;
}

void Recorder::received(std::size_t connection, const std::uint8_t* bytes, std::size_t count) {
    change(connection, [&](Transcript& t) { t.received.insert(t.received.end(), bytes, bytes + count); });
}

void Recorder::sent(std::size_t connection, const std::uint8_t* bytes, std::size_t count) {
    change(connection, [&](Transcript& t) { t.sent.insert(t.sent.end(), bytes, bytes + count); });
}

void Recorder::hostClosed(std::size_t connection) {
    change(connection, [](Transcript& t) { t.hostClosed = true; });
}

void Recorder::finished(std::size_t connection) {
    change(connection, [](Transcript& t) { t.finished = true; });
}

DeviceState& Recorder::device(std::uint8_t number) {
    // There is one slot for each of the 256 device numbers, so any uint8_t indexes it.
    auto& slot = devices_[number];
    if (!slot) {
        slot.emplace();
        slot->device = number;
    }
    slot->lastSeen = std::chrono::system_clock::now();
    return *slot;
}

void Recorder::list(BlackListRecord record) {
    DeviceState& d = device(record.device);
    ++d.lists;
    // A list with an unsound checksum counts both as a list and as a bad checksum.
    if (!record.list.sound) ++d.badChecksums;
    if (keep_) {
        std::lock_guard lock(mutex_);
        // Copied into the kept list before it is moved into the device's state.
        lists_.push_back(record);
    }
    d.blackList = std::move(record);
}

void Recorder::write(WriteRecord record) {
    DeviceState& d = device(record.device);
    ++d.writes;
    if (!record.sound) ++d.badChecksums;
    if (keep_) {
        std::lock_guard lock(mutex_);
        writes_.push_back(record);
    }
    d.lastWrite = std::move(record);
}

void Recorder::command(std::uint8_t number, bool sound) {
    DeviceState& d = device(number);
    // A sound command adds to commands, an unsound one only to badChecksums.
    ++(sound ? d.commands : d.badChecksums);
}

std::vector<DeviceState> Recorder::devices() const {
    std::vector<DeviceState> seen;
    for (const auto& slot : devices_)
        if (slot) seen.push_back(*slot);
    return seen;
}

void Recorder::clear() {
    // The device slots are reset without the mutex, as only the io thread touches them; the lock
    // covers the kept lists.
    devices_.fill(std::nullopt);
    std::lock_guard lock(mutex_);
    lists_.clear();
    writes_.clear();
}

std::size_t Recorder::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

Transcript Recorder::transcript(std::size_t index, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Also returns when the timeout passes, with the connection possibly unfinished or not yet
    // opened.
    changed_.wait_for(lock, timeout,
                      [&] { return index < transcripts_.size() && transcripts_[index].finished; });
    // An index past the transcripts gives an empty Transcript, which is always the case when keep_
    // is false.
    return index < transcripts_.size() ? transcripts_[index] : Transcript{};
}

std::vector<BlackListRecord> Recorder::lists() const {
    std::lock_guard lock(mutex_);
    return lists_;
}

std::vector<WriteRecord> Recorder::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

}  // namespace morlune::sim
