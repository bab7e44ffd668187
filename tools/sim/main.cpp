// morlune-sim: field devices on local addresses, for hosts under development,
// demos and benchmarks. Every frame goes to stdout with its meaning.
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <CLI/CLI.hpp>

#include <iostream>

#include "default_scenario.h"
#include "morlune_sim/emulator.h"
#include "morlune_sim/scenario_json.h"
#ifdef MORLUNE_SIM_CONTROL
#include "morlune_sim/control.h"
#endif

namespace {

// An address from the command line, or a refusal that names it.
morlune::sim::Where where(const std::string& text) {
    // parseWhere gives nothing for text that is neither an address nor address:port; the exception
    // carries the text, so the catch in main prints which argument was refused.
    const auto parsed = morlune::sim::parseWhere(text);
    if (!parsed) throw std::runtime_error("not an address or address:port: " + text);
    return *parsed;
}

}  // namespace

// Parses the options, loads a scenario, binds every address on one emulator, starts it, then
// blocks until SIGINT or SIGTERM and stops it; any failure on the way ends the program with status
// 1.
int main(int argc, char** argv) {
    CLI::App app{"Emulates field devices over TCP for hosts of the Morlune library."};
    std::vector<std::string> listen;
    std::vector<std::string> unanswered;
    std::string scenarioPath;
    bool scripted = false;
    bool quiet = false;
    bool printDefault = false;
    std::string http;
    // Each -l appends one entry; when none is given, the scenario's "listen" list is used, and
    // only then the single default.
    app.add_option("-l,--listen", listen, "address:port to serve (repeatable; default 127.0.0.1:8000)");
    // CLI::ExistingFile refuses a missing path while the options are parsed, before anything is
    // loaded or bound.
    app.add_option("-s,--scenario", scenarioPath, "JSON scenario file (default: the built-in scenario)")
        ->check(CLI::ExistingFile);
    app.add_flag("--print-default-scenario", printDefault, "print the built-in scenario and exit");
    app.add_flag("--scripted", scripted, "serve the scenario's scripts instead of the device model");
    app.add_option("--unanswered", unanswered,
                   "address:port whose connection attempts never complete (repeatable)");
    app.add_flag("-q,--quiet", quiet, "no frame log");
#ifdef MORLUNE_SIM_CONTROL
    // The help text of --http depends on the build, so --help tells whether this binary has the
    // control API at all.
    const char* httpHelp =
        "serve the control API on [address:]port (address 127.0.0.1 unless given; port 0: any free)";
#else
    const char* httpHelp = "the control API, which this build leaves out (it has no cpp-httplib)";
#endif
    app.add_option("--http", http, httpHelp);
    // On --help or a bad option this macro returns from main with the parser's exit code.
    CLI11_PARSE(app, argc, argv);
#ifndef MORLUNE_SIM_CONTROL
    // An --http value in a build without the control API is refused with status 1 rather than
    // ignored.
    if (!http.empty()) {
        std::cerr << "morlune-sim: --http: this build has no control API (nor monitor page); "
                     "it is left out where cpp-httplib is not available, as in the Windows build\n";
        return 1;
    }
#endif
    // This flag wins over everything else: no scenario is parsed and nothing listens.
    if (printDefault) {
        std::cout << morlune::sim::defaultScenarioText;
        return 0;
    }

    try {
        // Without --scenario the built-in text is parsed under the source name "default scenario",
        // so its errors name that instead of a path.
        const morlune::sim::ScenarioFile file =
            scenarioPath.empty() ? morlune::sim::parseScenarioFile(morlune::sim::defaultScenarioText, "default scenario")
                                 : morlune::sim::loadScenarioFile(scenarioPath);
        if (listen.empty()) listen = file.listen;
        if (listen.empty() && unanswered.empty()) listen.push_back("127.0.0.1:8000");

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
        // Addresses are bound in the order given; the first one that fails throws, and main exits.
        // A port of 0 prints the port actually bound.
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
        // Started only after every listener is bound, so a bind failure never leaves a running
        // emulator behind.
        emulator.start();
#ifdef MORLUNE_SIM_CONTROL
        morlune::sim::ControlServer control(emulator, ring);
        if (!http.empty()) {
            const bool bare = http.find_first_not_of("0123456789") == std::string::npos;
            const auto at = where(bare ? "127.0.0.1:" + http : http);
            if (!bare && http.find(':') == std::string::npos)
                throw std::runtime_error("--http: give address:port or a port: " + http);
            const std::uint16_t port = control.start(at.address, at.port);
            std::cout << "control API on http://" << at.address << ':' << port << "/api/devices" << std::endl;
        }
#endif

        // A loop of its own for the signals: with the wait as its only work, run() returns once a
        // signal has arrived, and the emulator is stopped in order.
        asio::io_context signals;
        asio::signal_set stop(signals, SIGINT, SIGTERM);
        stop.async_wait([](const asio::error_code&, int) {});
        signals.run();
        emulator.stop();
    } catch (const std::exception& e) {
        std::cerr << "morlune-sim: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
