// The control API's handler as a table: request values in, answers out, no
// socket. The rows are the edges of who may do what (Host and Origin names,
// tokens, methods, paths, query values) that a test over the wire would need
// a client able to send anything for.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "morlune_kit/values.h"
#include "morlune_sim/control.h"
#include "morlune_test/loopback.h"

namespace morlune::sim {
namespace {

using nlohmann::json;

// One case of the handler's table. `what` labels any failure message, `access` builds the
// ControlApi, and method, target and fields make a request with an empty body. `status` is the
// expected answer; `error`, `header` and `value` add checks.
struct Row {
    const char* what;
    ControlAccess access;
    std::string method;
    std::string target;
    HttpFields fields;
    int status;
    // Looked for as a substring of the answer's "error" member, and only when `status` is 400 or
    // more.
    const char* error = "";          // a part of the error's text
    // Left null, the answer's fields are not looked at; when set, the check compares the last
    // field of this name with `value`.
    const char* header = nullptr;    // a field the answer must carry...
    const char* value = "";          // ... with this value
};

// Loopback bind with an empty token: the rows show the Host and Origin checks alone decide, and no
// Authorization field is needed.
const ControlAccess loopback{"127.0.0.1", ""};
// A token while still bound to loopback: the rows show a correct token does not lift the Host
// check, so a foreign name still gets 403.
const ControlAccess tokenOnLoopback{"127.0.0.1", "s3cret"};
// Bound to every address with a token: the rows show any Host name is taken once the Bearer token
// matches, while API paths without it get 401.
const ControlAccess tokenEverywhere{"0.0.0.0", "s3cret"};

// A field list holding exactly one Host field, the shape most rows start from.
HttpFields host(const std::string& name) { return {{"Host", name}}; }

// Takes the list by value and returns the grown copy, so calls nest (`with(with(...))`) and shared
// lists such as `local` never change.
HttpFields with(HttpFields fields, const std::string& name, const std::string& value) {
    fields.emplace_back(name, value);
    return fields;
}

// Host of the loopback address with a port, accepted under both loopback-bound accesses, so rows
// that test something else get past the Host check.
const HttpFields local = host("127.0.0.1:8080");

class ControlHandler : public ::testing::Test {
protected:
    // Builds a fresh ControlApi for each request over the fixture's one emulator and ring.
    // Anything a request stores in the emulator therefore outlives its row, which is what the
    // emptiness checks after each table rely on.
    HttpResponse call(const ControlAccess& access, const HttpRequest& request) {
        ControlApi api(emulator, ring, access);
        return api.handle(request);
    }

    // Runs one row and reports every mismatch with the row's label and the raw body, so a failing
    // row can be found in a long table.
    void check(const Row& row) {
        // Every row request has an empty body, so a PUT that passes the access checks is refused
        // as not JSON rather than acting. The "own page's origin" row relies on this.
        const HttpResponse answer = call(row.access, {row.method, row.target, row.fields, ""});
        EXPECT_EQ(answer.status, row.status) << row.what << ": " << answer.body;
        // Refusals must carry a JSON object with an "error" text; successful answers are not
        // parsed here because pages such as "/monitor.js" are not JSON.
        if (row.status >= 400) {
            // The `false` turns off exceptions, so a non-JSON body comes back as a discarded value
            // and fails `is_object` with a message instead of throwing.
            const json body = json::parse(answer.body, nullptr, false);
            ASSERT_TRUE(body.is_object()) << row.what << ": " << answer.body;
            // `value("error", "")` gives an empty string when the member is missing, so a missing
            // error fails unless the row expects no text.
            EXPECT_NE(body.value("error", "").find(row.error), std::string::npos) << row.what << ": " << answer.body;
        }
        if (row.header != nullptr) {
            std::string value;
            // Keeps the last matching field; if none matches `value` stays empty and is compared
            // as such.
            for (const auto& [name, v] : answer.fields)
                if (name == row.header) value = v;
            EXPECT_EQ(value, row.value) << row.what;
        }
    }

