// A plain HTTP/1.1 client for the tests and benchmarks of the emulator's
// control API: it writes exactly the bytes it is given, so that a test can
// send what no well-behaved client would (a foreign Host, half a request,
// one byte at a time), and every wait it makes is bounded. Header only: for
// programs that link the emulator, whose Asio it uses.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "morlune_sim/net.h"

namespace morlune::test {

struct HttpAnswer {
    int status = 0;  // 0: no whole answer came (closed, or the wait ran out)
    std::map<std::string, std::string> fields;  // names in lower case
    std::string body;

    std::string field(const std::string& name) const {
        const auto found = fields.find(name);
        return found == fields.end() ? std::string() : found->second;
    }
};

// One connection to a server, bytes in and out.
class HttpConnection {
public:
    using Millis = std::chrono::milliseconds;
    static constexpr Millis patience{10000};  // far beyond any answer that comes at all

    HttpConnection(const std::string& address, std::uint16_t port) : socket_(io_) {
        socket_.connect({sim::asio::ip::make_address_v4(address), port});
        socket_.set_option(sim::asio::ip::tcp::no_delay(true));
    }

    // False when the server has closed the connection.
    bool send(std::string_view bytes) {
        sim::error_code ec;
        sim::asio::write(socket_, sim::asio::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }

    // The next answer, whole; `head`: an answer to HEAD, which has no body.
    HttpAnswer answer(bool head = false, Millis within = patience) {
        const auto until = std::chrono::steady_clock::now() + within;
        HttpAnswer got;
        std::size_t end = 0;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
            if (!more(until)) return {};
        std::string_view header = std::string_view(pending_).substr(0, end + 2);
        const std::size_t space = header.find(' ');
        if (space == std::string_view::npos) return {};
        got.status = std::atoi(std::string(header.substr(space + 1, 3)).c_str());
        for (std::size_t at = header.find("\r\n") + 2; at < header.size();) {
            const std::size_t eol = header.find("\r\n", at);
            const std::string_view line = header.substr(at, eol - at);
            const std::size_t colon = line.find(':');
            std::string name(line.substr(0, colon));
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string_view value = line.substr(colon + 1);
            value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
            got.fields[name] = std::string(value);
            at = eol + 2;
        }
        const std::size_t length =
            head || got.status / 100 == 1 ? 0 : std::stoul("0" + got.field("content-length"));
        while (pending_.size() < end + 4 + length)
            if (!more(until)) return {};
        got.body = pending_.substr(end + 4, length);
        pending_.erase(0, end + 4 + length);
        return got;
    }

    // Whether the server closes the connection within the time, whatever
    // else it sends first.
    bool closes(Millis within = patience) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (more(until)) {
        }
        return closed_;
    }

private:
    // Reads what comes next into pending_; false once closed or out of time.
    bool more(std::chrono::steady_clock::time_point until) {
        if (closed_) return false;
        char chunk[65536];
        std::size_t got = 0;
        sim::error_code failed = sim::asio::error::timed_out;
        socket_.async_read_some(sim::asio::buffer(chunk), [&](const sim::error_code& ec, std::size_t n) {
            failed = ec;
            got = n;
        });
        io_.restart();
        io_.run_until(until);
        if (!io_.stopped()) {
            socket_.cancel();
            io_.restart();
            io_.run();
        }
        pending_.append(chunk, got);
        if (failed && failed != sim::asio::error::operation_aborted) closed_ = true;
        return !failed;
    }

    sim::asio::io_context io_;
    sim::asio::ip::tcp::socket socket_;
    std::string pending_;
    bool closed_ = false;
};

// Connections that are opened and then say nothing.
class IdleConnections {
public:
    IdleConnections(const std::string& address, std::uint16_t port, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            sockets_.emplace_back(io_);
            sockets_.back().connect({sim::asio::ip::make_address_v4(address), port});
        }
    }

private:
    sim::asio::io_context io_;
    std::vector<sim::asio::ip::tcp::socket> sockets_;
};

// A client that sends its request one byte a second, on a thread of its
// own, until it is destroyed (its last byte is never sent).
class SlowSender {
public:
    SlowSender(const std::string& address, std::uint16_t port, std::string request)
        : connection_(std::make_unique<HttpConnection>(address, port)), request_(std::move(request)) {
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            for (std::size_t i = 0; i + 1 < request_.size() && !done_; ++i) {
                connection_->send(request_.substr(i, 1));
                wake_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; });
            }
        });
    }
    ~SlowSender() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    std::unique_ptr<HttpConnection> connection_;
    std::string request_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// A request's bytes, with Host and Content-Length when it has a body.
inline std::string httpRequest(const std::string& method, const std::string& target, const std::string& host,
                               const std::vector<std::pair<std::string, std::string>>& fields = {},
                               const std::string& body = {}) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [name, value] : fields) text += name + ": " + value + "\r\n";
    if (!body.empty() || method == "PUT") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

}  // namespace morlune::test
