#include "session.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace morlune::sim {

using asio::awaitable;

Session::Session(SessionHost host, asio::ip::tcp::socket socket, std::size_t id, std::string local)
    : host_(host), socket_(std::move(socket)), id_(id), local_(std::move(local)) {
    // Sends are tried at once, and a full buffer must not block the io thread.
    error_code failed;
    socket_.non_blocking(true, failed);
    host_.live[id_] = [this] {
        error_code ec;
        socket_.close(ec);
        if (timer_ != nullptr) timer_->cancel();
    };
}

Session::~Session() { host_.live.erase(id_); }

namespace {

std::string milliseconds(double ms) { return std::to_string(std::lround(ms)) + " ms"; }

// How the emulator's own waits read in the log.
std::string waitMeaning(WaitKind why, double ms) {
    switch (why) {
        case WaitKind::delay: return "waited " + milliseconds(ms) + " before answering (the reaction's delay)";
        case WaitKind::gap: return "waited " + milliseconds(ms) + " between two pieces of the answer";
        case WaitKind::quiet: return "the host sent nothing for " + milliseconds(ms) + ": what came is whole";
        case WaitKind::pause:
        case WaitKind::none: break;
    }
    return "waited " + milliseconds(ms) + " (the script's pause)";
}

}  // namespace

void Session::log(Direction direction, Bytes bytes, std::string meaning, Facts facts) {
    host_.log.emit(id_, local_, direction, std::move(bytes), std::move(meaning), std::move(facts));
}

void Session::opened(Face face) {
    log(Direction::note, {},
        face == Face::device ? "connection accepted (device)" : "connection accepted (scripted)",
        Facts{.kind = EventKind::open, .face = face});
}

void Session::ended(Ending how, std::string meaning) {
    if (ended_) return;
    ended_ = true;
    log(Direction::note, {}, std::move(meaning), Facts{.kind = EventKind::end, .end = how});
}

void Session::logWait(WaitKind why, std::chrono::steady_clock::time_point since) {
    if (!host_.log.on()) return;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
    log(Direction::note, {}, waitMeaning(why, ms), Facts{.kind = EventKind::wait, .wait = why, .waitMs = ms});
}

void Session::logHeard(Heard& heard) {
    heard.facts.arrived = heard.bytes.size() - std::min(noted_, heard.bytes.size());
    heard.facts.parts = parts_;
    partial_ = noted_ = parts_ = 0;
    log(Direction::fromHost, std::move(heard.bytes), std::move(heard.meaning), std::move(heard.facts));
}

awaitable<void> Session::run(Peer& peer) {
    // A peer that waits for the host to go quiet gets its read cut short.
    // The timer's handler may already be queued when the read completes or
    // the session ends; it acts only for the read it was set for.
    struct Quiet {
        std::uint64_t round = 0;  // the read the timer is set for
        bool fired = false;
        bool over = false;  // the session has left run()
    };
    const auto quiet = std::make_shared<Quiet>();
    struct Over {
        Quiet& q;
        ~Over() { q.over = true; }
    } over{*quiet};
    asio::steady_timer quietTimer(socket_.get_executor());
    std::chrono::steady_clock::time_point quietSince;
    bool open = co_await carry(peer.start());
    while (open && peer.wanted() > 0) {
        if (taken_ == read_) {
            // Whatever the host has sent comes in one call; reading only what
            // the peer wants would take a call per field and one more that
            // finds nothing.
            input_.resize(4096);
            const Millis quietAfter = peer.quietAfter();
            quiet->fired = false;
            if (quietAfter.count() > 0) {
                quietSince = std::chrono::steady_clock::now();
                quietTimer.expires_after(quietAfter);
                quietTimer.async_wait([this, quiet, round = ++quiet->round](const error_code& ec) {
                    if (ec || quiet->over || round != quiet->round) return;
                    quiet->fired = true;
                    error_code ignored;
                    socket_.cancel(ignored);
                });
            }
            error_code ec;
            read_ = co_await socket_.async_read_some(asio::buffer(input_), asio::redirect_error(asio::use_awaitable, ec));
            taken_ = 0;
            if (quietAfter.count() > 0) {
                quietTimer.cancel();
                ++quiet->round;
            }
            if (quiet->fired && read_ == 0 && ec == asio::error::operation_aborted) {
                logWait(WaitKind::quiet, quietSince);
                open = co_await carry(peer.quiet());
                continue;
            }
            if (ec) {
                // What the host left unfinished is logged before the end.
                host_.recorder.hostClosed(id_);
                co_await carry(peer.hostClosed());
                if (ec == asio::error::eof)
                    ended(Ending::hostClosed, "host closed the connection");
                else if (ec == asio::error::connection_reset)
                    ended(Ending::hostReset, "host reset the connection");
                else if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
                    ended(Ending::stopped, "connection closed: the emulator stops");
                else
                    ended(Ending::broken, "connection ended: " + ec.message());
                open = false;
                continue;
            }
        }
        const std::size_t step = std::min(peer.wanted(), read_ - taken_);
        const std::uint8_t* bytes = input_.data() + taken_;
        taken_ += step;
        host_.recorder.received(id_, bytes, step);
        Actions actions = peer.take(bytes, step);
        if (host_.log.on()) notePart(actions, step);
        open = co_await carry(std::move(actions));
    }
}

