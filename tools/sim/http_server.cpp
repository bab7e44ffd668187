// The HTTP connections of the control API, on the emulator's event loop.
// The only file that includes the HTTP library: it compiles slowly.
//
// A connection waits for a request for at most the idle time, then reads
// its header and body within the read deadline, hands it to the service and
// writes the answer within the write deadline. Every wait is an operation on
// the loop, so a connection that sends nothing, or one byte a second, holds
// up no other. A request that breaks a limit or the protocol gets a refusal
// that says why, and the connection is closed.
#include "morlune_sim/http.h"

#include "morlune_sim/net.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <map>
#include <system_error>

namespace morlune::sim {

namespace {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Parser = http::request_parser<http::string_body>;
using Clock = std::chrono::steady_clock;

// After a refusal the client may still be sending: what it sends is read and
// dropped for a moment, so that closing does not reset the connection before
// the refusal has reached it.
constexpr std::chrono::milliseconds lingering{2000};

std::string timeText(std::chrono::milliseconds time) {
    const auto ms = time.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

void configure(Parser& parser, const HttpLimits& limits) {
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.header, UINT32_MAX)));
    parser.body_limit(limits.body);
}

// The status and reason for a request the parser refused; none when the
// client merely went away.
std::optional<std::pair<int, std::string>> refusalFor(const error_code& ec, const Parser& parser,
                                                      const HttpLimits& limits) {
    if (ec == http::error::end_of_stream) return std::nullopt;
    if (ec == http::error::header_limit)
        return std::pair{431, "request line and header fields over the limit of " + std::to_string(limits.header) +
                                  " bytes"};
    if (ec == http::error::body_limit) {
        const auto length = parser.content_length();
        return std::pair{413, (length ? "body of " + std::to_string(*length) + " bytes" : std::string("body")) +
                                  " over the limit of " + std::to_string(limits.body) + " bytes"};
    }
    if (ec == http::error::partial_message) return std::pair{400, std::string("request cut short")};
    if (ec.category() == http::make_error_code(http::error::need_more).category())
        return std::pair{400, "malformed request: " + ec.message()};
    return std::nullopt;
}

HttpRequest requestOf(const http::request_header<>& header, std::string body = {}) {
    HttpRequest request;
    request.method = std::string(header.method_string());
    request.target = std::string(header.target());
    for (const auto& field : header) request.fields.emplace_back(field.name_string(), field.value());
    request.body = std::move(body);
    return request;
}

HttpRequest requestOf(http::request<http::string_body>&& message) {
    return requestOf(message.base(), std::move(message.body()));
}

}  // namespace

const std::string* HttpRequest::field(std::string_view name) const {
    for (const auto& [key, value] : fields)
        if (boost::beast::iequals(key, name)) return &value;
    return nullptr;
}

ParsedRequest parseHttpRequest(std::string_view bytes, const HttpLimits& limits) {
    Parser parser;
    configure(parser, limits);
    parser.eager(true);
    error_code ec;
    std::size_t used = 0;
    for (;;) {
        const std::size_t taken = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        used += taken;
        if (parser.is_done() || (ec && ec != http::error::need_more)) break;
        ec = {};
        if (taken == 0 || used == bytes.size()) {
            // No more bytes will come.
            if (parser.got_some())
                parser.put_eof(ec);
            else
                ec = http::error::end_of_stream;
            if (!ec && !parser.is_done()) ec = http::error::partial_message;
            break;
        }
    }
    if (ec) return refusalFor(ec, parser, limits).value_or(std::pair{400, std::string("request cut short")});
    return requestOf(parser.release());
}

// What the server and its connections share; touched on the loop's thread only.
struct HttpServer::State {
    class Connection;

    asio::io_context& io;
    std::shared_ptr<HttpService> service;
    HttpLimits limits;
    tcp::acceptor acceptor{io};
    asio::steady_timer retry{io};
    std::map<std::uint64_t, std::weak_ptr<Connection>> live;
    std::uint64_t nextId = 0;
    bool closed = false;