    Emulator emulator;  // not started: the handler needs none of its sockets
    FrameRing ring;
};

// The Host rows show the name is matched whole: "127.0.0.1.attacker.example" and
// "localhost.attacker.example" start like loopback yet get 403. Malformed Host values get 400. A
// foreign Origin gets 403 even with a good Host or token.
TEST_F(ControlHandler, AnswersOnlyWhoMayAsk) {
    // The token rows show the comparison is exact in length: "s3cre" and "s3crets" both fail
    // against "s3cret". The scheme word is matched in any case with extra spaces allowed, and a
    // non-Bearer scheme counts as no token.
    const Row rows[] = {
        {"own address", loopback, "GET", "/api/devices", local, 200},
        {"localhost, any case", loopback, "GET", "/api/devices", host("LocalHost:8080"), 200},
        {"another loopback address", loopback, "GET", "/api/devices", host("127.9.9.9"), 200},
        {"IPv6 loopback", loopback, "GET", "/api/devices", host("[::1]:8080"), 200},
        {"a port of a tunnel", loopback, "GET", "/api/devices", host("localhost:9000"), 200},
        {"HEAD where GET is", loopback, "HEAD", "/api/devices", local, 200},
        {"rebound name", loopback, "PUT", "/api/devices/2/behaviour",
         with(with(host("attacker.example:8080"), "Origin", "http://attacker.example:8080"), "Content-Type",
              "text/plain"),
         403, "Host \"attacker.example:8080\""},
        {"name that starts like loopback", loopback, "GET", "/api/devices", host("127.0.0.1.attacker.example"), 403,
         "is not this server"},
        {"name that starts like localhost", loopback, "GET", "/", host("localhost.attacker.example"), 403,
         "is not this server"},
        {"LAN address", loopback, "GET", "/api/devices", host("192.168.1.5:8080"), 403, "is not this server"},
        {"the page too", loopback, "GET", "/", host("attacker.example"), 403, "is not this server"},
        {"no Host", loopback, "GET", "/api/devices", {}, 400, "no Host field"},
        {"two Host fields", loopback, "GET", "/api/devices", with(local, "host", "attacker.example"), 400,
         "more than one Host"},
        {"two ports", loopback, "GET", "/api/devices", host("127.0.0.1:80:80"), 400, "not a host and port"},
        {"port out of range", loopback, "GET", "/api/devices", host("127.0.0.1:65536"), 400, "not a host and port"},
        {"empty Host", loopback, "GET", "/api/devices", host(""), 400, "not a host and port"},
        {"bytes that are not text", loopback, "GET", "/api/devices", host("\xff\xfe"), 400, "not a host and port"},
        {"own page's origin", loopback, "PUT", "/api/devices/1/behaviour",
         with(local, "Origin", "http://127.0.0.1:8080"), 400, "not JSON"},
        {"another page", loopback, "DELETE", "/api/records", with(local, "Origin", "http://attacker.example"), 403,
         "Origin \"http://attacker.example\""},
        {"another port's page", loopback, "DELETE", "/api/records", with(local, "Origin", "http://127.0.0.1:9999"),
         403, "Origin"},
        {"a sandboxed page", loopback, "DELETE", "/api/records", with(local, "Origin", "null"), 403, "Origin"},
        {"https origin", loopback, "DELETE", "/api/records", with(local, "Origin", "https://127.0.0.1:8080"), 403,
         "Origin"},

        {"no token", tokenEverywhere, "GET", "/api/devices", host("lab-pc:8080"), 401, "asks for its token",
         "WWW-Authenticate", "Bearer realm=\"morlune-sim\""},
        {"wrong token", tokenEverywhere, "GET", "/api/devices",
         with(host("lab-pc:8080"), "Authorization", "Bearer s3cres"), 401, "wrong token"},
        {"a token's start", tokenEverywhere, "GET", "/api/devices",
         with(host("lab-pc:8080"), "Authorization", "Bearer s3cre"), 401, "wrong token"},
        {"a longer token", tokenEverywhere, "GET", "/api/devices",
         with(host("lab-pc:8080"), "Authorization", "Bearer s3crets"), 401, "wrong token"},
        {"another scheme", tokenEverywhere, "GET", "/api/devices",
         with(host("lab-pc:8080"), "Authorization", "Basic czNjcmV0"), 401, "asks for its token"},
        {"token, any name off loopback", tokenEverywhere, "GET", "/api/devices",
         with(host("lab-pc.example:8080"), "Authorization", "Bearer s3cret"), 200},
        {"scheme in any case, spaces", tokenEverywhere, "GET", "/api/devices",
         with(host("192.168.1.5"), "Authorization", "bearer  s3cret "), 200},
        {"the page needs none", tokenEverywhere, "GET", "/monitor.js", host("lab-pc:8080"), 200},
        {"unknown API path needs it", tokenEverywhere, "GET", "/api/nothing", host("lab-pc:8080"), 401},
        {"token and another page", tokenEverywhere, "DELETE", "/api/records",
         with(with(host("lab-pc:8080"), "Authorization", "Bearer s3cret"), "Origin", "http://attacker.example"), 403,
         "Origin"},
        {"token on loopback", tokenOnLoopback, "GET", "/api/devices", with(local, "Authorization", "Bearer s3cret"),
         200},
        {"token on loopback, rebound name", tokenOnLoopback, "GET", "/api/devices",
         with(host("attacker.example"), "Authorization", "Bearer s3cret"), 403, "is not this server"},
    };
    // All rows share one emulator through `call`, so they run in order against the same state.
    for (const Row& row : rows) check(row);
    // The rebound-name PUT was refused before its body was read, and the own-origin PUT failed as
    // not JSON, so no behaviour may have been stored.
    EXPECT_TRUE(emulator.behaviours().empty());  // nothing refused was kept
}

// Past the access checks, each refusal must say which part of the request was wrong: path, method
// (with an Allow field listing the ones that work), path number, address or query parameter.
TEST_F(ControlHandler, RefusesWhatItCannotTakeNamingWhy) {
    // "since too large" uses 18446744073709551616, one past the largest 64-bit unsigned value, so
    // the parameter must be range-checked and not wrap. The "x=%zz" row shows unknown parameters
    // are not decoded or refused.
    const Row rows[] = {
        {"unknown path", loopback, "GET", "/api/nothing", local, 404, "no such endpoint: /api/nothing"},
        {"device list with a slash", loopback, "GET", "/api/devices/", local, 404, "no such endpoint"},
        {"below a behaviour", loopback, "GET", "/api/devices/1/behaviour/x", local, 404, "no such endpoint"},
        {"wrong method, list", loopback, "DELETE", "/api/devices", local, 405, "DELETE is not allowed", "Allow",
         "GET, HEAD"},
        {"wrong method, scenario", loopback, "GET", "/api/scenario", local, 405, "allowed: PUT", "Allow", "PUT"},
        {"wrong method, behaviour", loopback, "POST", "/api/devices/1/behaviour", local, 405, "POST", "Allow",
         "PUT, DELETE"},
        {"wrong method, page", loopback, "PUT", "/index.html", local, 405, "PUT", "Allow", "GET, HEAD"},
        {"device out of range", loopback, "GET", "/api/devices/256", local, 400, "device in the path"},
        {"device not a number", loopback, "DELETE", "/api/devices/one/behaviour", local, 400, "device in the path"},
        {"since not a number", loopback, "GET", "/api/frames?since=later", local, 400, "query parameter since"},
        {"limit negative", loopback, "GET", "/api/frames?since=0&limit=-1", local, 400, "query parameter limit"},
        {"since too large", loopback, "GET", "/api/frames?since=18446744073709551616", local, 400,
         "query parameter since"},
        {"since empty", loopback, "GET", "/api/frames?since=", local, 400, "query parameter since"},
        {"other parameters are left alone", loopback, "GET", "/api/frames?since=0&x=%zz", local, 200},
        {"an address no device listens on", loopback, "GET", "/api/devices/127.0.0.9", local, 404,
         "no device listens on 127.0.0.9"},
        {"an address with a leading zero", loopback, "PUT", "/api/devices/127.0.0.09/behaviour", local, 400,
         "device in the path: not a device address: '127.0.0.09': the number '09' has a leading zero"},
        {"wrong method, faults", loopback, "POST", "/api/faults", local, 405, "POST", "Allow", "GET, HEAD, PUT, DELETE"},
        {"wrong method, addresses", loopback, "DELETE", "/api/addresses", local, 405, "DELETE", "Allow", "GET, HEAD"},
        {"unknown fault", loopback, "GET", "/api/addresses?fault=sleepy", local, 400,
         "query parameter fault: expected none, offline"},
        {"unknown result", loopback, "GET", "/api/addresses?result=maybe", local, 400,
         "query parameter result: expected none, answered"},
        {"offset not a number", loopback, "GET", "/api/addresses?offset=x", local, 400, "query parameter offset"},
    };
    // The same emulator is used here, so the PUT rows above must also have stored nothing.
    for (const Row& row : rows) check(row);

    // Bodies: each refusal names the key's path, and nothing refused is kept.
    const struct {
        // Path the body is PUT to.
        const char* target;
        // Raw request body; the escaped byte in the scenario case makes the text invalid, and it
        // must be reported as not JSON.
        const char* body;
        // Substring the error must contain, naming the JSON path of the bad key, e.g. "pieces[1]"
        // or "devices[0].device".
        const char* error;
    } bodies[] = {
        {"/api/devices/1/behaviour", R"({"fault": "sometimes"})", "fault: expected \"none\""},
        {"/api/devices/1/behaviour", R"({"pieces": [1, "x"]})", "pieces[1]: expected a whole number"},
        {"/api/devices/1/behaviour", R"({"replyLenght": 3})", "(top level).replyLenght: unknown key"},
        {"/api/devices/1/behaviour", "", "behaviour: not JSON"},
        {"/api/devices/any/behaviour", "[1]", "expected an object"},
        {"/api/scenario", R"({"devices": [{"code": "10"}]})", "scenario: devices[0].device: required"},
        {"/api/scenario", "{\"devices\": [{\"device\": 1, \"code\": \"10\", \"reply\": \"\xff\"}]}",
         "scenario: not JSON"},
        {"/api/faults", R"({"faults": ["sleepy:1"]})", "faults[0]: fault 'sleepy': expected offline"},
        {"/api/faults", R"({"faults": [1]})", "faults[0]: expected text such as"},
        {"/api/faults", R"({"faults": "offline:1"})", R"(faults: expected {"faults": [)"},
        {"/api/faults", R"({"faults": [], "seed": 1})", R"(faults: expected {"faults": [)"},
        {"/api/faults", "offline:1", "faults: not JSON"},
        {"/api/faults", R"({"faults": ["offline:5:seed=1"]})", "faults: offline:5:seed=1 asks for 5 devices, and 0 are left"},
    };
    // The "offline:5:seed=1" case fails because no device listens in this fixture, so 0 devices
    // are left to take a fault.
    for (const auto& b : bodies) {
        const HttpResponse answer = call(loopback, {"PUT", b.target, local, b.body});
        EXPECT_EQ(answer.status, 400) << b.body;
        // This parse throws on a non-JSON answer, which ends the test instead of only failing the
        // check.
        EXPECT_NE(json::parse(answer.body).value("error", "").find(b.error), std::string::npos) << answer.body;
    }
    EXPECT_TRUE(emulator.behaviours().empty());
}

// A fleet on a run of addresses: each address a device, with its fault, its
// behaviours and a page of them all, filtered, with the counts by fault and
// result.
TEST_F(ControlHandler, ServesDevicesByAddressTheirFaultsAndPagesOfThem) {
    // Six loopback addresses in a row; the test assumes the returned text is the first of them.
    const std::string first = test::freeLoopbackBlock(6);
    // The address as a 32-bit number, so base + i walks the block one address at a time.
    const std::uint32_t base = *kit::readAddress(first).value;
    // Each address becomes a device listening on port 8000, which is what the address pages count.
    for (std::uint32_t i = 0; i < 6; ++i) emulator.listen(kit::dottedAddress(base + i), 8000, Face::device);
    // One ControlApi kept for the whole test, so faults and behaviours set by one call are seen by
    // the next.
    ControlApi api(emulator, ring, loopback);
    // Every GET here must answer 200; the parsed body is returned for the checks.
    const auto get = [&](const std::string& target) {
        const HttpResponse answer = api.handle({"GET", target, local, ""});
        EXPECT_EQ(answer.status, 200) << target << ": " << answer.body;
        return json::parse(answer.body);
    };

    // Before any faults the page holds all six, starting at the block's first address, and the
    // first summary entry counts all six under fault "none" and result "none".
    json page = get("/api/addresses");
    EXPECT_EQ(page["total"], 6);
    EXPECT_EQ(page["matching"], 6);
    ASSERT_EQ(page["addresses"].size(), 6u);
    EXPECT_EQ(page["addresses"][0]["address"], first);
    EXPECT_EQ(page["addresses"][0]["result"], "none");
    EXPECT_EQ(page["summary"][0], json::parse(R"({"fault": "none", "devices": 6, "results": {"none": 6, "answered": 0,
        "taken": 0, "refused": 0, "silent": 0, "closed": 0}})"));

