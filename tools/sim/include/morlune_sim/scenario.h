// What the emulated devices do: a reaction per device number and command
// code for the device face, and a list of steps per connection for the
// scripted face.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "morlune_kit/lists.h"
#include "morlune_kit/wire.h"

namespace morlune::sim {

// The emulator speaks in the kit's bytes and list blocks; hosts' tests reach
// the kit's helpers through these names as well.
using kit::Bytes;
using kit::hex;
using kit::listEntries;
using kit::ListBlock;
using kit::parseHex;
using kit::withSum;

using Millis = std::chrono::milliseconds;

// How an answer goes wrong. badChecksum spoils the checksum of a read reply.
enum class Fault { none, silence, close, reset, badChecksum };

// What a device does with one command. A command with a reply length is a
// read (reply block + checksum, then the host's 02 4F); one with a data length
// is a write (the device takes the data block + checksum and acknowledges);
// with neither, the device takes the command and says nothing.
// The presence query (A0, B4) and the black-list download (A5) are known
// without a reaction; a reaction for them changes only the answer.
struct Reaction {
    std::size_t commandLength = 4;   // command bytes before the checksum, at least 2
    std::size_t replyLength = 0;     // read: reply bytes before the checksum
    Bytes reply;                     // read/presence: reply bytes; a short one is padded
    std::size_t dataLength = 0;      // write: data bytes before the checksum
    bool anyDataLength = false;      // write: the data block is as long as the host sends
    std::optional<Bytes> ack;        // write/black list: default 02 4F (none for B5, B6)
    Millis delay{0};                 // before the answer
    std::vector<std::size_t> pieces; // answer split into pieces of these sizes
    Millis gap{30};                  // between pieces
    Fault fault = Fault::none;
    Bytes surplus;                   // sent right after the answer
};

// The keys of a reaction a change names, each optional: laid over a
// reaction, they replace what they name and leave the rest as it was.
// Scenario entries are read into this form (and laid over a default
// reaction), and so are the behaviours a host sets while the emulator runs.
struct ReactionKeys {
    std::optional<std::size_t> commandLength;
    std::optional<std::size_t> replyLength;
    std::optional<Bytes> reply;
    std::optional<std::size_t> dataLength;  // a fixed data length: no longer "any"
    bool anyDataLength = false;             // "any": as long as the host sends
    std::optional<Bytes> ack;
    std::optional<Millis> delay;
    std::optional<std::vector<std::size_t>> pieces;
    std::optional<Millis> gap;
    std::optional<Fault> fault;
    std::optional<Bytes> surplus;

    void layOver(Reaction& reaction) const;
};

// Entries are filed under a device number (or anyDevice) and a command code
// (or anyCode): a negative number means any, anything else is taken as a byte.
constexpr int anyOrByte(int number) { return number < 0 ? -1 : number & 0xFF; }
using EntryKey = std::pair<int, int>;
constexpr EntryKey entryKey(int device, int code) { return {anyOrByte(device), anyOrByte(code)}; }

// The entry that applies to a command, of a map filed by entryKey(): this
// device and code, any device with this code, this device with any code, any
// device with any code; nullptr when none fits. The code comes before the
// device because it sets the command's shape.
template <class Entries>
const typename Entries::mapped_type* mostSpecific(const Entries& entries, std::uint8_t device, std::uint8_t code) {
    if (entries.empty()) return nullptr;
    for (const EntryKey& key : {EntryKey{device, code}, EntryKey{-1, code}, EntryKey{device, -1}, EntryKey{-1, -1}})
        if (const auto found = entries.find(key); found != entries.end()) return &found->second;
    return nullptr;
}

class Scenario {
public:
    static constexpr int anyDevice = -1;
    static constexpr int anyCode = -1;
    // Adds or replaces the reaction for a device number (or anyDevice) and a
    // code (or anyCode).
    Reaction& on(int device, int code);
    void set(int device, int code, Reaction reaction) { on(device, code) = std::move(reaction); }
    // The reaction that applies (see mostSpecific), or nullptr.
    const Reaction* entry(std::uint8_t device, std::uint8_t code) const { return mostSpecific(reactions_, device, code); }
    // The same as a copy, or none.
    std::optional<Reaction> find(std::uint8_t device, std::uint8_t code) const;

private:
    std::map<EntryKey, Reaction> reactions_;
};

// Default answers of the presence query for a device number.
Bytes presenceFirstReply(std::uint8_t device);
Bytes presenceSecondReply(std::uint8_t device);
// A read reply padded to `length` with a pattern that differs per device and
// code, with room for its checksum.
Bytes paddedReply(const Bytes& reply, std::size_t length, std::uint8_t device, std::uint8_t code);

// One step of a scripted connection.
struct Step {
    enum class Kind { expect, send, pause, silent, close, reset };
    Kind kind = Kind::silent;
    std::size_t count = 0;           // expect: bytes to take
    Bytes bytes;                     // send
    std::vector<std::size_t> pieces; // send: sizes of the pieces (the rest goes last)
    Millis gap{0};                   // send: between pieces; pause: how long
};

namespace step {
// Take exactly `count` bytes from the host (the session ends if it closes first).
Step expect(std::size_t count);
Step send(Bytes bytes);
Step sendPieces(Bytes bytes, std::vector<std::size_t> pieces, Millis gap = Millis{40});
Step pause(Millis duration);
// Send nothing more; take whatever comes until the host closes.
Step silent();
Step close();
// Close with a reset instead of an orderly close.
Step reset();
}  // namespace step

using Script = std::vector<Step>;

}  // namespace morlune::sim
