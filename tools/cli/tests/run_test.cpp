// The client run as a host would run it, against an emulated device on a
// loopback address of each test's own: exit statuses, --json output, and what
// the device received.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "client.h"
#include "morlune_sim/emulator.h"
#include "morlune_test/loopback.h"

namespace sim = morlune::sim;
using namespace morlune::clienttest;

namespace {

// Found here before the namespace of the same name.
using morlune::clienttest::morlune;

sim::Bytes counting(std::size_t length) {
    sim::Bytes bytes;
    for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<std::uint8_t>(0x30 + i));
    return bytes;
}

// A device answering reads of code 10 (16 bytes), 11 (bad checksum) and
// 12 (closes instead), and writes of code 20 (4 data bytes) and 22 (4 data
// bytes, then the device closes instead of acknowledging).
class Device : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Scenario scenario;
        sim::Reaction read;
        read.replyLength = 16;
        read.reply = counting(16);
        scenario.set(sim::Scenario::anyDevice, 0x10, read);
        read.fault = sim::Fault::badChecksum;
        scenario.set(sim::Scenario::anyDevice, 0x11, read);
        read.fault = sim::Fault::close;
        scenario.set(sim::Scenario::anyDevice, 0x12, read);
        sim::Reaction write;
        write.dataLength = 4;
        scenario.set(sim::Scenario::anyDevice, 0x20, write);
        write.fault = sim::Fault::close;
        scenario.set(sim::Scenario::anyDevice, 0x22, write);
        emulator_.setScenario(scenario);
        address_ = morlune::test::listenOnFreeLoopback([&](const std::string& address) {
            emulator_.listen(address, 8000, sim::Face::device);
            heldPort_ = std::to_string(emulator_.listen(address, 0, sim::Face::device));
        });
        emulator_.start();
    }

    sim::Emulator emulator_;
    std::string address_;
    std::string heldPort_;
};

TEST_F(Device, ReadResultsBecomeExitStatusesAndJson) {
    const struct {
        std::string cmd;
        int status;
        bool replyShown;
    } cases[] = {
        {"01 10 00 00", 0, true},   // reply, checksum correct, acknowledged
        {"01 11 00 00", 4, true},   // whole reply, wrong checksum: shown as it came
        {"01 12 00 00", 2, false},  // the device closes without a byte
    };
    for (const auto& c : cases) {
        const Outcome run = morlune({"--json", "read", address_, "--cmd", c.cmd, "--reply-len", "16"});
        ASSERT_TRUE(run.doc.is_object()) << run.out;
        EXPECT_EQ(run.status, c.status) << c.cmd;
        EXPECT_EQ(run.doc["result"], c.status) << c.cmd;
        EXPECT_EQ(run.doc["exit"], c.status) << c.cmd;
        EXPECT_EQ(run.doc.contains("reply"), c.replyShown) << c.cmd;
    }
    const Outcome good = morlune({"--json", "read", address_, "--cmd", "01 10 00 00", "--reply-len", "16"});
    EXPECT_EQ(good.doc["frame"], "01 10 00 00 11");
    EXPECT_EQ(good.doc["reply"], "30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F");
    EXPECT_EQ(good.doc["checksum"], "78");
    // A wrong checksum is shown beside the one the reply's bytes add up to.
    const Outcome spoilt = morlune({"--json", "read", address_, "--cmd", "01 11 00 00", "--reply-len", "16"});
    EXPECT_EQ(spoilt.doc["expected_checksum"], "78");
    EXPECT_NE(spoilt.doc["checksum"], "78");

    const Outcome text = morlune({"read", address_, "--cmd", "01 10 00 00", "--reply-len", "16"});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("result 0: done"), std::string::npos) << text.out;
}