    State(asio::io_context& context, std::shared_ptr<HttpService> s, HttpLimits l)
        : io(context), service(std::move(s)), limits(l) {}

    static void accept(const std::shared_ptr<State>& self);
};

class HttpServer::State::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<State> server, tcp::socket socket, std::uint64_t id)
        : server_(std::move(server)), socket_(std::move(socket)), deadline_(server_->io), id_(id) {}

    void start() {
        watch();
        next();
    }

    // Ends the connection at once, whatever it is doing.
    void end() {
        error_code ignored;
        socket_.close(ignored);
        deadline_.cancel();
        server_->live.erase(id_);
    }

private:
    enum class Phase { idle, reading, writing, lingering };

    const HttpLimits& limits() const { return server_->limits; }

    void expireAfter(std::chrono::milliseconds time, Phase phase) {
        phase_ = phase;
        deadline_.expires_after(time);
    }

    // One wait that lives as long as the connection and acts whenever the
    // deadline of the phase under way has passed.
    void watch() {
        deadline_.async_wait([self = shared_from_this()](const error_code&) {
            if (!self->socket_.is_open()) return;
            if (self->deadline_.expiry() <= Clock::now()) {
                self->timedOut_ = true;
                self->deadline_.expires_at(Clock::time_point::max());
                error_code ignored;
                self->socket_.cancel(ignored);
            }
            self->watch();
        });
    }

    // Waits for the first bytes of the next request, unless they are here.
    void next() {
        parser_.emplace();
        configure(*parser_, limits());
        timedOut_ = false;
        head_ = false;
        version_ = 11;
        if (buffer_.size() > 0) return readHeader();
        expireAfter(limits().idle, Phase::idle);
        auto self = shared_from_this();
        socket_.async_read_some(buffer_.prepare(1024), [self](const error_code& ec, std::size_t n) {
            self->buffer_.commit(n);
            if (ec) return self->end();  // gone, idle too long, or the server is closing
            self->readHeader();
        });
    }

    void readHeader() {
        expireAfter(limits().read, Phase::reading);
        auto self = shared_from_this();
        http::async_read_header(socket_, buffer_, *parser_, [self](const error_code& ec, std::size_t) {
            if (ec) return self->failed(ec);
            self->headerRead();
        });
    }

    void headerRead() {
        const auto& header = parser_->get();
        head_ = header.method() == http::verb::head;
        version_ = header.version() == 10 ? 10 : 11;
        clientKeepsAlive_ = header.keep_alive();
        if (parser_->is_done()) return respond(serve(requestOf(parser_->release())));
        if (auto refusal = server_->service->screen(requestOf(header))) return respond(std::move(*refusal), true);
        if (!boost::beast::iequals(header[http::field::expect], "100-continue")) return readBody();
        // The client waits for a word before it sends the body.
        static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(socket_, asio::buffer(goOn), [self = shared_from_this()](const error_code& ec, std::size_t) {
            if (ec) return self->failed(ec);
            self->readBody();
        });
    }

    void readBody() {
        http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](const error_code& ec, std::size_t) {
            if (ec) return self->failed(ec);
            self->respond(self->serve(requestOf(self->parser_->release())));
        });
    }

    HttpResponse serve(const HttpRequest& request) {
        try {
            return server_->service->handle(request);
        } catch (const std::exception& e) {
            return server_->service->refuse(500, std::string("the request failed in the server: ") + e.what());
        }
    }

    void failed(const error_code& ec) {
        if (timedOut_ && phase_ == Phase::reading)
            return respond(server_->service->refuse(408, "request not received whole within " +
                                                             timeText(limits().read)),
                           true);
        if (!socket_.is_open() || timedOut_) return end();
        if (auto refusal = refusalFor(ec, *parser_, limits()))
            return respond(server_->service->refuse(refusal->first, refusal->second), true);
        end();
    }

    void respond(HttpResponse answer, bool close = false) {
        keepAlive_ = !close && clientKeepsAlive_;
        response_ = {};
        response_.version(version_);
        response_.result(static_cast<unsigned>(answer.status));
        for (auto& [name, value] : answer.fields) response_.set(name, value);
        response_.keep_alive(keepAlive_);
        if (head_) {
            response_.content_length(answer.body.size());
        } else {
            response_.body() = std::move(answer.body);
            response_.prepare_payload();
        }
        expireAfter(limits().write, Phase::writing);
        http::async_write(socket_, response_, [self = shared_from_this()](const error_code& ec, std::size_t) {
            if (ec) return self->end();
            if (self->keepAlive_) return self->next();
            self->linger();
        });
    }

    // Closes the sending side and drops what still comes, until the client
    // closes too or the moment is over.
    void linger() {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        expireAfter(lingering, Phase::lingering);
        dropped_ = std::make_unique<char[]>(dropSize);
        drain();
    }

    void drain() {
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(dropped_.get(), dropSize), [self](const error_code& ec, std::size_t) {
            if (ec) return self->end();
            self->drain();
        });
    }

    std::shared_ptr<State> server_;
    tcp::socket socket_;
    asio::steady_timer deadline_;
    std::uint64_t id_;
    Phase phase_ = Phase::idle;
    bool timedOut_ = false;
    bool keepAlive_ = false;
    // Of the request under way, kept apart: the parser hands its message on.
    bool head_ = false;
    unsigned version_ = 11;
    bool clientKeepsAlive_ = false;
    boost::beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    http::response<http::string_body> response_;
    static constexpr std::size_t dropSize = 4096;
    std::unique_ptr<char[]> dropped_;  // what a closing client still sends
};