    // Worked numbers: "offline:50%" of 6 devices takes 3, and "slow:1" takes 1 more with a 2000 ms
    // delay, leaving 2 without a fault.
    const HttpResponse given =
        api.handle({"PUT", "/api/faults", local, R"({"faults": ["offline:50%:seed=2", "slow:1:seed=1:delayMs=2000"]})"});
    ASSERT_EQ(given.status, 200) << given.body;
    const json faults = json::parse(given.body);
    // The PUT answers with the same document a later GET of the faults returns.
    EXPECT_EQ(faults, get("/api/faults"));
    EXPECT_EQ(faults["devices"], 6);
    ASSERT_EQ(faults["faults"].size(), 2u);
    EXPECT_EQ(faults["faults"][0]["spec"], "offline:50%:seed=2");
    EXPECT_EQ(faults["faults"][0]["count"], 3);
    EXPECT_EQ(faults["faults"][0]["addresses"].size(), 3u);
    EXPECT_EQ(faults["faults"][1]["delayMs"], 2000);
    // The one address given the slow fault, used below to reach that device by address.
    const std::string slow = faults["faults"][1]["addresses"][0];

    // Filtered to the 3 offline devices and cut to 2. The first row is the fault's first listed
    // address, so pages follow the order of that list.
    page = get("/api/addresses?fault=offline&limit=2");
    EXPECT_EQ(page["matching"], 3);
    ASSERT_EQ(page["addresses"].size(), 2u);
    for (const json& row : page["addresses"]) EXPECT_EQ(row["fault"], "offline");
    EXPECT_EQ(page["addresses"][0]["address"], faults["faults"][0]["addresses"][0]);
    // Offset 2 of 3 matches leaves one row, the fault's third address.
    page = get("/api/addresses?fault=offline&offset=2&limit=2");
    ASSERT_EQ(page["addresses"].size(), 1u);
    EXPECT_EQ(page["addresses"][0]["address"], faults["faults"][0]["addresses"][2]);
    EXPECT_EQ(get("/api/addresses?result=answered")["matching"], 0);
    EXPECT_EQ(get("/api/addresses?address=" + slow)["addresses"][0]["fault"], "slow");
    // A limit of 0 still returns the summary. The entries come in the order none, offline, slow,
    // with 6 − 3 − 1 = 2 devices left under none.
    const json summary = get("/api/addresses?limit=0")["summary"];
    EXPECT_EQ(summary[0]["devices"], 2);  // none
    EXPECT_EQ(summary[1]["devices"], 3);  // offline
    EXPECT_EQ(summary[2]["devices"], 1);  // slow

