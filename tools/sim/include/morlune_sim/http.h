// HTTP/1.1 for the control API, in two halves: the connections (reading
// with deadlines and limits, keep-alive, writing) in http_server.cpp, the
// only place that knows the HTTP library; and a service that turns a request
// value into a response value and never sees a socket, so that it can be
// tested as a table and fuzzed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace morlune::sim {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;  // "GET", as sent
    std::string target;  // "/api/frames?since=3"
    HttpFields fields;   // header fields in the order sent
    std::string body;
    // The first field of that name (any case), or nullptr.
    const std::string* field(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    HttpFields fields;  // Content-Length and Connection are the server's
    std::string body;
};

class HttpService {
public:
    virtual ~HttpService() = default;
    // A refusal from the request line and header alone, before the body is
    // read; none to read the body and call handle().
    virtual std::optional<HttpResponse> screen(const HttpRequest& head) const = 0;
    virtual HttpResponse handle(const HttpRequest& request) = 0;
    // The answer to a request that broke a limit or the protocol.
    virtual HttpResponse refuse(int status, const std::string& reason) const = 0;
};

struct HttpLimits {
    std::size_t body = 4 << 20;                  // any content type
    std::size_t header = 16 << 10;               // request line and fields
    std::chrono::milliseconds read{10000};       // a request's header and body, from its first byte
    std::chrono::milliseconds idle{30000};       // between requests on a kept connection
    std::chrono::milliseconds write{10000};      // an answer, until the client has taken it
};

// A request parsed from whole bytes with the server's parser and limits, or
// the refusal the server would send for them (status and reason). What the
// bytes hold after the first request is left alone.
using ParsedRequest = std::variant<HttpRequest, std::pair<int, std::string>>;
ParsedRequest parseHttpRequest(std::string_view bytes, const HttpLimits& limits);

// Serves one listening address on an io_context: every connection on that
// loop, none able to hold up another. Start and close it on the loop's
// thread, or while the loop does not run.
class HttpServer {
public:
    HttpServer(boost::asio::io_context& io, std::shared_ptr<HttpService> service, HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds address:port (port 0: any free one) and accepts; returns the
    // bound port. Throws std::system_error naming the address.
    std::uint16_t listen(const std::string& address, std::uint16_t port);
    // Stops accepting and ends every connection at once.
    void close();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace morlune::sim
