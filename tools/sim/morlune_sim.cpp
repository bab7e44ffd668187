// morlune-sim: field devices on local addresses, for hosts under development,
// demos and benchmarks. Every frame goes to stdout with its meaning.
#include <CLI/CLI.hpp>

#include <iostream>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "default_scenario.h"
#include "morlune_sim/control.h"
#include "morlune_sim/emulator.h"
#include "morlune_sim/net.h"
#include "morlune_sim/scenario_json.h"

namespace {

// An address from the command line, or a refusal that names it.
morlune::sim::Where where(const std::string& text) {
    // parseWhere gives nothing for unreadable text; the message names the text, so the user sees
    // which argument was wrong.
    const auto parsed = morlune::sim::parseWhere(text);
    if (!parsed) throw std::runtime_error("not an address or address:port: " + text);
    return *parsed;
}

// --http as given: a port alone is on 127.0.0.1.
morlune::sim::Where httpWhere(const std::string& text) {
    const bool bare = text.find_first_not_of("0123456789") == std::string::npos;
    if (!bare && text.find(':') == std::string::npos)
        throw std::runtime_error("--http: give address:port or a port: " + text);
    return where(bare ? "127.0.0.1:" + text : text);
}

// Every device connection and every control connection is a descriptor:
// thousands of them need more than the usual soft limit of 1024.
void raiseOpenFileLimit() {
#ifndef _WIN32
    // Only the soft limit is raised, to the hard one. Nothing changes when getrlimit fails or the
    // two are already equal, and the result of setrlimit is not checked. On Windows nothing is
    // done.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
#endif
}

}  // namespace

