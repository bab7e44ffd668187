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

void Session::countFor(AddressBook& book, AddressState& device) {
    book_ = &book;
    device_ = &device;
    book.connected(device);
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
    Actions first = peer.start();
    bool open = co_await carry(first);
    input_.resize(4096);
    while (open && peer.wanted() > 0) {
        if (taken_ == read_) {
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
            // Whatever the host has sent comes in one call; reading only what
            // the peer wants would take a call per field. The read waits for
            // the socket first: a read tried at once would mostly find
            // nothing, as the host has yet to take the last answer, and
            // under thousands of connections the io loop served them
            // unevenly that way (a p99 several times the raw peer's).
            error_code ec;
            for (;;) {
                co_await socket_.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
                read_ = ec ? 0 : socket_.read_some(asio::buffer(input_), ec);
                if (ec != asio::error::would_block) break;
            }
            taken_ = 0;
            if (quietAfter.count() > 0) {
                quietTimer.cancel();
                ++quiet->round;
            }
            if (quiet->fired && read_ == 0 && ec == asio::error::operation_aborted) {
                logWait(WaitKind::quiet, quietSince);
                Actions quietly = peer.quiet();
                open = co_await carry(quietly);
                continue;
            }
            if (ec) {
                // What the host left unfinished is logged before the end.
                host_.recorder.hostClosed(id_);
                Actions last = peer.hostClosed();
                co_await carry(last);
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
        peer.takeInto(bytes, step, actions_);
        if (host_.log.on()) notePart(actions_, step);
        // Nearly every answer goes out at once: carried here, it takes no
        // trip through a coroutine of its own.
        if (const std::size_t waiting = carryAtOnce(actions_, 0, open); waiting < actions_.size())
            open = co_await carryFrom(actions_, waiting);
        actions_.clear();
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

awaitable<bool> Session::carry(Actions& actions) {
    bool open = true;
    if (const std::size_t waiting = carryAtOnce(actions, 0, open); waiting < actions.size())
        open = co_await carryFrom(actions, waiting);
    actions.clear();
    co_return open;
}

awaitable<bool> Session::carryFrom(Actions& actions, std::size_t waiting) {
    bool open = true;
    for (std::size_t i = waiting; i < actions.size(); i = carryAtOnce(actions, i + 1, open)) {
        if (const auto* pause = std::get_if<Pause>(&actions[i])) {
            co_await sleep(pause->duration, pause->why);
            continue;
        }
        // The rest of a send the socket had no room for.
        const Send& piece = std::get<Send>(actions[i]);
        error_code ec;
        co_await asio::async_write(socket_, asio::buffer(piece.bytes) + put_,
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (!sent(piece, ec)) co_return true;
    }
    co_return open;
}

std::size_t Session::carryAtOnce(Actions& actions, std::size_t next, bool& open) {
    for (std::size_t i = next; i < actions.size(); ++i) {
        Action& action = actions[i];
        if (auto* heard = std::get_if<Heard>(&action)) {
            logHeard(*heard);
        } else if (auto* note = std::get_if<Note>(&action)) {
            log(Direction::note, {}, std::move(note->meaning), std::move(note->facts));
        } else if (std::holds_alternative<Pause>(action)) {
            return i;
        } else if (const auto* piece = std::get_if<Send>(&action)) {
            // A send that failed leaves a broken connection: the rest of the
            // answer is not attempted, and the next read ends the session.
            if (!socket_.is_open()) return actions.size();
            // An answer nearly always fits the socket's buffer: written at
            // once, it needs no trip through the io loop; only the rest
            // waits for room.
            error_code ec;
            put_ = socket_.write_some(asio::buffer(piece->bytes), ec);
            if (ec == asio::error::would_block || (!ec && put_ < piece->bytes.size())) {
                if (ec) put_ = 0;
                return i;
            }
            if (!sent(*piece, ec)) return actions.size();
        } else if (std::holds_alternative<Close>(action)) {
            // A plain close: the host sees the end only once the socket is
            // gone, so whatever it sends afterwards is refused.
            if (close())
                ended(Ending::deviceReset, "device closed the connection with bytes unread: the host sees a reset");
            else
                ended(Ending::deviceClosed, "device closed the connection");
            open = false;
            return actions.size();
        } else if (std::holds_alternative<Reset>(action)) {
            error_code ec;
            socket_.set_option(asio::socket_base::linger(true, 0), ec);
            socket_.close(ec);
            ended(Ending::deviceReset, "device reset the connection");
            open = false;
            return actions.size();
        } else if (auto* list = std::get_if<ListArrived>(&action)) {
            if (device_ != nullptr) book_->list(*device_, list->record);
            host_.recorder.list(std::move(list->record));
        } else if (auto* write = std::get_if<WriteArrived>(&action)) {
            if (device_ != nullptr) book_->write(*device_, write->record);
            host_.recorder.write(std::move(write->record));
        } else if (const auto* command = std::get_if<CommandArrived>(&action)) {
            if (device_ != nullptr) book_->command(*device_, command->sound);
            host_.recorder.command(command->device, command->sound);
        } else if (const auto* settled = std::get_if<Settled>(&action)) {
            // Reached only once the answer before it has gone out whole.
            if (device_ != nullptr) book_->settled(*device_, settled->outcome);
        }
    }
    return actions.size();
}

bool Session::sent(const Send& piece, const error_code& ec) {
    if (ec) {
        if (host_.log.on())
            log(Direction::note, {}, "send failed: " + ec.message() + ", not sent: " + kit::hex(piece.bytes, 48),
                Facts{.kind = EventKind::sendFailed});
        return false;
    }
    // Logged only now: a frame shows as sent once the send has completed.
    host_.recorder.sent(id_, piece.bytes.data(), piece.bytes.size());
    if (host_.log.on()) log(Direction::toHost, piece.bytes, piece.meaning, piece.facts);
    return true;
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
