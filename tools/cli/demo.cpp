// morlune demo: an emulated device on a loopback address, and the five host
// jobs run against it by the client's own subcommands, with every frame the
// device saw.
#include <functional>
#include <iostream>
#include <mutex>
#include <system_error>

#include "commands.h"
#include "morlune_sim/emulator.h"

namespace morlune::cli {

namespace {

namespace sim = morlune::sim;

// The device number the scenario answers; the presence job asks as device 5 instead.
constexpr std::uint8_t demoDevice = 1;
constexpr std::uint8_t writeCode = 0x20;
// Bytes in the read reply, and the --reply-len the read job asks for.
constexpr std::size_t readLength = 16;

// The device's frames, collected as the emulator reports them and shown per
// job once the job's connections are over, so they never interleave with
// the host's lines.
class FrameLog {
public:
    // The sink captures this, so the log must outlive every event the emulator reports; runDemo
    // declares it before the emulator so it is destroyed after.
    sim::FrameSink sink() {
        return [this](const sim::FrameEvent& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        };
    }
    // Picks the events whose connection index lies in [firstConnection, endConnection), in the
    // order they were reported.
    std::vector<sim::FrameEvent> of(std::size_t firstConnection, std::size_t endConnection) {
        std::lock_guard lock(mutex_);
        std::vector<sim::FrameEvent> picked;
        for (const auto& event : events_)
            if (event.connection >= firstConnection && event.connection < endConnection) picked.push_back(event);
        return picked;
    }

private:
    // Guards events_ between sink calls and reads by of.
    std::mutex mutex_;
    std::vector<sim::FrameEvent> events_;
};

struct Job {
    std::string name;
    std::string call;  // the subcommand, as it would be typed
    Outcome outcome;
    std::string problem;  // empty when all went as expected
};

Bytes readReply() {
    Bytes reply;
    // Sixteen bytes counting up from 0x30 to 0x3F; the jobs check replies against this same
    // sequence.
    for (std::size_t i = 0; i < readLength; ++i) reply.push_back(static_cast<std::uint8_t>(0x30 + i));
    return reply;
}

// Device 1 answers the read code with the 16-byte reply and takes 4 data bytes on write code 0x20;
// the data lengths the write job sends match it.
sim::Scenario demoScenario() {
    sim::Scenario scenario;
    sim::Reaction& read = scenario.on(demoDevice, kit::codeRead);
    read.replyLength = readLength;
    read.reply = readReply();
    scenario.on(demoDevice, writeCode).dataLength = 4;
    return scenario;
}

// Only the first failed expectation is kept, so later checks cannot hide the first cause.
void expect(Job& job, bool holds, const std::string& what) {
    if (!holds && job.problem.empty()) job.problem = what;
}

void expectResult(Job& job, std::int32_t wanted) {
    const auto got = job.outcome.result;
    // A missing result means the subcommand never connected, and that is named instead of a
    // number.
    expect(job, got == wanted,
           got ? "result " + std::to_string(*got) + ", expected " + std::to_string(wanted) : "no connection");
}

Job readJob(const std::string& address) {
    const ReadArgs args{address, "01 10 00 00", static_cast<std::int32_t>(readLength)};
    Job job{"read", "morlune read " + address + " --cmd \"01 10 00 00\" --reply-len 16", runRead(args), {}};
    expectResult(job, 0);
    expect(job, job.outcome.text("reply") == kit::hex(readReply()), "the reply differs from the device's");
    return job;
}

Job writeJob(const std::string& address, sim::Emulator& emulator) {
    const WriteArgs args{address, "01 20 00 00", "DE AD BE EF", {}};
    Job job{"write", "morlune write " + address + " --cmd \"01 20 00 00\" --data \"DE AD BE EF\"", runWrite(args), {}};
    expectResult(job, 0);
    const auto writes = emulator.writes();
    // The device must have taken the data whole, and with the four bytes followed by their
    // checksum, as the host sends them.
    expect(job, !writes.empty() && writes.back().sound && writes.back().data == kit::withSum({0xDE, 0xAD, 0xBE, 0xEF}),
           "the device did not take the data block whole");
    return job;
}

Job blackListJob(const std::string& address, sim::Emulator& emulator) {
    const BlackListArgs args{address, demoDevice, {"100-200", "250", "1024", "4000"}, {}};
    Job job{"black list", "morlune blacklist " + address + " --device 1 100-200 250 1024 4000", runBlackList(args),
            {}};
    expectResult(job, 0);
    std::vector<std::uint32_t> sent;
    // The expected list is 100 to 200 (101 numbers) and then 250, 1024 and 4000: 104 numbers in
    // all, in the order the device decodes them.
    for (std::uint32_t n = 100; n <= 200; ++n) sent.push_back(n);
    sent.insert(sent.end(), {250, 1024, 4000});
    const auto lists = emulator.blackLists();
    expect(job, !lists.empty() && lists.back().list.sound && lists.back().list.numbers == sent,
           "the device did not decode the same numbers");
    return job;
}

// A read done by hand over a held connection: the host builds the frame (a
// held exchange adds no checksum), and IPget answers the reply with 00 00.
Job heldJob(const std::string& address, std::uint16_t port) {
    const std::string frame = kit::hex(kit::commandHeader(demoDevice, kit::codeRead));
    // 17 bytes to receive: the 16-byte reply and its checksum; dataLen -1 leaves the send length
    // to runRaw.
    const RawArgs args{address, port, "get", frame, static_cast<std::int32_t>(readLength + 1), -1};
    Job job{"held exchange",
            "morlune raw " + address + " " + std::to_string(port) + " --op get --send \"" + frame +
                "\" --recv-len 17",
            runRaw(args), {}};
    expectResult(job, 0);
    // Over a held connection the reply comes with its checksum, so the expected text is the reply
    // with withSum appended.
    expect(job, job.outcome.text("reply") == kit::hex(kit::withSum(readReply())),
           "the reply differs from the device's, or its checksum is wrong");
    return job;
}

Job presenceJob(const std::string& address, std::uint16_t port) {
    constexpr std::uint8_t device = 5;
    const PresenceArgs args{address, port, device};
    Job job{"presence query", "morlune presence " + address + " " + std::to_string(port) + " --device 5",
            runPresence(args), {}};
    expectResult(job, 0);
    const Bytes first = sim::presenceFirstReply(device);
    const Bytes second = sim::presenceSecondReply(device);
    // Seven bytes, as runPresence shows them: bytes 1 to 3 of the second reply, then bytes 2 to 5
    // of the first.
    const Bytes expected{second[1], second[2], second[3], first[2], first[3], first[4], first[5]};
    expect(job, job.outcome.text("answer") == kit::hex(expected), "the answer differs from the device's");
    return job;
}

int runDemo(const std::string& address, bool json) {
    FrameLog log;
    sim::Emulator emulator(log.sink());
    std::uint16_t heldPort = 0;
    try {
        // Port 8000 is taken first; port 0 lets the system choose a free port, which listen
        // returns and the held jobs use.
        emulator.listen(address, 8000, sim::Face::device);
        heldPort = emulator.listen(address, 0, sim::Face::device);
    } catch (const std::system_error& error) {
        std::cerr << "morlune demo: cannot listen on " << address << ": " << error.what()
                  << " (choose another loopback address with --address)\n";
        return 1;
    }
    // The scenario is set before start so that the first connection is already answered by it.
    emulator.setScenario(demoScenario());
    emulator.start();

    if (!json)
        std::cout << "An emulated device listens on " << address << ": port 8000 for the one-shot calls, port "
                  << heldPort << " for held connections.\n";

    // The jobs run in this order, one at a time; the last two use the held port.
    const std::vector<std::function<Job()>> runs = {
        [&] { return readJob(address); },
        [&] { return writeJob(address, emulator); },
        [&] { return blackListJob(address, emulator); },
        [&] { return heldJob(address, heldPort); },
        [&] { return presenceJob(address, heldPort); },
    };

    nlohmann::ordered_json jobs = nlohmann::ordered_json::array();
    std::size_t good = 0;
    std::size_t number = 0;
    for (const auto& run : runs) {
        // Connections opened between the two counts belong to the job, which is how its frames are
        // picked from the log.
        const std::size_t before = emulator.connectionCount();
        const Job job = run();
        const std::size_t after = emulator.connectionCount();
        // The transcripts themselves are not used; only waiting for them matters here.
        for (std::size_t i = before; i < after; ++i) emulator.transcript(i);  // until the device saw it all
        const auto frames = log.of(before, after);
        const bool ok = job.problem.empty();
        good += ok ? 1 : 0;
        ++number;

        std::vector<std::string> details;
        for (const auto& item : job.outcome.fields.items()) {
            // The command name and the address are left out of the details; the job's line already
            // shows both.
            if (item.key() == "command" || item.key() == "address") continue;
            details.push_back(item.key() + ": " +
                              (item.value().is_string() ? item.value().get<std::string>() : item.value().dump()));
        }
        const std::int32_t result = job.outcome.result.value_or(-1);
        // With no result the message is that of a failed connection, for the result -1 shown.
        const std::string message = resultMessage(job.outcome.result ? job.outcome.operation : Operation::connect,
                                                  result);
        if (json) {
            nlohmann::ordered_json entry;
            entry["job"] = job.name;
            entry["call"] = job.call;
            entry["result"] = result;
            entry["message"] = message;
            entry["ok"] = ok;
            if (!ok) entry["problem"] = job.problem;
            entry["details"] = details;
            auto& list = entry["frames"] = nlohmann::ordered_json::array();
            for (const auto& frame : frames) list.push_back(sim::formatEvent(frame));
            jobs.push_back(entry);
            // In JSON mode nothing prints per job; the entries are collected and printed as one
            // document at the end.
            continue;
        }
        std::cout << '\n' << number << ". " << job.name << ": " << job.call << '\n';
        for (const auto& frame : frames) std::cout << "   " << sim::formatEvent(frame) << '\n';
        for (const auto& line : details) std::cout << "   " << line << '\n';
        std::cout << "   result " << result << ": " << message << '\n';
        std::cout << "   " << (ok ? "as expected" : "NOT as expected: " + job.problem) << '\n';
    }
    emulator.stop();

    // Status 0 only when every job had no problem.
    const bool allGood = good == runs.size();
    if (json) {
        nlohmann::ordered_json doc;
        doc["command"] = "demo";
        doc["address"] = address;
        doc["held_port"] = heldPort;
        doc["jobs"] = jobs;
        doc["ok"] = allGood;
        std::cout << doc.dump(2) << '\n';
    } else {
        std::cout << '\n' << good << " of " << runs.size() << " jobs went as expected.\n";
    }
    return allGood ? 0 : 1;
}

}  // namespace

void addDemo(CLI::App& app, Common& common) {
    // The address lives in a shared pointer so that the option's target outlives addDemo and the
    // callback reads the parsed value.
    auto address = std::make_shared<std::string>("127.0.0.77");
    auto* sub =
        app.add_subcommand("demo", "Start an emulated device on loopback and run the five host jobs against it");
    sub->add_option("--address", *address, "Loopback address for the emulated device (127.x.x.x)");
    sub->footer(R"(
Needs no free port on 127.0.0.1: the emulated device listens on port 8000 of
--address (default 127.0.0.77) and on a free port there for held connections.
Each job is one of the client's subcommands. Exit status: 0 when every job
went as expected, else 1.)");
    // common is captured by reference and must outlive the parse that runs the callback.
    sub->callback([&common, address] { common.status = runDemo(*address, common.json); });
}

}  // namespace morlune::cli
