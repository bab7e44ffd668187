// The device model and the script player as tables, without a socket: the
// bytes a host sends in, the actions out. Every row is fed twice, whole and
// one byte at a time, since a session hands over whatever a read returned.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morlune_kit/lists.h"
#include "morlune_kit/wire.h"
#include "morlune_sim/device.h"
#include "morlune_sim/script.h"

namespace morlune::sim {

// For a failure's message: the fields that are set.
void PrintTo(const Facts& f, std::ostream* out) {
    *out << "{kind " << int(f.kind);
    // Only the optional fields that are set and the enums away from their defaults are printed.
    // Numbers are cast to int so a one-byte value prints as a number, not as a character.
    if (f.device) *out << ", device " << int(*f.device);
    if (f.code) *out << ", code " << kit::hex(&*f.code, 1);
    if (f.op != Op::none) *out << ", op " << int(f.op);
    if (f.replyLength) *out << ", replyLength " << *f.replyLength;
    if (f.dataLength) *out << ", dataLength " << *f.dataLength;
    if (f.anyLength) *out << ", any length";
    if (f.sound) *out << ", sound " << *f.sound;
    // A list is printed with its count and whether it was one entry or a bitmap.
    if (f.numbers) *out << ", numbers " << *f.numbers << (f.singleEntry ? " single" : " bitmap");
    // A piece count of zero means the frame was not split, so nothing is printed.
    if (f.pieces) *out << ", piece " << f.piece << " of " << f.pieces;
    if (f.surplus) *out << ", surplus " << f.surplus;
    if (f.of != EventKind::note) *out << ", of " << int(f.of);
    if (f.expected) *out << ", expected " << *f.expected;
    if (f.fault != FaultKind::none) *out << ", fault " << int(f.fault);
    if (f.wait != WaitKind::none) *out << ", wait " << int(f.wait);
    *out << "}";
}

namespace {

using kit::hex;
using kit::parseHex;
using Lines = std::vector<std::string>;

// One line per action; what was heard is shown without its meaning.
std::string line(const Action& action) {
    // Each action kind has its own prefix. Heard bytes show only their hex, so the tables need no
    // meaning text.
    if (const auto* a = std::get_if<Heard>(&action)) return "<- " + hex(a->bytes);
    if (const auto* a = std::get_if<Note>(&action)) return "-- " + a->meaning;
    if (const auto* a = std::get_if<Pause>(&action)) return "pause " + std::to_string(a->duration.count());
    if (const auto* a = std::get_if<Send>(&action)) return "-> " + hex(a->bytes);
    if (std::holds_alternative<Close>(action)) return "close";
    if (std::holds_alternative<Reset>(action)) return "reset";
    if (const auto* a = std::get_if<ListArrived>(&action)) {
        std::string text = a->record.list.sound ? "list" : "list, bad";
        for (const std::uint32_t n : a->record.list.numbers) text.append(" ").append(std::to_string(n));
        return text;
    }
    // The empty text makes append drop this action from the expected lines.
    if (std::holds_alternative<CommandArrived>(action)) return {};  // counted, not shown
    if (const auto* a = std::get_if<Settled>(&action)) return std::string("= ") + outcomeName(a->outcome);
    // Every other kind is taken to be WriteArrived. std::get throws std::bad_variant_access for
    // any other kind not handled above.
    const auto& w = std::get<WriteArrived>(action).record;
    return "write " + hex(w.data) + (w.sound ? "" : ", bad");
}

// Actions whose line is empty are left out, so the expected tables never list them.
void append(Lines& lines, const Actions& actions) {
    for (const Action& action : actions)
        if (std::string text = line(action); !text.empty()) lines.push_back(std::move(text));
}

// Feeds the host's bytes whole or byte by byte, never more than the peer
// wants, then tells it the host closed when asked to.
Lines play(Peer& peer, const std::string& input, bool byteByByte, bool hostCloses) {
    Lines lines;
    // start() comes first because a peer may act before the host sends anything, as a script that
    // sends first does.
    append(lines, peer.start());
    const kit::Bytes bytes = parseHex(input);
    if (byteByByte) {
        for (const std::uint8_t b : bytes) {
            // Once the peer wants no more, after a close or reset, the rest of the input is not
            // fed. In whole mode the peer gets every byte in one take, and the model itself must
            // leave the later bytes untaken.
            if (peer.wanted() == 0) break;
            append(lines, peer.take(&b, 1));
        }
    } else if (!bytes.empty()) {
        append(lines, peer.take(bytes.data(), bytes.size()));
    }
    if (hostCloses) append(lines, peer.hostClosed());
    return lines;
}

// The checksums in the tables are the low byte of the sum: for 01 10 00 00, 0x01 + 0x10 = 0x11,
// and for the reply AA BB CC DD the sum is 0x30E, so 0E goes out and 0F is the wrong one.
Scenario deviceScenario() {
    Scenario s;
    Reaction& read = s.on(1, 0x10);
    read.replyLength = 4;
    read.reply = parseHex("AA BB CC DD");
    Reaction& pieces = s.on(1, 0x11);
    // The reaction for 0x10 is copied whole, then changed. Pieces {2, 1} send two bytes, then one,
    // then the rest with its checksum, which makes three pieces.
    pieces = read;
    pieces.pieces = {2, 1};
    Reaction& late = s.on(1, 0x12);
    late = read;
    late.delay = Millis{200};
    late.fault = Fault::badChecksum;
    s.on(1, 0x13) = read;
    s.on(1, 0x13).fault = Fault::silence;
    s.on(1, 0x14) = read;
    s.on(1, 0x14).fault = Fault::close;
    s.on(1, 0x15) = read;
    s.on(1, 0x15).fault = Fault::reset;
    // Any device gets a four-byte data block for code 0x20. Device 3's own entry for 0x20
    // overrides it with a checksum fault.
    s.on(Scenario::anyDevice, 0x20).dataLength = 4;
    s.on(1, 0x21).dataLength = 4;
    s.on(1, 0x21).surplus = parseHex("AA");
    s.on(1, 0xB5).dataLength = 2;
    s.on(1, 0x30).commandLength = 2;
    // Device 2 acknowledges a list with 4F 02 instead of the 02 4F the other devices send.
    s.on(2, kit::codeBlackList).ack = parseHex("4F 02");
    s.on(3, kit::codeBlackList).fault = Fault::badChecksum;
    s.on(3, 0x20).dataLength = 4;
    s.on(3, 0x20).fault = Fault::badChecksum;
    return s;
}

// wantedAfter is the byte count the model asks for next. It is 2 after an answered or refused
// exchange, 3 after bare zeros with no reply before them, and 0 once the connection is closed or
// reset, or the host has closed.
TEST(DeviceModel, AnswersEachKindOfCommand) {
    const std::string list39 = hex(kit::listBlock({3, 9}));
    const struct {
        const char* name;
        std::string input;
        bool hostCloses;
        Lines actions;
        std::size_t wantedAfter;
    } cases[] = {
        {"read, then the host's acknowledgement", "01 10 00 00 11 02 4F", false,
         {"<- 01 10 00 00 11", "-> AA BB CC DD 0E", "= answered", "<- 02 4F"}, 2},
        {"read in pieces", "01 11 00 00 12", false,
         {"<- 01 11 00 00 12", "-> AA BB", "pause 30", "-> CC", "pause 30", "-> DD 0E", "= answered"}, 2},
        {"late reply with a wrong checksum", "01 12 00 00 13", false,
         {"<- 01 12 00 00 13", "pause 200", "-> AA BB CC DD 0F", "= answered"}, 2},
        {"silence, and the next command is heard", "01 13 00 00 14 01 10 00 00 11", false,
         {"<- 01 13 00 00 14", "-- stays silent instead of: reply", "= silent", "<- 01 10 00 00 11",
          "-> AA BB CC DD 0E", "= answered"},
         2},
        {"close: later bytes are not taken", "01 14 00 00 15 01 10 00 00 11", false,
         {"<- 01 14 00 00 15", "-- closes the connection instead of: reply", "= closed", "close"}, 0},
        {"reset", "01 15 00 00 16", false,
         {"<- 01 15 00 00 16", "-- resets the connection instead of: reply", "= closed", "reset"}, 0},
        {"a command with a bad checksum is not answered", "01 10 00 00 12 01 10 00 00 11", false,
         {"<- 01 10 00 00 12", "= refused", "<- 01 10 00 00 11", "-> AA BB CC DD 0E", "= answered"}, 2},
        {"two zero bytes after a reply", "01 10 00 00 11 00 00", false,
         {"<- 01 10 00 00 11", "-> AA BB CC DD 0E", "= answered", "<- 00 00"}, 2},
        {"two zero bytes with no reply before start a command", "00 00", false, {}, 3},
        {"write, any device", "07 20 00 00 27 DE AD BE EF 38", false,
         {"<- 07 20 00 00 27", "<- DE AD BE EF 38", "write DE AD BE EF 38", "-> 02 4F", "= answered"}, 2},
        {"write with a bad data checksum", "07 20 00 00 27 DE AD BE EF 39", false,
         {"<- 07 20 00 00 27", "<- DE AD BE EF 39", "write DE AD BE EF 39, bad",
          "-- no acknowledgement for a data block with a bad checksum", "= refused"},
         2},
        {"write refused by the scenario's bad checksum", "03 20 00 00 23 DE AD BE EF 38", false,
         {"<- 03 20 00 00 23", "<- DE AD BE EF 38", "write DE AD BE EF 38",
          "-- no acknowledgement: the scenario's fault refuses the data block as if its checksum were bad",
          "= refused"},
         2},
        {"write with surplus after the acknowledgement", "01 21 00 00 22 DE AD BE EF 38", false,
         {"<- 01 21 00 00 22", "<- DE AD BE EF 38", "write DE AD BE EF 38", "-> 02 4F AA", "= answered"}, 2},
        {"quiet write: no acknowledgement", "01 B5 00 00 B6 01 02 03", false,
         {"<- 01 B5 00 00 B6", "<- 01 02 03", "write 01 02 03", "= taken"}, 2},
        {"unknown command: taken, no answer", "09 77 00 00 80", false, {"<- 09 77 00 00 80", "write ", "= taken"},
         2},
        {"a two-byte command", "01 30 31", false, {"<- 01 30 31", "write ", "= taken"}, 2},
        {"black list", "01 A5 00 00 A6 " + list39, false,
         {"<- 01 A5 00 00 A6", "<- " + list39, "list 3 9", "-> 02 4F", "= answered"}, 2},
        {"black list with its own acknowledgement", "02 A5 00 00 A7 " + list39, false,
         {"<- 02 A5 00 00 A7", "<- " + list39, "list 3 9", "-> 4F 02", "= answered"}, 2},
        {"black list with a bad checksum", "01 A5 00 00 A6 00 00 01 00 00 00 0C 0C", false,
         {"<- 01 A5 00 00 A6", "<- 00 00 01 00 00 00 0C 0C", "list, bad 3 4",
          "-- no acknowledgement for a list block with a bad checksum", "= refused"},
         2},
        {"black list refused by the scenario's bad checksum", "03 A5 00 00 A8 " + list39, false,
         {"<- 03 A5 00 00 A8", "<- " + list39, "list 3 9",
          "-- no acknowledgement: the scenario's fault refuses the list block as if its checksum were bad",
          "= refused"},
         2},
        {"presence query, both stages", "05 A0 00 00 A5 00 B4 4D 05 06", false,
         {"<- 05 A0 00 00 A5", "-> 4D 05 10 20 30 05 00 00", "= answered", "<- 00 B4 4D 05 06",
          "-> 00 05 01 06 00 00", "= answered"},
         2},
        {"host closes inside a frame", "01", true, {"<- 01"}, 0},
        {"host closes inside a command", "01 10 00", true, {"<- 01 10 00"}, 0},
        {"host closes inside a list block", "01 A5 00 00 A6 00 00 02", true,
         {"<- 01 A5 00 00 A6", "<- 00 00 02"}, 0},
        {"host closes inside a data block", "07 20 00 00 27 DE AD", true,
         {"<- 07 20 00 00 27", "<- DE AD", "write DE AD, bad"}, 0},
        {"host closes between frames", "01 10 00 00 11", true,
         {"<- 01 10 00 00 11", "-> AA BB CC DD 0E", "= answered"}, 0},
    };
    // Each row gets a fresh model per pass, so nothing from the whole pass carries into the
    // byte-by-byte pass. The lambda looks reactions up in the scenario each time it is called.
    const Scenario scenario = deviceScenario();
    for (const auto& c : cases) {
        for (const bool byteByByte : {false, true}) {
            DeviceModel model([&](std::uint8_t d, std::uint8_t code) { return scenario.entry(d, code); });
            EXPECT_EQ(play(model, c.input, byteByByte, c.hostCloses), c.actions)
                << c.name << (byteByByte ? ", byte by byte" : "");
            EXPECT_EQ(model.wanted(), c.wantedAfter) << c.name << (byteByByte ? ", byte by byte" : "");
        }
    }
}

// What each frame, note and pause is, beside its text: the kind, the device
// and code, the lengths and checksums, the pieces, the fault, the wait.
using K = EventKind;

// Pause has no facts of its own, so it becomes a wait fact with its reason. Settlements, arrivals,
// Close and Reset add nothing, so the facts tables leave them out.
std::vector<Facts> factsOf(const Actions& actions) {
    std::vector<Facts> all;
    for (const Action& a : actions) {
        if (const auto* h = std::get_if<Heard>(&a)) all.push_back(h->facts);
        if (const auto* n = std::get_if<Note>(&a)) all.push_back(n->facts);
        if (const auto* p = std::get_if<Send>(&a)) all.push_back(p->facts);
        if (const auto* p = std::get_if<Pause>(&a)) all.push_back(Facts{.kind = K::wait, .wait = p->why});
    }
    return all;
}

std::vector<Facts> playFacts(Peer& peer, const std::string& input, bool byteByByte, bool hostCloses) {
    std::vector<Facts> all = factsOf(peer.start());
    const auto add = [&](const Actions& actions) {
        const std::vector<Facts> more = factsOf(actions);
        all.insert(all.end(), more.begin(), more.end());
    };
    const kit::Bytes bytes = parseHex(input);
    // In whole mode the step is the full size, so there is one take. The loop stops as soon as the
    // peer wants nothing more, and it never calls take on empty input.
    for (std::size_t at = 0; at < bytes.size() && peer.wanted() > 0; at += byteByByte ? 1 : bytes.size())
        add(peer.take(bytes.data() + at, byteByByte ? 1 : bytes.size()));
    if (hostCloses) add(peer.hostClosed());
    return all;
}

// Builds a command frame's facts with a sound checksum; of leaves sound unset, and read adds the
// reply length.
Facts command(std::uint8_t device, std::uint8_t code, Op op) {
    return Facts{.kind = K::command, .device = device, .code = code, .op = op, .sound = true};
}
Facts of(K kind, std::uint8_t device, std::uint8_t code) {
    return Facts{.kind = kind, .device = device, .code = code};
}
Facts read(std::uint8_t device, std::uint8_t code, std::size_t replyLength) {
    Facts f = command(device, code, Op::read);
    f.replyLength = replyLength;
    return f;
}
// piece and pieces left at 0 mean a reply sent whole.
Facts reply(std::uint8_t device, std::uint8_t code, bool sound = true, std::size_t piece = 0, std::size_t pieces = 0) {
    return Facts{.kind = K::reply, .device = device, .code = code, .sound = sound, .piece = piece, .pieces = pieces};
}
Facts wait(WaitKind why) { return Facts{.kind = K::wait, .wait = why}; }

TEST(DeviceModel, TellsWhatEachFrameIs) {
    const std::string list39 = hex(kit::listBlock({3, 9}));
    Facts write = command(7, 0x20, Op::write);
    write.dataLength = 4;
    Facts block = of(K::dataBlock, 7, 0x20);
    block.dataLength = 4;
    block.sound = true;
    Facts badBlock = block;
    badBlock.sound = false;
    // One surplus byte: the AA sent after 02 4F for code 0x21.
    Facts ackSurplus = of(K::acknowledgement, 1, 0x21);
    ackSurplus.surplus = 1;
    // numbers is 2 for the list of 3 and 9.
    Facts list = Facts{.kind = K::listBlock, .device = 1, .code = 0xA5, .sound = true, .numbers = 2};
    Facts badList = list;
    badList.sound = false;
    Facts badCommand = of(K::command, 1, 0x10);
    badCommand.sound = false;
    const auto fault = [](std::uint8_t code, FaultKind kind) {
        Facts f = of(K::fault, 1, code);
        f.fault = kind;
        return f;
    };
    // Device and code are optional because a single byte such as "01" gives no code yet, so the
    // case for it passes neither.
    const auto cut = [](K what, std::optional<std::uint8_t> device, std::optional<std::uint8_t> code) {
        return Facts{.kind = K::cutShort, .device = device, .code = code, .of = what};
    };
    const struct {
        const char* name;
        std::string input;
        bool hostCloses;
        std::vector<Facts> facts;
    } cases[] = {
        {"read, acknowledged", "01 10 00 00 11 02 4F", false,
         {read(1, 0x10, 4), reply(1, 0x10), Facts{.kind = K::acknowledgement}}},
        {"read, then IPget's zeros", "01 10 00 00 11 00 00", false,
         {read(1, 0x10, 4), reply(1, 0x10), Facts{.kind = K::zeros}}},
        {"reply in pieces", "01 11 00 00 12", false,
         {read(1, 0x11, 4), reply(1, 0x11, true, 1, 3), wait(WaitKind::gap), reply(1, 0x11, true, 2, 3),
          wait(WaitKind::gap), reply(1, 0x11, true, 3, 3)}},
        {"late reply with a wrong checksum", "01 12 00 00 13", false,
         {read(1, 0x12, 4), wait(WaitKind::delay), reply(1, 0x12, false)}},
        {"silence", "01 13 00 00 14", false, {read(1, 0x13, 4), fault(0x13, FaultKind::silence)}},
        {"close", "01 14 00 00 15", false, {read(1, 0x14, 4), fault(0x14, FaultKind::close)}},
        {"reset", "01 15 00 00 16", false, {read(1, 0x15, 4), fault(0x15, FaultKind::reset)}},
        {"a command with a bad checksum", "01 10 00 00 12", false, {badCommand}},
        {"write, acknowledged", "07 20 00 00 27 DE AD BE EF 38", false,
         {write, block, of(K::acknowledgement, 7, 0x20)}},
        {"write with a bad data checksum", "07 20 00 00 27 DE AD BE EF 39", false,
         {write, badBlock, of(K::refused, 7, 0x20)}},
        {"acknowledgement with surplus", "01 21 00 00 22 DE AD BE EF 38", false,
         {[] {
              Facts f = command(1, 0x21, Op::write);
              f.dataLength = 4;
              return f;
          }(),
          [] {
              Facts f = of(K::dataBlock, 1, 0x21);
              f.dataLength = 4;
              f.sound = true;
              return f;
          }(),
          ackSurplus}},
        {"a command with no answer", "09 77 00 00 80", false, {command(9, 0x77, Op::noAnswer)}},
        {"black list", "01 A5 00 00 A6 " + list39, false,
         {command(1, 0xA5, Op::blackList), list, of(K::acknowledgement, 1, 0xA5)}},
        {"black list with a bad checksum", "01 A5 00 00 A6 00 00 01 00 00 00 0C 0C", false,
         {command(1, 0xA5, Op::blackList), badList, of(K::refused, 1, 0xA5)}},
        {"presence query: stage 2 is for the device asked", "05 A0 00 00 A5 00 B4 4D 05 06", false,
         {command(5, 0xA0, Op::presence), Facts{.kind = K::reply, .device = 5, .code = 0xA0},
          command(5, 0xB4, Op::presenceSecond), Facts{.kind = K::reply, .device = 5, .code = 0xB4}}},
        {"host closes inside a frame", "01", true, {cut(K::note, {}, {})}},
        {"host closes inside a command", "01 10 00", true, {cut(K::command, 1, 0x10)}},
        {"host closes inside a list block", "01 A5 00 00 A6 00 00 02", true,
         {command(1, 0xA5, Op::blackList), cut(K::listBlock, 1, 0xA5)}},
        {"host closes inside a data block", "07 20 00 00 27 DE AD", true, {write, cut(K::dataBlock, 7, 0x20)}},
    };
    const Scenario scenario = deviceScenario();
    for (const auto& c : cases) {
        for (const bool byteByByte : {false, true}) {
            DeviceModel model([&](std::uint8_t d, std::uint8_t code) { return scenario.entry(d, code); });
            EXPECT_EQ(playFacts(model, c.input, byteByByte, c.hostCloses), c.facts)
                << c.name << (byteByByte ? ", byte by byte" : "");
        }
    }

    // A data block of any length: the command says so; the block, taken at
    // the host's quiet, says how long it was.
    Scenario any;
    // The catch-all reaction lets any code on any device write a data block of any length.
    any.on(Scenario::anyDevice, Scenario::anyCode).anyDataLength = true;
    DeviceModel model([&](std::uint8_t d, std::uint8_t code) { return any.entry(d, code); });
    // 8B is the low byte of 0xDE + 0xAD = 0x18B, so the two-byte block is sound. quiet() stands
    // for the host going quiet and ends the block.
    std::vector<Facts> facts = playFacts(model, "01 22 00 00 23 DE AD 8B", false, false);
    const std::vector<Facts> more = factsOf(model.quiet());
    facts.insert(facts.end(), more.begin(), more.end());
    Facts anyWrite = command(1, 0x22, Op::write);
    anyWrite.anyLength = true;
    Facts anyBlock = of(K::dataBlock, 1, 0x22);
    anyBlock.dataLength = 2;
    anyBlock.sound = true;
    EXPECT_EQ(facts, (std::vector<Facts>{anyWrite, anyBlock, of(K::acknowledgement, 1, 0x22)}));
}

// The second stage of the presence query goes to device 0: the device asked
// in the first stage answers it, by its own reaction where it has one.
TEST(DeviceModel, LooksUpReactionsAsCommandsArrive) {
    Scenario scenario;
    // The reply is set on device 5's entry for the second stage. The table below shows it is used
    // even though that frame begins with 00.
    scenario.on(5, kit::codePresenceSecond).reply = parseHex("00 05 09 09 00 00");
    scenario.on(Scenario::anyDevice, 0x40).replyLength = 1;
    scenario.on(3, 0x40).replyLength = 2;
    std::vector<std::pair<int, int>> asked;
    // Every lookup is recorded, so the test can check which device and code the model asked about,
    // and when.
    DeviceModel model([&](std::uint8_t d, std::uint8_t code) {
        asked.emplace_back(d, code);
        return scenario.entry(d, code);
    });
    const Lines lines = play(model, "05 A0 00 00 A5 00 B4 4D 05 06", false, false);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[4], "-> 00 05 09 09 00 00");
    // One lookup per command, and the second stage is looked up under device 5, the device asked
    // in the first stage.
    EXPECT_EQ(asked, (std::vector<std::pair<int, int>>{{5, 0xA0}, {5, 0xB4}}));