TEST(NoDevice, RefusedConnectionsGiveResultsAndStatuses) {
    // Nothing listens there: refused at once, two attempts, result 1, and no
    // frame shown as if it had gone out.
    const std::string nobody = morlune::test::freeLoopbackAddress();
    const Outcome read = morlune({"--json", "read", nobody, "--cmd", "01 10 00 00", "--reply-len", "4"});
    EXPECT_EQ(read.status, 1);
    EXPECT_EQ(read.doc["result"], 1);
    EXPECT_EQ(read.doc["connection"], "none");
    EXPECT_FALSE(read.doc.contains("frame"));
    const Outcome text = morlune({"read", nobody, "--cmd", "01 10 00 00", "--reply-len", "4"});
    EXPECT_EQ(text.out.find("frame"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("connection: none"), std::string::npos) << text.out;
    // Where the library sees a refusal only when the connect wait runs out
    // (Winsock: MORLUNE_CLI_REFUSAL_WAITS), the time of a short write or list
    // fits a device that closed as well, and the client must not claim to
    // know. Elsewhere the refusal comes at once, though a loaded machine may
    // be slow to say so: a block and a list long enough to be paced (1331 and
    // 342 ms of pauses) keep that time far short of a connected call's.
    const bool refusalWaits = std::getenv("MORLUNE_CLI_REFUSAL_WAITS") != nullptr;
    const std::string data = refusalWaits ? "DEADBEEF" : std::string(40, 'A');  // 20 bytes of AA
    const std::string last = refusalWaits ? "9" : "200";
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--json", "write", nobody, "--cmd", "01 20 00 00", "--data", data},
          std::vector<std::string>{"--json", "blacklist", nobody, "--device", "1", "5", last}}) {
        const Outcome run = morlune(words);
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_EQ(run.doc["connection"], refusalWaits ? "unknown" : "none") << run.out;
        EXPECT_FALSE(run.doc.contains("frame")) << run.out;
    }
    // A held connection that does not open is the client's own status 69.
    const Outcome presence = morlune({"--json", "presence", nobody, "9", "--device", "5"});
    EXPECT_EQ(presence.status, 69);
    EXPECT_TRUE(presence.doc["result"].is_null());
    EXPECT_EQ(morlune({"raw", nobody, "9", "--send", "00"}).status, 69);
}

TEST_F(Device, WriteDeliversTheDataBlock) {
    const Outcome run = morlune({"--json", "write", address_, "--cmd", "01 20 00 00", "--data", "DEADBEEF"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.doc["frame"], "01 20 00 00 21");
    EXPECT_EQ(run.doc["data_checksum"], "38");
    const auto writes = emulator_.writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_TRUE(writes[0].sound);
    EXPECT_EQ(writes[0].data, (sim::Bytes{0xDE, 0xAD, 0xBE, 0xEF, 0x38}));

    // The same result 1 as a refused connection, but the frame went out and
    // the time says so.
    const Outcome closed = morlune({"--json", "write", address_, "--cmd", "01 22 00 00", "--data", "DEADBEEF"});
    EXPECT_EQ(closed.status, 1) << closed.out;
    EXPECT_EQ(closed.doc["frame"], "01 22 00 00 23");
    EXPECT_EQ(closed.doc["connection"], "made") << closed.out;
    EXPECT_NE(closed.doc["cause"].get<std::string>().find("device closed"), std::string::npos) << closed.out;
}

TEST_F(Device, BlackListArrivesSortedAndWhole) {
    // Named for the process: another run of the suite may be writing its own.
    const std::string file = ::testing::TempDir() + "/cli_numbers_" + std::to_string(getpid()) + ".txt";
    std::ofstream(file) << "# more numbers\n101 5000\n2-3";  // the last line without its line end

    const Outcome run = morlune({"--json", "blacklist", address_, "--device", "7", "300", "100-102", "--file", file});
    std::remove(file.c_str());
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.doc["numbers"], 7);
    EXPECT_EQ(run.doc["repeats_dropped"], 1);  // 101 twice
    EXPECT_EQ(run.doc["form"], "bitmap");
    auto lists = emulator_.blackLists();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].device, 7);
    EXPECT_TRUE(lists[0].list.sound);
    EXPECT_EQ(lists[0].list.numbers, (std::vector<std::uint32_t>{2, 3, 100, 101, 102, 300, 5000}));

    const Outcome single = morlune({"--json", "blacklist", address_, "--device", "7", "131071"});
    EXPECT_EQ(single.status, 0) << single.out;
    EXPECT_EQ(single.doc["form"], "single entry");

    // An empty list reaches the library, which answers 6.
    EXPECT_EQ(morlune({"blacklist", address_, "--device", "7"}).status, 6);

    // Lists the device could not take whole never leave the client. The empty
    // list's connection is counted once the emulator has taken it in.
    ASSERT_TRUE(emulator_.transcript(2).finished);
    const std::size_t before = emulator_.connectionCount();
    for (const char* bad : {"0", "130001", "131072", "5-2"})
        EXPECT_EQ(morlune({"blacklist", address_, "--device", "7", "1", bad}).status, 64) << bad;
    EXPECT_EQ(emulator_.connectionCount(), before);
    lists = emulator_.blackLists();
    EXPECT_EQ(lists.size(), 2u);
}

