// The HTTP connections under a service that echoes what it got, with limits
// and deadlines small enough to reach within a test: keep-alive, order, the
// deadlines of a slow and an idle client, and a refusal for every limit.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "morlune_sim/http.h"
#include "morlune_sim/net.h"
#include "morlune_test/http_client.h"
#include "morlune_test/loopback.h"

namespace morlune::sim {
namespace {

using test::HttpConnection;
using test::httpRequest;

// Answers with the method, target, Host field (or "-" when absent) and body, joined by single
// spaces, so "GET /a" with Host "here" and no body comes back as "GET /a here " with a trailing
// space. The handler calls screen itself, so a request for "/refused" gets the same 403 whether or
// not the server screened its head before the body arrived.
class Echo final : public HttpService {
public:
    std::optional<HttpResponse> screen(const HttpRequest& head) const override {
        if (head.target == "/refused") return refuse(403, "refused from the header");
        return std::nullopt;
    }
    HttpResponse handle(const HttpRequest& request) override {
        if (auto no = screen(request)) return *no;
        const std::string* host = request.field("host");
        return {200, {{"Content-Type", "text/plain"}},
                request.method + " " + request.target + " " + (host ? *host : "-") + " " + request.body};
    }
    // The reason becomes the whole body, which is why the refusal cases compare the body with the
    // reason text.
    HttpResponse refuse(int status, const std::string& reason) const override {
        return {status, {{"Content-Type", "text/plain"}}, reason};
    }
};

// The limits are set so the refusal cases only just break them: a 5000-byte and a 2000-byte body
// against 1000, a 600-byte field against a 512-byte header, and deadlines of 300 ms that a test
// can wait out.
HttpLimits small() {
    HttpLimits limits;
    limits.body = 1000;
    limits.header = 512;
    limits.read = std::chrono::milliseconds(300);
    limits.idle = std::chrono::milliseconds(300);
    return limits;
}

class Connections : public ::testing::Test {
protected:
    // Port 0 lets the server pick a free port, which listen returns. The io thread starts only
    // after address and port are set, so connect() never reads them half-written.
    Connections() : server(io, std::make_shared<Echo>(), small()) {
        address = test::listenOnFreeLoopback([&](const std::string& a) { port = server.listen(a, 0); }, 0);
        thread = std::thread([this] { io.run(); });
    }
    ~Connections() override {
        // Closing is posted to the io thread so it never runs at the same time as a connection's
        // handler there. join waits until io.run() returns.
        asio::post(io, [this] { server.close(); });
        thread.join();
    }

    // Each call opens a new connection, so the refusal cases do not share state.
    HttpConnection connect() { return HttpConnection(address, port); }
    std::string request(const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& fields = {},
                        const std::string& body = {}) {
        // Every request carries Host "here", which Echo puts in its answer.
        return httpRequest(method, target, "here", fields, body);
    }

