// morlune demo: an emulated device on a loopback address, and the five host
// jobs run against it by the client's own subcommands, with every frame the
// device saw.
#include <mutex>
#include <system_error>

#include "commands.h"
#include "morlune_sim/emulator.h"

namespace morlune::cli {

namespace {

namespace sim = morlune::sim;

// Device number for the emulated device's scenario and the one-shot jobs.
constexpr std::uint8_t demoDevice = 1;
constexpr std::uint8_t writeCode = 0x20;
// Length of the read reply; the held job asks one byte more for its checksum.
constexpr std::size_t readLength = 16;

// The device's frames, collected as the emulator reports them and shown per
// job once the job's connections are over, so they never interleave with
// the host's lines.
class DeviceFrames {
public:
    // The returned sink refers to this object, which runDemo creates before the emulator so it
    // outlives every reported frame.
    sim::FrameSink sink() {
        return [this](const sim::FrameEvent& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        };
    }
    // Connection indexes are half-open: from firstConnection up to but not including
    // endConnection.
    std::vector<sim::FrameEvent> of(std::size_t firstConnection, std::size_t endConnection) {
        std::lock_guard lock(mutex_);
        std::vector<sim::FrameEvent> picked;
        for (const auto& event : events_)
            if (event.connection >= firstConnection && event.connection < endConnection) picked.push_back(event);
        return picked;
    }

private:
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
    // Bytes 0x30 to 0x3F, the same sequence the scenario answers with and the read checks compare.
    for (std::size_t i = 0; i < readLength; ++i) reply.push_back(static_cast<std::uint8_t>(0x30 + i));
    return reply;
}

// Only two reactions are set, both for device 1: the read with its 16-byte reply and write code
// 0x20 with 4 data bytes.
sim::Scenario demoScenario() {
    sim::Scenario scenario;
    sim::Reaction& read = scenario.on(demoDevice, kit::codeRead);
    read.replyLength = readLength;
    read.reply = readReply();
    scenario.on(demoDevice, writeCode).dataLength = 4;
    return scenario;
}

// Keeps the first failed check only.
void expect(Job& job, bool holds, const std::string& what) {
    if (!holds && job.problem.empty()) job.problem = what;
}

// No result at all is reported as no connection.
void expectResult(Job& job, std::int32_t wanted) {
    const auto got = job.outcome.result;
    expect(job, got == wanted,
           got ? "result " + std::to_string(*got) + ", expected " + std::to_string(wanted) : "no connection");
}

Job readJob(const std::string& address) {
    // The command is given as bytes: device 1, the read code, then two zero bytes.
    const ReadArgs args{address, {demoDevice, kit::codeRead, 0x00, 0x00}, static_cast<std::int32_t>(readLength)};
    Job job{"read", "morlune read " + address + " --cmd \"01 10 00 00\" --reply-len 16", runRead(args), {}};
    expectResult(job, 0);
    expect(job, job.outcome.text("reply") == kit::hex(readReply()), "the reply differs from the device's");
    return job;
}

Job writeJob(const std::string& address, sim::Emulator& emulator) {
    const WriteArgs args{address, {demoDevice, writeCode, 0x00, 0x00}, {0xDE, 0xAD, 0xBE, 0xEF}, {}};
    Job job{"write", "morlune write " + address + " --cmd \"01 20 00 00\" --data \"DE AD BE EF\"", runWrite(args), {}};
    expectResult(job, 0);
    const auto writes = emulator.writes();
    // The data the device took must be the four bytes with their checksum added.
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
    // 101 numbers from the range plus the three single ones: 104 in the order the device should
    // decode them.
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
    const Bytes frame = kit::commandHeader(demoDevice, kit::codeRead);
    // No data length: runRaw then uses the number of bytes sent; 17 bytes are asked, the reply and
    // its checksum.
    const RawArgs args{address, port, Operation::get, frame, static_cast<std::int32_t>(readLength + 1), {}};
    Job job{"held exchange",
            "morlune raw " + address + " " + std::to_string(port) + " --op get --send \"" + kit::hex(frame) +
                "\" --recv-len 17",
            runRaw(args), {}};
    expectResult(job, 0);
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
    // Built the way runPresence lays out its seven answer bytes: second reply bytes 1 to 3, then
    // first reply bytes 2 to 5.
    const Bytes expected{second[1], second[2], second[3], first[2], first[3], first[4], first[5]};
    expect(job, job.outcome.text("answer") == kit::hex(expected), "the answer differs from the device's");
    return job;
}

}  // namespace

// Neither callback is called when listening fails; the caller finds listenProblem set and no jobs.
Demo runDemo(const std::string& address, const std::function<void(const Demo&)>& started,
             const std::function<void(const DemoJob&, std::size_t number)>& done) {
    Demo demo;
    demo.address = address;
    DeviceFrames deviceFrames;
    sim::Emulator emulator(deviceFrames.sink());
    try {
        emulator.listen(address, 8000, sim::Face::device);
        // Port 0 asks the system for a free port, whose number becomes heldPort.
        demo.heldPort = emulator.listen(address, 0, sim::Face::device);
    } catch (const std::system_error& error) {
        demo.listenProblem = error.what();
        return demo;
    }
    emulator.setScenario(demoScenario());
    emulator.start();
    // Called once, after both ports listen and the emulator has started, before the first job.
    started(demo);

    const std::vector<std::function<Job()>> runs = {
        [&] { return readJob(address); },
        [&] { return writeJob(address, emulator); },
        [&] { return blackListJob(address, emulator); },
        [&] { return heldJob(address, demo.heldPort); },
        [&] { return presenceJob(address, demo.heldPort); },
    };
    for (const auto& run : runs) {
        const std::size_t before = emulator.connectionCount();
        // Each job runs to its end before the next begins, so the connection counts around it
        // cover only its own connections.
        const Job job = run();
        const std::size_t after = emulator.connectionCount();
        for (std::size_t i = before; i < after; ++i) emulator.transcript(i);  // until the device saw it all

        // The result is -1 when the subcommand never connected.
        DemoJob shown{job.name, job.call, {}, {}, job.outcome.result.value_or(-1), {}, job.problem};
        for (const auto& frame : deviceFrames.of(before, after)) shown.frames.push_back(sim::formatEvent(frame));
        for (const auto& [name, value] : job.outcome.fields)
            if (name != "address") shown.details.push_back(name + ": " + cli::shown(value));
        shown.message =
            resultMessage(job.outcome.result ? job.outcome.operation : Operation::connect, shown.result);
        demo.jobs.push_back(shown);
        // done gets the stored job and its 1-based number, so callers can print as each job ends.
        done(demo.jobs.back(), demo.jobs.size());
    }
    emulator.stop();
    return demo;
}

}  // namespace morlune::cli
