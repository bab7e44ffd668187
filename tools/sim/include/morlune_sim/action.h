// What a connection's peer (the device model or a script) wants done, as
// plain values: the session carries the actions out on its socket in order,
// and the peers themselves never touch a socket, a thread or a clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "morlune_sim/facts.h"
#include "morlune_sim/records.h"
#include "morlune_sim/scenario.h"

namespace morlune::sim {

struct Heard {  // bytes taken from the host, for the log
    Bytes bytes;
    std::string meaning;
    Facts facts;
};
struct Note {  // a happening, for the log
    std::string meaning;
    Facts facts;
};
struct Pause {  // logged once over, with how long it took
    Millis duration{0};
    WaitKind why = WaitKind::pause;
};
struct Send {  // one piece; logged once the send completed
    Bytes bytes;
    std::string meaning;
    Facts facts;
};
struct Close {};  // an orderly close; the peer is done
struct Reset {};  // a close with a reset; the peer is done
struct ListArrived {
    BlackListRecord record;
};
struct WriteArrived {
    WriteRecord record;
};
struct CommandArrived {  // counted per device, logged or not
    std::uint8_t device = 0;
    bool sound = true;
};
// What became of a request the device took whole, as its owner would see
// it; kept per address, logged or not.
enum class Outcome {
    none,      // no request yet
    answered,  // the answer went out whole
    taken,     // nothing was due: a write without acknowledgement, a command without answer
    refused,   // a bad checksum (or the scenario's fault that plays one): no answer
    silent,    // the scenario's silence instead of the answer
    closed,    // the scenario's close or reset instead of the answer
};
struct Settled {  // follows the actions of the answer it settles
    Outcome outcome = Outcome::answered;
};
const char* outcomeName(Outcome outcome);  // "none", "answered", ...
using Action =
    std::variant<Heard, Note, Pause, Send, Close, Reset, ListArrived, WriteArrived, CommandArrived, Settled>;
using Actions = std::vector<Action>;

// The two faces of a connection. The session reads at most wanted() bytes at
// a time, so that what the peer does not ask for stays queued on the
// connection, as it would on a device.
class Peer {
public:
    virtual ~Peer() = default;
    // What the peer does before the host sends anything.
    virtual Actions start() { return {}; }
    // Bytes the peer can take now; 0 once it is done.
    virtual std::size_t wanted() const = 0;
    // Takes the bytes; more than wanted() is taken in turn, and whatever
    // arrives once the peer is done is dropped.
    virtual Actions take(const std::uint8_t* bytes, std::size_t count) = 0;
    // The same, appending to `out`: a session hands the same vector in for
    // every frame, so that a peer that builds its actions there spares an
    // allocation per frame.
    virtual void takeInto(const std::uint8_t* bytes, std::size_t count, Actions& out) {
        for (Action& action : take(bytes, count)) out.push_back(std::move(action));
    }
    // The host closed its side or the connection broke: the peer is done.
    virtual Actions hostClosed() = 0;
    // How long the host may stay quiet before the peer wants quiet() called;
    // zero for never. Asked after every take().
    virtual Millis quietAfter() const { return Millis{0}; }
    // The host sent nothing for quietAfter().
    virtual Actions quiet() { return {}; }
};

// Appends the sends of `bytes` in pieces of the given sizes (the rest last),
// with `gap` between them, each with `facts` and its piece number; `explain`
// false leaves the meanings empty.
void sendInPieces(Actions& out, const Bytes& bytes, const std::vector<std::size_t>& sizes, Millis gap,
                  const std::string& meaning, const Facts& facts, bool explain);
// The same for bytes the caller gives up: sent whole, they are moved into
// the send rather than copied.
void sendInPieces(Actions& out, Bytes&& bytes, const std::vector<std::size_t>& sizes, Millis gap,
                  const std::string& meaning, const Facts& facts, bool explain);

}  // namespace morlune::sim