TEST_F(Device, HeldConnectionJobs) {
    const Outcome presence = morlune({"--json", "presence", address_, heldPort_, "--device", "5"});
    EXPECT_EQ(presence.status, 0) << presence.out;
    EXPECT_EQ(presence.doc["echoed"], true);
    const sim::Bytes first = sim::presenceFirstReply(5);
    const sim::Bytes second = sim::presenceSecondReply(5);
    EXPECT_EQ(presence.doc["answer"],
              sim::hex(sim::Bytes{second[1], second[2], second[3], first[2], first[3], first[4], first[5]}));

    const std::size_t before = emulator_.connectionCount();
    const Outcome get = morlune({"--json", "raw", address_, heldPort_, "--op", "get", "--send", "01 10 00 00 11",
                             "--recv-len", "17"});
    EXPECT_EQ(get.status, 0) << get.out;
    EXPECT_EQ(get.doc["reply"], "30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F 78");
    EXPECT_EQ(emulator_.transcript(before).received,
              (sim::Bytes{0x01, 0x10, 0x00, 0x00, 0x11, 0x00, 0x00}));

    // send: a whole write frame in one piece, answered with 02 4F.
    const Outcome send = morlune({"--json", "raw", address_, heldPort_, "--op", "send", "--send",
                                  "01 20 00 00 21 DE AD BE EF 38", "--data-len", "4"});
    EXPECT_EQ(send.status, 0) << send.out;
    EXPECT_EQ(send.doc["data_length"], 4);

    // A reply shorter than asked for: -2 after the 2 s wait, exit status 254.
    const Outcome short_ = morlune({"--json", "raw", address_, heldPort_, "--send", "01 10 00 00 11", "--recv-len", "20"});
    EXPECT_EQ(short_.status, 254);
    EXPECT_EQ(short_.doc["result"], -2);
}

