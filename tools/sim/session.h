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
    // Logs how the connection ended, once; later calls change nothing.
    void ended(Ending how, std::string meaning);
    // Until the peer is done or the connection ends.
    asio::awaitable<void> run(Peer& peer);
    // Closes the socket and marks the connection's transcript as over.
    void finish();

private:
    // False when an action ended the connection.
    asio::awaitable<bool> carry(Actions actions);
    asio::awaitable<bool> send(const Send& piece);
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
};

}  // namespace morlune::sim
