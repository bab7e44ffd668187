// What an event of the frame log is, as plain fields beside its meaning
// text, for readers that tell a connection's story without parsing the text.
// Each fact is set where it is known: the device model and the script player
// know the frames, the session knows how bytes arrived, how long it waited
// and how the connection ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace morlune::sim {

enum class Face { device, scripted };

enum class EventKind {
    note,             // nothing more is known than the text
    open,             // a connection was accepted
    command,          // the host's command
    reply,            // the device's answer to a read or a presence stage
    acknowledgement,  // 02 4F either way (or the scenario's own acknowledgement)
    zeros,            // the host's 00 00 after a reply
    listBlock,        // the block after a black-list header
    dataBlock,        // the data block after a write command
    part,             // part of a frame from the host, not yet whole
    wait,             // the emulator waited before going on
    fault,            // the scenario's fault instead of the answer
    refused,          // no acknowledgement for a block with a bad checksum
    cutShort,         // the host closed inside a frame
    expected,         // a script took the bytes it expected
    taken,            // a silent script took what came
    scripted,         // a script sent bytes
    sendFailed,       // a send did not complete: the host has gone
    end,              // the connection is over
};

// What a command asks for.
enum class Op { none, read, write, blackList, presence, presenceSecond, noAnswer };

// Why the emulator waited.
enum class WaitKind {
    none,
    delay,  // the reaction's delay before its answer
    gap,    // between two pieces of an answer
    quiet,  // the host's quiet that tells a data block of any length is whole
    pause,  // a script's pause
};

enum class FaultKind { none, silence, close, reset };

enum class Ending { none, hostClosed, hostReset, deviceClosed, deviceReset, stopped, broken };

struct Facts {
    EventKind kind = EventKind::note;
    std::optional<std::uint8_t> device{};      // whom the frame is for (a presence stage 2: the device asked)
    std::optional<std::uint8_t> code{};        // the command code of the exchange
    Op op = Op::none;                        // command: what it asks for
    std::optional<std::size_t> replyLength{};  // read command: reply bytes before the checksum
    std::optional<std::size_t> dataLength{};   // write command and data block: data bytes before the checksum
    bool anyLength = false;                  // write command: a data block of any length may follow
    std::optional<bool> sound{};               // command, reply, block: the checksum is right
    std::optional<std::size_t> numbers{};      // list block: how many numbers it holds
    bool singleEntry = false;                // list block: the single-entry form
    std::size_t piece = 0;                   // a send in pieces: this one, from 1 (0: sent whole)
    std::size_t pieces = 0;
    std::size_t surplus = 0;                 // bytes sent after the answer, for the host's next read
    EventKind of = EventKind::note;          // cutShort: the frame the host cut (note: one not yet known)
    std::optional<std::size_t> expected{};     // expected, cutShort by a script: bytes the step expected
    FaultKind fault = FaultKind::none;
    // Set by the session.
    std::optional<std::size_t> arrived{};  // a frame from the host: its bytes that came with this event
    std::size_t parts = 0;               // a whole frame: parts of it noted before
    std::size_t soFar = 0;               // part: bytes of the frame so far
    WaitKind wait = WaitKind::none;
    double waitMs = 0;                   // wait: how long, measured
    Ending end = Ending::none;
    std::optional<Face> face{};            // open
    friend bool operator==(const Facts&, const Facts&) = default;
};

}  // namespace morlune::sim