    // One device by its address, with a behaviour of its own.
    EXPECT_EQ(get("/api/devices/" + slow)["fault"], "slow");
    // A behaviour set on a device named by address; the answer lists it under that device with the
    // fault it sets.
    const HttpResponse set =
        api.handle({"PUT", "/api/devices/" + slow + "/behaviour", local, R"({"code": "10", "fault": "silence"})"});
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(json::parse(set.body)["behaviours"], json::parse(R"([{"code": "10", "set": {"fault": "silence"}}])"));
    EXPECT_EQ(get("/api/addresses?address=" + slow)["addresses"][0]["behaviours"].size(), 1u);
    EXPECT_TRUE(emulator.behaviours().empty());  // none by number
    // Deleting a device's behaviour answers with the device's list, now an empty array.
    EXPECT_EQ(json::parse(api.handle({"DELETE", "/api/devices/" + slow + "/behaviour", local, ""}).body)["behaviours"],
              json::array());

    // Clearing faults answers with an empty fault list and puts all six addresses back under
    // "none".
    const HttpResponse cleared = api.handle({"DELETE", "/api/faults", local, ""});
    EXPECT_EQ(json::parse(cleared.body)["faults"], json::array());
    EXPECT_EQ(get("/api/addresses?fault=none")["matching"], 6);
}

// "/" and "/index.html" must give the same HTML, and the two monitor files must be served.
TEST_F(ControlHandler, ServesThePageAndListsBehaviours) {
    ControlApi api(emulator, ring, loopback);
    const HttpResponse page = api.handle({"GET", "/", local, ""});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, api.handle({"GET", "/index.html", local, ""}).body);
    EXPECT_NE(page.body.find("<html"), std::string::npos);
    for (const char* path : {"/monitor.js", "/monitor.css"}) EXPECT_EQ(api.handle({"GET", path, local, ""}).status, 200);