// Parses the options, checks the control address, loads a scenario, binds every address, starts
// the emulator and the control server, then waits for SIGINT or SIGTERM. It stops the control
// server before the emulator.
int main(int argc, char** argv) {
    CLI::App app{"Emulates field devices over TCP for hosts of the Morlune library."};
    std::vector<std::string> listen;
    std::vector<std::string> unanswered;
    std::string scenarioPath;
    bool scripted = false;
    bool quiet = false;
    bool printDefault = false;
    std::string http;
    app.add_option("-l,--listen", listen, "address:port to serve (repeatable; default 127.0.0.1:8000)");
    app.add_option("-s,--scenario", scenarioPath, "JSON scenario file (default: the built-in scenario)")
        ->check(CLI::ExistingFile);
    app.add_flag("--print-default-scenario", printDefault, "print the built-in scenario and exit");
    app.add_flag("--scripted", scripted, "serve the scenario's scripts instead of the device model");
    app.add_option("--unanswered", unanswered,
                   "address:port whose connection attempts never complete (repeatable)");
    app.add_flag("-q,--quiet", quiet, "no frame log");
    std::string token;
    // The option is kept so that --http-token can require it.
    auto* httpOption = app.add_option(
        "--http", http,
        "serve the control API and the monitor page on [address:]port (address 127.0.0.1 unless given; "
        "port 0: any free; an address off loopback needs --http-token)");
    // needs() makes --http-token without --http a parse error.
    app.add_option("--http-token", token,
                   "require \"Authorization: Bearer TOKEN\" on every control API request")
        ->needs(httpOption);
    // MORLUNE_SIM_VERSION must expand to a string literal for this concatenation to compile.
    app.set_version_flag("--version", "morlune-sim " MORLUNE_SIM_VERSION);
    CLI11_PARSE(app, argc, argv);
    // This flag wins over everything else: no scenario is parsed and nothing listens.
    if (printDefault) {
        std::cout << morlune::sim::defaultScenarioText;
        return 0;
    }

    try {
        // Refused before anything listens.
        std::optional<morlune::sim::Where> control;
        // A control address off loopback without a token is refused here, before the limit is
        // raised, the scenario is read or any address is bound.
        if (!http.empty()) {
            control = httpWhere(http);
            if (!morlune::sim::isLoopback(control->address) && token.empty())
                throw std::runtime_error(
                    "--http " + http + ": " + control->address +
                    " is not a loopback address, and the control API would let anyone who can reach it change "
                    "every device's behaviour, load scenarios, clear records and read the traffic; listen on "
                    "loopback (--http PORT is 127.0.0.1:PORT), or give --http-token TOKEN to require that token "
                    "on every request");
        }
        // Raised before any listener opens, so every device and control connection counts against
        // the higher limit.
        raiseOpenFileLimit();
        // Without --scenario the built-in text is parsed under the source name "default scenario",
        // so its errors name that instead of a path.
        const morlune::sim::ScenarioFile file =
            scenarioPath.empty() ? morlune::sim::parseScenarioFile(morlune::sim::defaultScenarioText, "default scenario")
                                 : morlune::sim::loadScenarioFile(scenarioPath);
        if (listen.empty()) listen = file.listen;
        if (listen.empty() && unanswered.empty()) listen.push_back("127.0.0.1:8000");

        // Ctrl-C and SIGTERM are caught from before the first line that says
        // where the emulator listens: a stop that follows that line at once
        // still ends it in order.
        boost::asio::io_context signals;
        boost::asio::signal_set stop(signals, SIGINT, SIGTERM);

        // The control API reads the frame log from a ring, whether or not it
        // goes to stdout as well.
        morlune::sim::FrameRing ring;
        morlune::sim::FrameSink toRing;
        // The ring is fed only when --http was given; otherwise toRing stays empty and bothSinks
        // skips it.
        if (!http.empty()) toRing = [&ring](const morlune::sim::FrameEvent& event) { ring.add(event); };
        morlune::sim::Emulator emulator(
            morlune::sim::bothSinks(quiet ? morlune::sim::FrameSink{} : morlune::sim::streamSink(std::cout), toRing));
        emulator.keepRecords(false);  // the frame log is the record; memory stays flat
        emulator.setScenario(file.scenario);
        for (const auto& script : file.scripts) emulator.addScript(script);
        const auto face = scripted ? morlune::sim::Face::scripted : morlune::sim::Face::device;
        // Addresses are bound in the order given; the first failure throws to the catch below. A
        // port of 0 prints the port actually bound.
        for (const std::string& text : listen) {
            const auto at = where(text);
            const std::uint16_t port = emulator.listen(at.address, at.port, face);
            std::cout << "listening on " << at.address << ':' << port
                      << (scripted ? " (scripted)" : " (device model)") << std::endl;
        }
        for (const std::string& text : unanswered) {
            const auto at = where(text);
            const std::uint16_t port = emulator.listenUnanswered(at.address, at.port);
            std::cout << "leaving connections to " << at.address << ':' << port
                      << " unanswered" << std::endl;
        }
        // Started only after every listener is bound.
        emulator.start();
        // Built in every case, but started only when --http was given; without it, the stop call
        // below finds a server that never started.
        morlune::sim::ControlServer server(emulator, ring);
        if (control) {
            // The token is empty when --http-token was not given, which the check above allows
            // only on loopback.
            const std::uint16_t port = server.start(control->address, control->port, token);
            const std::string root = "http://" + control->address + ":" + std::to_string(port) + "/";
            std::cout << "control API on " << root << "api/devices, monitor page " << root << std::endl;
            // The warning goes to stderr, so stdout keeps only the listening lines and the frame
            // log.
            if (!morlune::sim::isLoopback(control->address))
                std::cerr << "morlune-sim: warning: the control API on " << root
                          << " answers anyone who can reach it and has the token: with it they can change every "
                             "device's behaviour, load scenarios, clear records and read the traffic. It is plain "
                             "HTTP: the token and the traffic cross the network unencrypted."
                          << std::endl;
        }

        // The handler does nothing: the wait is the loop's only work, so run() returns once a
        // signal arrives.
        stop.async_wait([](const boost::system::error_code&, int) {});
        signals.run();
        // The control server was built on the emulator and the ring, so it is stopped first, and
        // no request reaches the emulator while it stops.
        server.stop();
        emulator.stop();
    } catch (const std::exception& e) {
        // Bad addresses, a refused control address, scenario errors and bind failures all end here
        // with one line and status 1.
        std::cerr << "morlune-sim: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
