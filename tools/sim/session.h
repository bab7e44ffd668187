// One accepted connection: carries out its peer's actions on the socket, in
// order, and feeds the peer what the host sends, never more than it asks for.
#pragma once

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

    void note(std::string meaning);
    // Until the peer is done or the connection ends.
    asio::awaitable<void> run(Peer& peer);
    // Closes the socket and marks the connection's transcript as over.
    void finish();

private:
    // False when an action ended the connection.
    asio::awaitable<bool> carry(Actions actions);
    asio::awaitable<bool> send(const Send& piece);
    asio::awaitable<void> sleep(Millis duration);
    void log(Direction direction, Bytes bytes, std::string meaning);
    void notePart(const Actions& actions, std::size_t got, std::size_t asked, bool midFrame);
    // Closes the socket; with bytes read but not taken, as a reset, since
    // those bytes would still sit unread in the socket otherwise.
    void close();

    SessionHost host_;
    asio::ip::tcp::socket socket_;
    std::size_t id_;
    std::string local_;
    asio::steady_timer* timer_ = nullptr;  // the pause under way, if any
    std::size_t partial_ = 0;              // bytes of a frame not yet whole
    // What one read brought: the peer takes it a step at a time, never more
    // than it wants, so one read serves a whole frame.
    Bytes input_;
    std::size_t taken_ = 0;
    std::size_t read_ = 0;
};

}  // namespace morlune::sim
