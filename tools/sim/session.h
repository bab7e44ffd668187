// One accepted connection: carries out its peer's actions on the socket, in
// order, and feeds the peer what the host sends, never more than it asks for.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "morlune_sim/action.h"
#include "morlune_sim/framelog.h"
#include "morlune_sim/net.h"
#include "address_book.h"
#include "recorder.h"

namespace morlune::sim {

// What the sessions of one emulator share. `live` is touched on the io
// thread only; the log and the recorder guard themselves.
struct SessionHost {
    const FrameLog& log;
    Recorder& recorder;
    std::map<std::size_t, std::function<void()>>& live;  // how to end each session at once
};

class Session {
public:
    Session(SessionHost host, asio::ip::tcp::socket socket, std::size_t id, std::string local);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void opened(Face face);
    // Counts what the connection carries for a device address as well.
    void countFor(AddressBook& book, AddressState& device);
    // Logs how the connection ended, once; later calls change nothing.
    void ended(Ending how, std::string meaning);
    // Until the peer is done or the connection ends.
    asio::awaitable<void> run(Peer& peer);
    // Closes the socket and marks the connection's transcript as over.
    void finish();

private:
    // False when an action ended the connection. Leaves `actions` empty.
    asio::awaitable<bool> carry(Actions& actions);
    // Carries out the actions from `next` on as far as none needs a wait;
    // returns where it stopped (a pause, or a send the socket had no room
    // for all of, `put_` bytes of it gone), or actions.size(). `open` turns
    // false when an action ended the connection.
    std::size_t carryAtOnce(Actions& actions, std::size_t next, bool& open);
    // The rest, from the action at `waiting` that needs a wait.
    asio::awaitable<bool> carryFrom(Actions& actions, std::size_t waiting);
    // Records and logs a send that completed, or logs its failure (false).
    bool sent(const Send& piece, const error_code& ec);
    asio::awaitable<void> sleep(Millis duration, WaitKind why);
    void log(Direction direction, Bytes bytes, std::string meaning, Facts facts);
    void logWait(WaitKind why, std::chrono::steady_clock::time_point since);
    // A frame from the host, with how much of it came last and in how many parts.
    void logHeard(Heard& heard);
    void notePart(const Actions& actions, std::size_t got);
    // Closes the socket; with bytes read but not taken, as a reset, since
    // those bytes would still sit unread in the socket otherwise. True for
    // the reset.
    bool close();

    SessionHost host_;
    asio::ip::tcp::socket socket_;
    std::size_t id_;
    std::string local_;
    asio::steady_timer* timer_ = nullptr;  // the pause under way, if any
    std::size_t partial_ = 0;              // bytes of a frame not yet whole
    std::size_t noted_ = 0;                // of them, those noted as parts
    std::size_t parts_ = 0;                // parts noted of the frame under way
    bool ended_ = false;                   // the end has been logged
    // What one read brought: the peer takes it a step at a time, never more
    // than it wants, so one read serves a whole frame.
    Bytes input_;
    std::size_t taken_ = 0;
    std::size_t read_ = 0;
    Actions actions_;  // handed to the peer for every frame, emptied after
    std::size_t put_ = 0;  // bytes of the send under way that went at once
    AddressBook* book_ = nullptr;
    AddressState* device_ = nullptr;
};

}  // namespace morlune::sim