void HttpServer::State::accept(const std::shared_ptr<State>& self) {
    self->acceptor.async_accept([self](const error_code& ec, tcp::socket socket) {
        if (self->closed || ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors, say: try again shortly rather than spin.
            self->retry.expires_after(std::chrono::milliseconds(50));
            self->retry.async_wait([self](const error_code& waited) {
                if (!waited && !self->closed) accept(self);
            });
            return;
        }
        const std::uint64_t id = self->nextId++;
        auto connection = std::make_shared<Connection>(self, std::move(socket), id);
        self->live.emplace(id, connection);
        connection->start();
        accept(self);
    });
}

HttpServer::HttpServer(asio::io_context& io, std::shared_ptr<HttpService> service, HttpLimits limits)
    : state_(std::make_shared<State>(io, std::move(service), limits)) {}

HttpServer::~HttpServer() { close(); }

std::uint16_t HttpServer::listen(const std::string& address, std::uint16_t port) {
    try {
        const tcp::endpoint endpoint(asio::ip::make_address_v4(address), port);
        tcp::acceptor& acceptor = state_->acceptor;
        acceptor.open(endpoint.protocol());
#ifndef _WIN32
        // As the device listeners: back at once after a restart. On Windows
        // the option would let two servers share the port.
        acceptor.set_option(asio::socket_base::reuse_address(true));
#endif
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);
        State::accept(state_);
        return acceptor.local_endpoint().port();
    } catch (const boost::system::system_error& e) {
        error_code ignored;
        state_->acceptor.close(ignored);
        throw std::system_error(e.code(), "cannot listen on " + address + ":" + std::to_string(port) +
                                              " for the control API");
    }
}

void HttpServer::close() {
    State& state = *state_;
    if (state.closed) return;
    state.closed = true;
    error_code ignored;
    state.acceptor.close(ignored);
    state.retry.cancel();
    // end() takes each connection out of the list.
    while (!state.live.empty()) {
        const auto connection = state.live.begin()->second.lock();
        if (connection)
            connection->end();
        else
            state.live.erase(state.live.begin());
    }
}

}  // namespace morlune::sim