    asio::io_context io;
    HttpServer server;
    std::string address;
    std::uint16_t port = 0;
    std::thread thread;
};

TEST_F(Connections, KeepsAConnectionAndAnswersInOrder) {
    HttpConnection client = connect();
    // Two requests in one write, then HEAD, then one that ends the connection.
    ASSERT_TRUE(client.send(request("GET", "/a") + request("PUT", "/b", {}, "hello")));
    EXPECT_EQ(client.answer().body, "GET /a here ");
    EXPECT_EQ(client.answer().body, "PUT /b here hello");
    ASSERT_TRUE(client.send(request("HEAD", "/c")));
    const auto head = client.answer(true);
    EXPECT_EQ(head.status, 200);
    // "HEAD /c here " is 4 + 1 + 2 + 1 + 4 + 1 = 13 characters, the length the same GET's body
    // would have.
    EXPECT_EQ(head.field("content-length"), "13");  // the length of the body left out
    EXPECT_TRUE(head.body.empty());
    ASSERT_TRUE(client.send(request("GET", "/d", {{"Connection", "close"}})));
    EXPECT_EQ(client.answer().body, "GET /d here ");
    EXPECT_TRUE(client.closes());
}

TEST_F(Connections, DeadlinesEndSlowAndIdleClients) {
    HttpConnection slow = connect();
    HttpConnection idle = connect();
    // The head is cut off mid-field, so only the 300 ms read deadline can end this connection.
    ASSERT_TRUE(slow.send("GET /a HTTP/1.1\r\nHo"));
    const auto late = slow.answer();
    EXPECT_EQ(late.status, 408);
    EXPECT_EQ(late.body, "request not received whole within 300 ms");
    EXPECT_TRUE(slow.closes());
    // Nothing sent: closed without a word, as a kept connection is.
    EXPECT_EQ(idle.answer().status, 0);
    EXPECT_TRUE(idle.closes());
}

TEST_F(Connections, RefusesWhatBreaksALimitOrTheProtocol) {
    // The chunk size 7D0 is hex for 2000, the count of 'x' bytes that follow, double the body
    // limit.
    const std::string chunked = "GET / HTTP/1.1\r\nHost: here\r\nTransfer-Encoding: chunked\r\n\r\n7D0\r\n" +
                                std::string(2000, 'x') + "\r\n0\r\n\r\n";
    const struct {
        const char* what;
        std::string bytes;
        int status;
        const char* reason;
    } cases[] = {
        {"body over the limit", request("PUT", "/", {}, std::string(5000, 'x')), 413,
         "body of 5000 bytes over the limit of 1000 bytes"},
        {"chunked body over the limit", chunked, 413, "body over the limit of 1000 bytes"},
        {"header over the limit", request("GET", "/", {{"X-Long", std::string(600, 'x')}}), 431,
         "request line and header fields over the limit of 512 bytes"},
        {"not HTTP", "BREW / HTCPCP/1.0\r\n\r\n", 400, "malformed request: bad version"},
        {"length not a number", "PUT / HTTP/1.1\r\nHost: here\r\nContent-Length: x\r\n\r\n", 400,
         "malformed request: bad Content-Length"},
        // Refused from the header: the body is never waited for.
        {"screened", "PUT /refused HTTP/1.1\r\nHost: here\r\nContent-Length: 10\r\n\r\n", 403,
         "refused from the header"},
    };
    for (const auto& c : cases) {
        // A fresh connection per case, since every refusal is expected to close its connection.
        HttpConnection client = connect();
        client.send(c.bytes);
        const auto answer = client.answer();
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(answer.body, c.reason) << c.what;
        EXPECT_EQ(answer.field("connection"), "close") << c.what;
        EXPECT_TRUE(client.closes()) << c.what;
    }
}

TEST_F(Connections, AsksForABodyThatWaitsForContinue) {
    HttpConnection client = connect();
    client.send(request("PUT", "/x", {{"Expect", "100-continue"}}));
    // The header says 0 bytes: nothing to wait for, answered at once.
    EXPECT_EQ(client.answer().status, 200);
    client.send("PUT /y HTTP/1.1\r\nHost: here\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    // With a Content-Length of 4 and Expect set, the server sends the interim 100 and waits for
    // the body before the real answer.
    EXPECT_EQ(client.answer().status, 100);
    client.send("body");
    EXPECT_EQ(client.answer().body, "PUT /y here body");
}

TEST(ParseHttpRequest, GivesTheRequestOrTheServersRefusal) {
    HttpLimits limits = small();
    // Content-Length 3 takes "abc" as the body and leaves "rest" out of the request.
    const ParsedRequest whole = parseHttpRequest("PUT /api/x?y=1 HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n"
                                                 "Content-Length: 3\r\n\r\nabcrest",
                                                 limits);
    ASSERT_TRUE(std::holds_alternative<HttpRequest>(whole));
    const HttpRequest& request = std::get<HttpRequest>(whole);
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.target, "/api/x?y=1");
    EXPECT_EQ(request.body, "abc");
    // Field lookup ignores case: the field is found both as "x-a" and as "X-A".
    ASSERT_NE(request.field("x-a"), nullptr);
    EXPECT_EQ(*request.field("X-A"), "1");

    // The limits are judged from the head alone: a Content-Length of 1001 gets 413 even though no
    // body follows, and the empty input and a bare blank line get 400.
    const struct {
        std::string bytes;
        int status;
    } refused[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\n", 400},                              // cut short in the header
        {"PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc", 400},  // ... in the body
        {"PUT / HTTP/1.1\r\nContent-Length: 1001\r\n\r\n", 413},
        {"GET / HTTP/1.1\r\nX: " + std::string(600, 'x') + "\r\n\r\n", 431},
        {"", 400},
        {"\r\n\r\n", 400},
    };
    using Refused = std::pair<int, std::string>;
    for (const auto& r : refused) {
        const ParsedRequest parsed = parseHttpRequest(r.bytes, limits);
        ASSERT_TRUE(std::holds_alternative<Refused>(parsed)) << r.bytes;
        EXPECT_EQ(std::get<Refused>(parsed).first, r.status) << r.bytes;
    }
}

}  // namespace
}  // namespace morlune::sim