// Values the client cannot send as they were typed (out of range, or text
// that inet_addr would read as another address) are refused before any
// connection: status 64, and with --json one object naming the option.
TEST_F(Device, ValuesThatCannotGoAsTypedAreRefusedUnsent) {
    const struct {
        std::vector<std::string> words;
        std::string option;
    } cases[] = {
        {{"presence", address_, heldPort_, "--device", "300"}, "--device"},  // was sent as device 44
        {{"presence", address_, heldPort_, "--device=-1"}, "--device"},     // FF, never counted as echoed
        {{"blacklist", address_, "--device", "256", "5"}, "--device"},       // was sent as device 0
        {{"raw", address_, "70000", "--send", "01"}, "port"},                // was port 4464
        {{"raw", address_, "65536", "--send", "01"}, "port"},                // was port 0
        {{"raw", address_, "-1", "--send", "01"}, "port"},                   // was port 65535
        {{"presence", address_, "0", "--device", "5"}, "port"},
        {{"raw", address_, heldPort_, "--send", "01", "--recv-len=-1"}, "--recv-len"},
        {{"read", "notanaddress", "--cmd", "01 10 00 00", "--reply-len", "4"}, "address"},
        {{"read", "127.1", "--cmd", "01 10 00 00", "--reply-len", "4"}, "address"},  // 127.0.0.1 to inet_addr
        {{"read", address_ + " ", "--cmd", "01 10 00 00", "--reply-len", "4"}, "address"},
        {{"blacklist", "0x7f.1", "--device", "1", "5"}, "address"},
        {{"read", address_, "--cmd", "01", "--reply-len", "4"}, "--cmd"},  // was sent as 01 01
        {{"write", address_, "--cmd", "", "--data", "00"}, "--cmd"},       // was sent as 00
        {{"read", address_, "--cmd", "01 10 00 00", "--reply-len", "2147483647"}, "--reply-len"},
        {{"read", address_, "--cmd", "01 10 00 00", "--reply-len", "0x10"}, "--reply-len"},
        {{"read", address_, "--cmd", "\xFF", "--reply-len", "4"}, "--cmd"},  // not UTF-8: JSON output threw on it
    };
    const std::size_t before = emulator_.connectionCount();
    for (const auto& c : cases) {
        EXPECT_EQ(morlune(c.words).status, 64) << joined(c.words);
        std::vector<std::string> json{"--json"};
        json.insert(json.end(), c.words.begin(), c.words.end());
        const Outcome run = morlune(json);
        if (!refused(run, 64, joined(c.words))) continue;
        EXPECT_EQ(run.doc["option"], c.option) << run.out;
        EXPECT_FALSE(run.doc["expected"].get<std::string>().empty()) << run.out;
    }
    EXPECT_EQ(emulator_.connectionCount(), before);
}

// raw passes a value the library defines for every 32-bit input on when
// asked to: the port's low 16 bits, a negative length's answer.
TEST_F(Device, RawPassesValuesOnAsTheyAreWhenAsked) {
    const std::string wrapped = std::to_string(std::stoi(heldPort_) + 65536);
    const std::vector<std::string> get{"raw", address_, wrapped, "--op", "get", "--send", "01 10 00 00 11",
                                       "--recv-len", "17"};
    EXPECT_EQ(morlune(get).status, 64);
    std::vector<std::string> asIs{"--json"};
    asIs.insert(asIs.end(), get.begin(), get.end());
    asIs.push_back("--as-is");
    const Outcome run = morlune(asIs);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.doc["address"], address_ + ":" + heldPort_) << run.out;
    EXPECT_EQ(run.doc["port_given"], std::stoi(wrapped)) << run.out;
    EXPECT_EQ(run.doc["reply"], "30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F 78") << run.out;

    const Outcome negative =
        morlune({"--json", "raw", address_, heldPort_, "--send", "01 10 00 00 11", "--recv-len=-1", "--as-is"});
    EXPECT_EQ(negative.status, 254) << negative.out;  // -2 at once, nothing read
    EXPECT_EQ(negative.doc["result"], -2) << negative.out;
}