    // Set for device 7 and for any device: both listed where they belong,
    // device 7 before it has been sent anything.
    EXPECT_EQ(api.handle({"PUT", "/api/devices/7/behaviour", local, R"({"code": "10", "delayMs": 5})"}).status, 200);
    // A behaviour for any device is stored with code "any" and listed under "anyDevice", apart
    // from the numbered devices.
    EXPECT_EQ(api.handle({"PUT", "/api/devices/any/behaviour", local, R"({"fault": "close"})"}).status, 200);
    // Device 7 is listed from its stored behaviour alone, with its code and the values it sets.
    const json all = json::parse(api.handle({"GET", "/api/devices", local, ""}).body);
    EXPECT_EQ(all["devices"][0]["device"], 7);
    EXPECT_EQ(all["devices"][0]["behaviours"], json::parse(R"([{"code": "10", "set": {"delayMs": 5}}])"));
    EXPECT_EQ(all["anyDevice"]["behaviours"], json::parse(R"([{"code": "any", "set": {"fault": "close"}}])"));
    // The DELETE answer carries the device's remaining behaviours, which must be empty.
    const json cleared = json::parse(api.handle({"DELETE", "/api/devices/7/behaviour", local, ""}).body);
    EXPECT_TRUE(cleared["behaviours"].empty());
    EXPECT_EQ(emulator.behaviours().size(), 1u);  // any device's is kept
}

}  // namespace
}  // namespace morlune::sim
