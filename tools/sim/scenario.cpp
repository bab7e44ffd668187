/*
 * Builds and looks up the emulator's reactions by device and command code. It also makes the
 * script steps and the fixed presence replies. ReactionKeys lays only the fields it holds over a
 * Reaction, so several layers can be combined. paddedReply fits a reply to a given length.
 */
#include "morlune_sim/scenario.h"

#include <algorithm>

namespace morlune::sim {

void ReactionKeys::layOver(Reaction& r) const {
    if (commandLength) r.commandLength = *commandLength;
    if (replyLength) r.replyLength = *replyLength;
    if (reply) r.reply = *reply;
    // anyDataLength wins when both are set; a dataLength alone clears a wildcard left by an
    // earlier layer.
    if (anyDataLength) {
        r.anyDataLength = true;
    } else if (dataLength) {
        r.dataLength = *dataLength;
        r.anyDataLength = false;
    }
    if (ack) r.ack = *ack;
    if (delay) r.delay = *delay;
    if (pieces) r.pieces = *pieces;
    if (gap) r.gap = *gap;
    if (fault) r.fault = *fault;
    if (surplus) r.surplus = *surplus;
}

// operator[] makes a default Reaction when none is stored, so on() both creates and finds.
Reaction& Scenario::on(int device, int code) { return reactions_[entryKey(device, code)]; }

std::optional<Reaction> Scenario::find(std::uint8_t device, std::uint8_t code) const {
    if (const Reaction* found = entry(device, code)) return *found;
    return std::nullopt;
}

Bytes presenceFirstReply(std::uint8_t device) {
    return {0x4D, device, 0x10, 0x20, 0x30, device, 0x00, 0x00};
}

Bytes presenceSecondReply(std::uint8_t device) { return {0x00, device, 0x01, 0x06, 0x00, 0x00}; }

Bytes paddedReply(const Bytes& reply, std::size_t length, std::uint8_t device, std::uint8_t code) {
    Bytes padded;
    padded.reserve(length + 1);  // room for the checksum the reply goes out with
    // A reply longer than length is cut: length 4 with a 6-byte reply keeps its first 4 bytes.
    padded.assign(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(std::min(reply.size(), length)));
    for (std::size_t i = padded.size(); i < length; ++i)
        padded.push_back(static_cast<std::uint8_t>((device * 31u + code + i * 7u) & 0xFFu));
    return padded;
}

namespace step {

Step expect(std::size_t count) {
    Step s;
    s.kind = Step::Kind::expect;
    s.count = count;
    return s;
}

Step send(Bytes bytes) {
    Step s;
    s.kind = Step::Kind::send;
    s.bytes = std::move(bytes);
    return s;
}

Step sendPieces(Bytes bytes, std::vector<std::size_t> pieces, Millis gap) {
    Step s = send(std::move(bytes));
    s.pieces = std::move(pieces);
    s.gap = gap;
    return s;
}

Step pause(Millis duration) {
    Step s;
    s.kind = Step::Kind::pause;
    s.gap = duration;
    return s;
}

Step silent() { return Step{}; }

Step close() {
    Step s;
    s.kind = Step::Kind::close;
    return s;
}

Step reset() {
    Step s;
    s.kind = Step::Kind::reset;
    return s;
}

}  // namespace step

}  // namespace morlune::sim