// Input files that cannot be used end with a message and a status, never
// with the client's crash: 66 when unreadable, 64 with the line when their
// text does not parse; nothing is sent.
TEST_F(Device, UnusableFilesAreRefusedUnsent) {
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "cli_a_directory";
    std::filesystem::create_directories(dir);
    const std::string badLine = ::testing::TempDir() + "/cli_bad_line.txt";
    std::ofstream(badLine) << "5\n7-9\n12 x\n";
    const std::string zero = ::testing::TempDir() + "/cli_zero.txt";
    std::ofstream(zero) << "5\n0-3\n";
    // Larger than one call can send; sparse, so it costs no disk.
    const std::string huge = ::testing::TempDir() + "/cli_huge.bin";
    std::ofstream{huge};
    std::filesystem::resize_file(huge, std::uintmax_t{1} << 31);

    const std::vector<std::string> write{"write", address_, "--cmd", "01 20 00 00", "--data-file"};
    const std::vector<std::string> blackList{"blacklist", address_, "--device", "1", "--file"};
    const struct {
        std::vector<std::string> words;
        int status;
        std::string inMessage;
        std::uint64_t line;
    } cases[] = {
        {{"--data-file", dir.string()}, 66, "is a directory", 0},
        {{"--file", dir.string()}, 66, "is a directory", 0},
        {{"--data-file", "/nonexistent/file"}, 66, "cannot read", 0},
        {{"--file", "/nonexistent/file"}, 66, "cannot read", 0},
        {{"--data-file", huge}, 66, "the most one call can send", 0},
        {{"--file", badLine}, 64, "line 3: not a number or range: 'x'", 3},
        {{"--file", zero}, 64, "numbers start at 1 (" + zero + ", line 2)", 0},
    };
    const std::size_t before = emulator_.connectionCount();
    for (const auto& c : cases) {
        std::vector<std::string> words{"--json"};
        const auto& head = c.words[0] == "--file" ? blackList : write;
        words.insert(words.end(), head.begin(), head.end() - 1);
        words.insert(words.end(), c.words.begin(), c.words.end());
        const Outcome run = morlune(words);
        if (!refused(run, c.status, joined(words))) continue;
        EXPECT_NE(run.doc["message"].get<std::string>().find(c.inMessage), std::string::npos) << run.out;
        if (c.line != 0) {
            EXPECT_EQ(run.doc["line"], c.line) << run.out;
        }
        words.erase(words.begin());
        EXPECT_EQ(morlune(words).status, c.status) << joined(words);
    }
    EXPECT_EQ(emulator_.connectionCount(), before);
    std::filesystem::remove(huge);
}

// A numbers file of a thousand widest ranges is read into a fixed set, never
// expanded: the client stays small, refuses what the bitmap cannot hold, and
// sends the largest list whole. Under Wine the figure is Wine's and the
// client's together, still far below the mark.
TEST_F(Device, WideNumbersFilesAreReadInBoundedMemory) {
    constexpr long mostKiB = 50 * 1024;
    const auto lines = [](const std::string& file, const char* line) {
        std::ofstream out(file);
        for (int i = 0; i < 1000; ++i) out << line << '\n';
    };
    const std::string beyond = ::testing::TempDir() + "/cli_beyond.txt";
    lines(beyond, "1-131071");
    const Outcome beyondRun = morlune({"--json", "blacklist", address_, "--device", "7", "--file", beyond});
    if (refused(beyondRun, 64, "1000 lines of 1-131071")) {
        EXPECT_NE(beyondRun.doc["message"].get<std::string>().find("1071 numbers above it (largest 131071)"),
                  std::string::npos)
            << beyondRun.out;
    }
    EXPECT_LT(beyondRun.peakKiB, mostKiB);

    const std::string whole = ::testing::TempDir() + "/cli_whole.txt";
    lines(whole, "1-130000");
    const Outcome sent = morlune({"--json", "blacklist", address_, "--device", "7", "--file", whole});
    EXPECT_EQ(sent.status, 0) << sent.out;
    EXPECT_EQ(sent.doc["numbers"], 130000) << sent.out;
    EXPECT_EQ(sent.doc["repeats_dropped"], 999u * 130000u) << sent.out;
    EXPECT_EQ(sent.doc["block_length"], 16257) << sent.out;
    EXPECT_LT(sent.peakKiB, mostKiB);
    const auto lists = emulator_.blackLists();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_TRUE(lists[0].list.sound);
    EXPECT_EQ(lists[0].list.numbers.size(), 130000u);
    EXPECT_EQ(lists[0].list.numbers.back(), 130000u);
}