    // A reaction changed between two commands holds from the next command on.
    Lines reads = play(model, "03 40 00 00 43", false, false);
    ASSERT_EQ(reads.size(), 3u);
    // substr(3) strips the "-> " prefix. A reply length of 2 sends 3 bytes.
    EXPECT_EQ(parseHex(reads[1].substr(3)).size(), 3u);  // two reply bytes and the checksum
    // The model keeps no copy of the reaction: it looks it up again for the next command, so the
    // new length holds there.
    scenario.on(3, 0x40).replyLength = 5;
    reads = play(model, "03 40 00 00 43 04 40 00 00 44", false, false);
    ASSERT_EQ(reads.size(), 6u);
    EXPECT_EQ(parseHex(reads[1].substr(3)).size(), 6u);
    // Device 4 has no entry for 0x40, so the any-device reaction of one byte applies, plus its
    // checksum.
    EXPECT_EQ(parseHex(reads[4].substr(3)).size(), 2u);  // device 4: the reaction for any device
}

TEST(DeviceModel, ExplainsFramesOrStaysQuiet) {
    Scenario scenario = deviceScenario();
    const auto lookup = [&](std::uint8_t d, std::uint8_t code) { return scenario.entry(d, code); };
    // A read in pieces, a command with a bad checksum (12 where 11 is due), and a read that meets
    // silence, all in one take.
    const kit::Bytes input = parseHex("01 11 00 00 12 01 10 00 00 12 01 13 00 00 14");

    DeviceModel explained(lookup);
    const Actions all = explained.take(input.data(), input.size());
    std::vector<std::string> meanings;
    for (const Action& a : all) {
        if (const auto* h = std::get_if<Heard>(&a)) meanings.push_back(h->meaning);
        if (const auto* n = std::get_if<Note>(&a)) meanings.push_back(n->meaning);
        if (const auto* p = std::get_if<Send>(&a)) meanings.push_back(p->meaning);
    }
    EXPECT_EQ(meanings, (std::vector<std::string>{
                            "read command, device 1, code 11, reply of 4 bytes", "reply (piece 1 of 3)",
                            "reply (piece 2 of 3)", "reply (piece 3 of 3)",
                            "command with a bad checksum (want 11), ignored",
                            "read command, device 1, code 13, reply of 4 bytes", "stays silent instead of: reply"}));

    // Without a log, the same answers go out and nothing is described.
    DeviceModel quiet(lookup, false);
    Lines lines;
    for (const Action& a : quiet.take(input.data(), input.size())) {
        EXPECT_FALSE(std::holds_alternative<Heard>(a) || std::holds_alternative<Note>(a));
        if (const auto* p = std::get_if<Send>(&a)) {
            EXPECT_TRUE(p->meaning.empty());
        }
        if (std::string text = line(a); !text.empty()) lines.push_back(std::move(text));
    }
    EXPECT_EQ(lines, (Lines{"-> AA BB", "pause 30", "-> CC", "pause 30", "-> DD 0E", "= answered", "= refused",
                            "= silent"}));
}

// The more specific of two reactions wins, and the command code counts for
// more than the device number.
TEST(Scenario, FindsTheMostSpecificReaction) {
    // Four layers of the same fields. The cases show that an exact entry beats a code-only entry,
    // which beats a device-only entry, which beats the catch-all.
    Scenario s;
    s.on(Scenario::anyDevice, Scenario::anyCode).replyLength = 1;
    s.on(3, Scenario::anyCode).replyLength = 2;
    s.on(Scenario::anyDevice, 0x10).replyLength = 3;
    s.on(3, 0x10).replyLength = 4;
    const struct {
        std::uint8_t device, code;
        std::size_t replyLength;
    } cases[] = {{3, 0x10, 4}, {4, 0x10, 3}, {3, 0x11, 2}, {4, 0x11, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(s.find(c.device, c.code).value().replyLength, c.replyLength)
            << int(c.device) << "/" << int(c.code);
    // An empty scenario finds nothing, so find gives an empty optional.
    EXPECT_FALSE(Scenario().find(1, 0x10).has_value());
}

// A write whose data block may be of any length: whole when the host goes
// quiet after it, soon after a short chunk that ends on its checksum, later
// after anything else, since a long block comes in chunks with pauses. A data
// block is never taken for a command.
TEST(DeviceModel, TakesDataBlocksOfAnyLength) {
    Scenario scenario;
    scenario.on(Scenario::anyDevice, Scenario::anyCode).anyDataLength = true;
    scenario.on(Scenario::anyDevice, 0x10).replyLength = 2;
    const auto lookup = [&](std::uint8_t d, std::uint8_t code) { return scenario.entry(d, code); };
    // 999 bytes of 01 plus their checksum make 1000 bytes.
    const std::string chunk = hex(kit::withSum(kit::Bytes(999, 0x01)));  // 1000 bytes: a whole chunk
    const struct {
        const char* name;
        std::string input;      // before the host goes quiet
        long long quietAfterMs; // what the model then waits for
        std::string then;       // after the quiet
        Lines actions;
    } cases[] = {
        {"any code, four data bytes, then a read", "01 22 00 00 23 DE AD BE EF 38", 50, "01 10 00 00 11",
         {"<- 01 22 00 00 23", "<- DE AD BE EF 38", "write DE AD BE EF 38", "-> 02 4F", "= answered",
          "<- 01 10 00 00 11", "-> 2F 36 65", "= answered"}},
        {"a quiet code: no acknowledgement", "01 B6 00 00 B7 DE AD BE EF 38", 50, "",
         {"<- 01 B6 00 00 B7", "<- DE AD BE EF 38", "write DE AD BE EF 38", "= taken"}},
        {"a whole chunk may be followed by more", "01 20 00 00 21 " + chunk, 1500, "",
         {"<- 01 20 00 00 21", "<- " + chunk, "write " + chunk, "-> 02 4F", "= answered"}},
        {"a bad checksum", "01 20 00 00 21 DE AD BE EF 39", 1500, "",
         {"<- 01 20 00 00 21", "<- DE AD BE EF 39", "write DE AD BE EF 39, bad",
          "-- no acknowledgement for a data block with a bad checksum", "= refused"}},
        {"a command without data", "01 20 00 00 21", 1500, "01 10 00 00 11",
         {"<- 01 20 00 00 21", "write ", "= taken", "<- 01 10 00 00 11", "-> 2F 36 65", "= answered"}},
    };
    for (const auto& c : cases) {
        for (const bool byteByByte : {false, true}) {
            const std::string name = std::string(c.name) + (byteByByte ? ", byte by byte" : "");
            DeviceModel model(lookup);
            Lines lines = play(model, c.input, byteByByte, false);
            // quietAfter is how long the model wants the host to stay quiet before it decides: 50
            // ms after a short chunk that ends on a good checksum, 1500 ms after a whole 1000-byte
            // chunk, a bad checksum or no data at all.
            EXPECT_EQ(model.quietAfter().count(), c.quietAfterMs) << name;
            append(lines, model.quiet());
            // Once quiet() has decided, the model waits for nothing more, so the count drops to 0.
            EXPECT_EQ(model.quietAfter().count(), 0) << name;
            const Lines after = play(model, c.then, byteByByte, false);
            lines.insert(lines.end(), after.begin(), after.end());
            EXPECT_EQ(lines, c.actions) << name;
        }
    }

    // The host closes after a quiet code's block: the block is kept, sound.
    DeviceModel model(lookup);
    const Lines lines = play(model, "01 B5 00 00 B6 " + chunk, false, true);
    EXPECT_EQ(lines, (Lines{"<- 01 B5 00 00 B6", "<- " + chunk, "write " + chunk, "= taken"}));
}

// wantedAfter is 4096 while a script listens or stays silent, and 0 after a close, a reset or the
// host's close.
TEST(ScriptPlayer, PlaysItsSteps) {
    const struct {
        const char* name;
        Script script;
        std::string input;
        bool hostCloses;
        Lines actions;
        std::size_t wantedAfter;
    } cases[] = {
        {"expect, send in pieces, then silent",
         {step::expect(5), step::sendPieces(parseHex("11 22 33"), {2}, Millis{40}), step::silent()},
         "01 02 03 04 05",
         false,
         {"<- 01 02 03 04 05", "-> 11 22", "pause 40", "-> 33"},
         4096},
        {"sends before the host says anything, then closes",
         {step::send(parseHex("AA")), step::pause(Millis{100}), step::close()},
         "01 02",
         false,
         {"-> AA", "pause 100", "close"},
         0},
        {"reset", {step::expect(1), step::reset()}, "07", false, {"<- 07", "reset"}, 0},
        {"the host stops short", {step::expect(3), step::send(parseHex("AA"))}, "01 02", true, {"<- 01 02"}, 0},
        {"an expect of nothing", {step::expect(0), step::send(parseHex("AA"))}, "", false, {"<- ", "-> AA"}, 4096},
        {"what comes after the last step is taken and shown at the close",
         {step::send(parseHex("AA"))},
         "01 02 03",
         true,
         {"-> AA", "<- 01 02 03"},
         0},
        {"an empty script only listens", {}, "", false, {}, 4096},
        {"bytes beyond an expect wait for the next one",
         {step::expect(2), step::send(parseHex("AA")), step::expect(2), step::send(parseHex("BB"))},
         "01 02 03 04",
         false,
         {"<- 01 02", "-> AA", "<- 03 04", "-> BB"},
         4096},
    };
    for (const auto& c : cases) {
        for (const bool byteByByte : {false, true}) {
            ScriptPlayer player(c.script);
            EXPECT_EQ(play(player, c.input, byteByByte, c.hostCloses), c.actions)
                << c.name << (byteByByte ? ", byte by byte" : "");
            // Checked after each pass, since a player that has closed wants nothing.
            EXPECT_EQ(player.wanted(), c.wantedAfter) << c.name;
        }
    }
}

TEST(ScriptPlayer, TellsWhatEachStepDid) {
    const Facts scripted{.kind = K::scripted};
    const struct {
        const char* name;
        Script script;
        std::string input;
        std::vector<Facts> facts;
    } cases[] = {
        {"expect, send in pieces, pause, then the host stops short",
         {step::expect(2), step::sendPieces(parseHex("11 22 33"), {2}, Millis{40}), step::pause(Millis{100}),
          step::expect(3)},
         "01 02 03",
         {Facts{.kind = K::expected, .expected = 2}, Facts{.kind = K::scripted, .piece = 1, .pieces = 2},
          wait(WaitKind::gap), Facts{.kind = K::scripted, .piece = 2, .pieces = 2}, wait(WaitKind::pause),
          Facts{.kind = K::cutShort, .of = K::expected, .expected = 3}}},
        {"what a silent script takes", {step::send(parseHex("AA")), step::silent()}, "01 02",
         {scripted, Facts{.kind = K::taken}}},
    };
    for (const auto& c : cases) {
        for (const bool byteByByte : {false, true}) {
            ScriptPlayer player(c.script);
            // Every row ends with the host's close, so bytes still held are reported.
            EXPECT_EQ(playFacts(player, c.input, byteByByte, true), c.facts)
                << c.name << (byteByByte ? ", byte by byte" : "");
        }
    }
}

TEST(ScriptPlayer, CutsTheSilentRunAfter4096Bytes) {
    ScriptPlayer player({step::silent()});
    EXPECT_TRUE(player.start().empty());
    // 5000 bytes against runs of 4096: one full run comes out at once and 904 bytes are held.
    const kit::Bytes flood(5000, 0x55);
    const Actions actions = player.take(flood.data(), flood.size());
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(std::get<Heard>(actions[0]).bytes.size(), 4096u);
    // The model's next request is the room left in the second run: 4096 - 904 = 3192.
    EXPECT_EQ(player.wanted(), 4096u - 904u);
    // The host's close hands out the 904 bytes held back.
    const Actions rest = player.hostClosed();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(std::get<Heard>(rest[0]).bytes.size(), 904u);
}

}  // namespace
}  // namespace morlune::sim