// A frame is logged once it is whole; when a read has brought all that had
// come and the frame is still not whole, what came of it is noted as a
// part, so the log shows a long block's chunks and the host's pauses between
// them, each with its own size.
void Session::notePart(const Actions& actions, std::size_t got) {
    const auto isHeard = [](const Action& a) { return std::holds_alternative<Heard>(a); };
    if (std::any_of(actions.begin(), actions.end(), isHeard)) return;
    partial_ += got;
    if (taken_ < read_) return;
    const std::size_t arrived = partial_ - noted_;
    noted_ = partial_;
    ++parts_;
    log(Direction::note, {},
        std::to_string(arrived) + " bytes of a frame arrived, " + std::to_string(partial_) + " so far",
        Facts{.kind = EventKind::part, .arrived = arrived, .soFar = partial_});
}

awaitable<bool> Session::carry(Actions actions) {
    for (Action& action : actions) {
        if (auto* heard = std::get_if<Heard>(&action)) {
            logHeard(*heard);
        } else if (auto* note = std::get_if<Note>(&action)) {
            log(Direction::note, {}, std::move(note->meaning), std::move(note->facts));
        } else if (const auto* pause = std::get_if<Pause>(&action)) {
            co_await sleep(pause->duration, pause->why);
        } else if (const auto* piece = std::get_if<Send>(&action)) {
            // A send that failed leaves a broken connection: the rest of the
            // answer is not attempted, and the next read ends the session.
            if (!co_await send(*piece)) co_return true;
        } else if (std::holds_alternative<Close>(action)) {
            // A plain close: the host sees the end only once the socket is
            // gone, so whatever it sends afterwards is refused.
            if (close())
                ended(Ending::deviceReset, "device closed the connection with bytes unread: the host sees a reset");
            else
                ended(Ending::deviceClosed, "device closed the connection");
            co_return false;
        } else if (std::holds_alternative<Reset>(action)) {
            error_code ec;
            socket_.set_option(asio::socket_base::linger(true, 0), ec);
            socket_.close(ec);
            ended(Ending::deviceReset, "device reset the connection");
            co_return false;
        } else if (auto* list = std::get_if<ListArrived>(&action)) {
            host_.recorder.list(std::move(list->record));
        } else if (auto* write = std::get_if<WriteArrived>(&action)) {
            host_.recorder.write(std::move(write->record));
        } else if (const auto* command = std::get_if<CommandArrived>(&action)) {
            host_.recorder.command(command->device, command->sound);
        }
    }
    co_return true;
}

awaitable<bool> Session::send(const Send& piece) {
    if (!socket_.is_open()) co_return false;
    // An answer nearly always fits the socket's buffer: written at once, it
    // needs no trip through the io loop; only the rest waits for room.
    error_code ec;
    const std::size_t put = socket_.write_some(asio::buffer(piece.bytes), ec);
    if (ec == asio::error::would_block || (!ec && put < piece.bytes.size())) {
        ec = {};
        co_await asio::async_write(socket_, asio::buffer(piece.bytes) + put,
                                   asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
        if (host_.log.on())
            log(Direction::note, {}, "send failed: " + ec.message() + ", not sent: " + kit::hex(piece.bytes, 48),
                Facts{.kind = EventKind::sendFailed});
        co_return false;
    }
    // Logged only now: a frame shows as sent once the send has completed.
    host_.recorder.sent(id_, piece.bytes.data(), piece.bytes.size());
    if (host_.log.on()) log(Direction::toHost, piece.bytes, piece.meaning, piece.facts);
    co_return true;
}

awaitable<void> Session::sleep(Millis duration, WaitKind why) {
    const auto since = std::chrono::steady_clock::now();
    asio::steady_timer timer(socket_.get_executor(), duration);
    timer_ = &timer;
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    timer_ = nullptr;
    logWait(why, since);
}

bool Session::close() {
    error_code ec;
    const bool unread = taken_ < read_;
    if (unread) socket_.set_option(asio::socket_base::linger(true, 0), ec);
    socket_.close(ec);
    return unread;
}

void Session::finish() {
    close();
    ended(Ending::stopped, "connection closed: the emulator stops");
    host_.recorder.finished(id_);
}

}  // namespace morlune::sim