// What the client cannot do for want of memory (a reply buffer of 2 GB under
// a limit of 256 MB) ends with its message and status 70, and nothing sent.
// Wine and the sanitizers reserve more address space than the limit allows.
TEST_F(Device, RunningOutOfMemoryIsReportedNotCrashed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit under the limit";
#endif
    if (otherClient()) GTEST_SKIP() << "Wine does not start under the limit";
    const std::size_t before = emulator_.connectionCount();
    const Outcome run = morlune({"--json", "read", address_, "--cmd", "01 10 00 00", "--reply-len", "2147483646"},
                                "ulimit -v 262144; exec ");
    EXPECT_EQ(run.status, 70) << run.out;
    ASSERT_TRUE(run.doc.is_object()) << run.out;
    EXPECT_EQ(run.doc["error"], "internal");
    EXPECT_EQ(run.doc["message"], "not enough memory for this call");
    EXPECT_EQ(emulator_.connectionCount(), before);
}

TEST(Usage, MistakesAreStatus64AndHelpShowsTheMapping) {
    const std::string address = morlune::test::freeLoopbackAddress();  // never reached
    EXPECT_EQ(morlune({"read", address, "--cmd", "01 2x", "--reply-len", "4"}).status, 64);
    EXPECT_EQ(morlune({"read", address, "--cmd", "1 10 0 0", "--reply-len", "4"}).status, 64);  // lone digits
    EXPECT_EQ(morlune({"read", address, "--cmd", "01 20"}).status, 64);
    EXPECT_EQ(morlune({"raw", address, "9", "--op", "poke", "--send", "00"}).status, 64);
    EXPECT_EQ(morlune({}).status, 64);
    EXPECT_EQ(morlune({"write", address, "--cmd", "01 20", "--data-file", "/nonexistent/file"}).status, 66);

    // With --json every error is one object on standard output as well.
    const struct {
        std::vector<std::string> words;
        int status;
        json command;
    } errors[] = {
        {{"--json", "read", address, "--cmd", "01 2x", "--reply-len", "4"}, 64, "read"},
        {{"--json", "read", address, "--cmd", "01 20"}, 64, "read"},
        {{"--json", "bogus"}, 64, nullptr},
        {{"--json", "write", address, "--cmd", "01 20", "--data-file", "/nonexistent/file"}, 66, "write"},
        {{"--json", "blacklist", address, "--device", "1", "5", "130001"}, 64, "blacklist"},
    };
    for (const auto& e : errors) {
        const Outcome run = morlune(e.words);
        ASSERT_TRUE(run.doc.is_object()) << e.words[1] << ": " << run.out;
        EXPECT_EQ(run.status, e.status) << run.out;
        EXPECT_EQ(run.doc["exit"], e.status) << run.out;
        EXPECT_EQ(run.doc["command"], e.command) << run.out;
        EXPECT_TRUE(run.doc["result"].is_null()) << run.out;
        EXPECT_FALSE(run.doc["message"].get<std::string>().empty()) << run.out;
    }

    const Outcome version = morlune({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.out.find("morlune 1.0.1.6"), std::string::npos) << version.out;
    EXPECT_NE(version.out.find("library 1.0.1.6"), std::string::npos) << version.out;
    const Outcome help = morlune({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
    EXPECT_NE(help.out.find("morlune demo"), std::string::npos);
}

// The demo on an address of its own: it needs port 8000 there, so a
// collision after the probe is retried on another address.
TEST(Demo, EveryJobGoesAsExpected) {
    Outcome run;
    morlune::test::listenOnFreeLoopback([&](const std::string& address) {
        run = morlune({"--json", "demo", "--address", address});
        if (run.status == 1 && run.out.empty())  // it could not listen there
            throw std::system_error(std::make_error_code(std::errc::address_in_use));
    });
    EXPECT_EQ(run.status, 0) << run.out;
    ASSERT_TRUE(run.doc.is_object()) << run.out;
    EXPECT_EQ(run.doc["ok"], true);
    ASSERT_EQ(run.doc["jobs"].size(), 5u);
    for (const auto& job : run.doc["jobs"]) EXPECT_EQ(job["ok"], true) << job.dump();
}

}  // namespace
