/*
 * Models a simulated device on the host link as a byte-driven state machine that turns incoming
 * bytes into a list of actions: events it heard, arrivals of commands, lists and writes, pauses,
 * answers and outcomes. The caller feeds bytes with take, calls quiet once the link has been
 * silent for quietAfter, and calls hostClosed when the host closes. Each two-byte frame head picks
 * a Reaction through the lookup, and that reaction decides how long the command is, what block
 * follows and how the answer is sent or spoiled. Stage, need_, frame_ and block_ carry the parse
 * between calls, and expectFrame resets them for the next frame. Descriptions and facts are built
 * only when explain_ is set.
 */
#include "morlune_sim/device.h"

#include <algorithm>

#include "morlune_kit/pacing.h"

namespace morlune::sim {

namespace {

using kit::hex;

std::string hexByte(std::uint8_t value) { return hex(&value, 1); }

std::string device(std::uint8_t number) { return "device " + std::to_string(number); }

// Lists at most the first 16 numbers, then " ... " and the last one; for 20 numbers the text is
// "n0 n1 ... n15 ... n19".
std::string describeNumbers(const std::vector<std::uint32_t>& numbers) {
    constexpr std::size_t shown = 16;
    std::string text;
    for (std::size_t i = 0; i < numbers.size() && i < shown; ++i) {
        if (i != 0) text += ' ';
        text += std::to_string(numbers[i]);
    }
    if (numbers.size() > shown) text += " ... " + std::to_string(numbers.back());
    return text;
}

std::string describeList(const ListBlock& list) {
    std::string text;
    if (list.singleEntry)
        text = "list block, single entry: page " + hexByte(list.page) + ", offset " + hexByte(list.offset) +
               ", number ";
    else
        text = "list block, bitmap of " + std::to_string(list.dataLength) + " data bytes, " +
               std::to_string(list.numbers.size()) + " numbers: ";
    text += describeNumbers(list.numbers);
    if (!list.sound) text += "; bad checksum";
    return text;
}

// The facts of an event about one device's command.
Facts about(EventKind kind, std::uint8_t number, std::uint8_t code) {
    Facts facts;
    facts.kind = kind;
    facts.device = number;
    facts.code = code;
    return facts;
}

Facts commandFacts(std::uint8_t number, std::uint8_t code, Op op) {
    Facts facts = about(EventKind::command, number, code);
    facts.op = op;
    facts.sound = true;
    return facts;
}

// Takes the device and code from the first two command bytes. For a data block, dataLength leaves
// out the trailing checksum byte, so a 5-byte block reports 4.
Facts blockFacts(EventKind kind, const Bytes& command, const Bytes& block, bool sound) {
    Facts facts = about(kind, command[0], command[1]);
    facts.sound = sound;
    if (kind == EventKind::dataBlock && !block.empty()) facts.dataLength = block.size() - 1;
    return facts;
}

// What the model answers by when no reaction is given.
const Reaction& defaultReaction() {
    // A default-constructed Reaction kept for the program's lifetime, so reaction_ can point at it
    // and is never null.
    static const Reaction none;
    return none;
}

// Expects a non-empty block. The expected checksum is sum8 over every byte but the last.
std::string describeData(const Bytes& block) {
    if (kit::soundBlock(block)) return "data block, " + std::to_string(block.size() - 1) + " bytes + checksum";
    return "data block with a bad checksum (want " + hexByte(kit::sum8(block.data(), block.size() - 1)) + ")";
}

}  // namespace

DeviceModel::DeviceModel(Lookup lookup, bool explain)
    : lookup_(std::move(lookup)), explain_(explain), reaction_(&defaultReaction()) {}

std::size_t DeviceModel::wanted() const {
    // Bytes still needed before the current stage can complete; zero once done, so takeInto stops
    // consuming.
    if (stage_ == Stage::done) return 0;
    // A data block of any length: no more than the rest of the chunk under way.
    if (stage_ == Stage::writeAny) return kit::chunkLength - block_.size() % kit::chunkLength;
    // need_ counts the whole buffer for the stage, so a frame head of 2 bytes already held against
    // need_ 5 leaves 3 wanted.
    return need_ - buffer().size();
}

Millis DeviceModel::quietAfter() const {
    // Only an open-ended write waits on silence; every other stage completes by byte count.
    if (stage_ != Stage::writeAny) return Millis{0};
    // A block that ends a short chunk on its checksum is whole unless a read
    // cut a chunk short: a moment's quiet tells. Any other waits longer than
    // the host's longest pause between two chunks, and far shorter than its
    // pause and wait for the acknowledgement after the last.
    if (anyBlockWhole()) return Millis{50};
    return Millis{kit::chunkLength + kit::chunkPauseExtraMs + 200};
}

Actions DeviceModel::quiet() {
    Actions out;
    if (stage_ != Stage::writeAny) return out;
    // quiet only acts in writeAny, and it is the only caller of writeComplete for that stage.
    if (block_.empty()) {
        // A write without data: the host awaits nothing.
        out.push_back(WriteArrived{{frame_[0], frame_[1], frame_, {}, true}});
        out.push_back(Settled{Outcome::taken});
        expectFrame();
    } else {
        writeComplete(out);
    }
    return out;
}

bool DeviceModel::anyBlockWhole() const {
    // Whole means at least one data byte plus checksum, a length that is not an exact multiple of
    // the chunk length, and a sound checksum.
    return block_.size() >= 2 && block_.size() % kit::chunkLength != 0 && kit::soundBlock(block_);
}

Actions DeviceModel::take(const std::uint8_t* bytes, std::size_t count) {
    Actions out;
    takeInto(bytes, count, out);
    return out;
}

void DeviceModel::takeInto(const std::uint8_t* bytes, std::size_t count, Actions& out) {
    // Each pass moves at most wanted() bytes into the stage's buffer, so a single call may
    // complete several frames in a row. Bytes left over once the model is done are dropped.
    while (count > 0 && stage_ != Stage::done) {
        const std::size_t n = std::min(count, wanted());
        buffer().insert(buffer().end(), bytes, bytes + n);
        bytes += n;
        count -= n;
        // The stage's buffer is still short, or the stage is writeAny, which has no byte-count
        // end.
        if (wanted() > 0 || stage_ == Stage::writeAny) continue;
        switch (stage_) {
            case Stage::frame: frameStarted(out); break;
            case Stage::command: commandComplete(out); break;
            case Stage::listPrefix:
                // The list prefix tells the data length; need_ becomes the prefix, that many data
                // bytes and one checksum byte.
                need_ = kit::listPrefixLength + kit::listDataLength(block_.data()) + 1;
                stage_ = Stage::listData;
                break;
            case Stage::listData: listComplete(out); break;
            case Stage::writeData: writeComplete(out); break;
            case Stage::writeAny:
            case Stage::done: break;
        }
    }
}

Actions DeviceModel::hostClosed() {
    Actions out;
    // Reports what was under way when the host closed; after this the model is done and takes no
    // more bytes.
    switch (stage_) {
        case Stage::frame:
            // An empty frame means the host closed cleanly between frames, so nothing is reported.
            if (!frame_.empty()) heard(out, frame_, "frame cut short", cutShort(EventKind::note));
            break;
        case Stage::command: heard(out, frame_, "command cut short", cutShort(EventKind::command)); break;
        case Stage::listPrefix:
        case Stage::listData: heard(out, block_, "list block cut short", cutShort(EventKind::listBlock)); break;
        case Stage::writeData:
            heard(out, block_, "data block cut short", cutShort(EventKind::dataBlock));
            // A fixed-length write cut short still arrives, marked unsound, but settles with no
            // outcome.
            out.push_back(WriteArrived{{frame_[0], frame_[1], frame_, block_, false}});
            break;
        case Stage::writeAny: {
            // The quiet codes close right after the block: it may be whole.
            const bool sound = block_.empty() || kit::soundBlock(block_);
            if (!block_.empty())
                heard(out, block_, describeData(block_), blockFacts(EventKind::dataBlock, frame_, block_, sound));
            out.push_back(WriteArrived{{frame_[0], frame_[1], frame_, block_, sound}});
            out.push_back(Settled{sound ? Outcome::taken : Outcome::refused});
            break;
        }
        case Stage::done: break;
    }
    // The model is done whatever the stage was, so later bytes are ignored.
    stage_ = Stage::done;
    return out;
}

void DeviceModel::expectFrame() {
    stage_ = Stage::frame;
    // need_ counts the two-byte frame head: device number and code.
    need_ = 2;
    frame_.clear();
    block_.clear();
}

// What the host cut short by closing; the device and code where the frame
// under way has them.
Facts DeviceModel::cutShort(EventKind of) const {
    Facts facts;
    facts.kind = EventKind::cutShort;
    facts.of = of;
    // A note kind comes from a frame head that may hold fewer than two bytes, so device and code
    // are left unset.
    if (of != EventKind::note) {
        facts.device = frame_[0];
        facts.code = frame_[1];
    }
    return facts;
}

void DeviceModel::frameStarted(Actions& out) {
    // An acknowledgement from the host also ends any pending after-reply state.
    if (kit::isAcknowledgement(frame_.data())) {
        heard(out, frame_, afterReply_ ? "acknowledgement of the reply" : "acknowledgement",
              Facts{.kind = EventKind::acknowledgement});
        afterReply_ = false;
        expectFrame();
        return;
    }
    // Two zero bytes only count as their own event right after a reply; elsewhere they are looked
    // up as device 0, code 0.
    if (afterReply_ && frame_[0] == 0 && frame_[1] == 0) {
        heard(out, frame_, "two zero bytes after the reply", Facts{.kind = EventKind::zeros});
        afterReply_ = false;
        expectFrame();
        return;
    }
    // Any other frame clears the after-reply state, so the zero check applies only to the very
    // next frame.
    afterReply_ = false;
    const std::uint8_t number = frame_[0];
    const std::uint8_t code = frame_[1];
    const Reaction* found = nullptr;
    // The second stage goes to device 0; the device asked in the first stage answers it.
    if (code == kit::codePresenceSecond && presenceDevice_ >= 0)
        found = lookup_(static_cast<std::uint8_t>(presenceDevice_), code);
    // Falls back to the frame's own device, and then to the default reaction, when the lookup
    // finds nothing.
    if (found == nullptr) found = lookup_(number, code);
    reaction_ = found != nullptr ? found : &defaultReaction();
    // The command length covers at least the two head bytes; one more byte is the checksum, so a
    // commandLength of 4 makes need_ 5.
    need_ = std::max<std::size_t>(reaction_->commandLength, 2) + 1;
    stage_ = Stage::command;
}

void DeviceModel::commandComplete(Actions& out) {
    const Reaction& r = *reaction_;
    const std::uint8_t number = frame_[0];
    const std::uint8_t code = frame_[1];
    // The second presence stage goes to device 0 and counts for the device asked.
    const bool forAsked = code == kit::codePresenceSecond && presenceDevice_ >= 0;
    out.push_back(CommandArrived{forAsked ? static_cast<std::uint8_t>(presenceDevice_) : number,
                                 kit::soundBlock(frame_)});
    // A bad command checksum is refused with no answer, and parsing restarts at a frame head.
    if (!kit::soundBlock(frame_)) {
        if (explain_) {
            Facts facts = about(EventKind::command, number, code);
            facts.sound = false;
            heard(out, frame_,
                  "command with a bad checksum (want " + hexByte(kit::sum8(frame_.data(), frame_.size() - 1)) +
                      "), ignored",
                  facts);
        }
        out.push_back(Settled{Outcome::refused});
        expectFrame();
        return;
    }
    if (code == kit::codeBlackList) {
        if (explain_) heard(out, frame_, "black-list header, " + device(number), commandFacts(number, code, Op::blackList));
        // frame_ is kept, since listComplete and cutShort still read its device and code.
        stage_ = Stage::listPrefix;
        need_ = kit::listPrefixLength;
        return;
    }
    if (code == kit::codePresence) {
        // Remembers the asked device so the later second stage and its lookup apply to it.
        presenceDevice_ = number;
        if (explain_)
            heard(out, frame_, "presence query, stage 1, " + device(number), commandFacts(number, code, Op::presence));
        // expectFrame runs before answer because answer may set the stage to done on a close or
        // reset fault; calling it afterwards would undo that.
        expectFrame();
        answer(out, r.reply.empty() ? presenceFirstReply(number) : paddedReply(r.reply, 8, number, code),
               "presence reply 1", about(EventKind::reply, number, code));
        return;
    }
    if (code == kit::codePresenceSecond) {
        // If no first stage was seen, the device in the frame is echoed.
        const auto echo = static_cast<std::uint8_t>(presenceDevice_ >= 0 ? presenceDevice_ : number);
        if (explain_)
            heard(out, frame_, "presence query, stage 2, for " + device(echo),
                  commandFacts(echo, code, Op::presenceSecond));
        expectFrame();
        answer(out, r.reply.empty() ? presenceSecondReply(echo) : paddedReply(r.reply, 6, echo, code),
               "presence reply 2", about(EventKind::reply, echo, code));
        return;
    }
    if (r.replyLength > 0) {
        if (explain_) {
            Facts facts = commandFacts(number, code, Op::read);
            facts.replyLength = r.replyLength;
            heard(out, frame_,
                  "read command, " + device(number) + ", code " + hexByte(code) + ", reply of " +
                      std::to_string(r.replyLength) + " bytes",
                  facts);
        }
        Bytes reply = paddedReply(r.reply, r.replyLength, number, code);
        const bool spoiled = r.fault == Fault::badChecksum;
        // The spoiled checksum is one more than the true sum and wraps at 8 bits, so a sum of 0xFF
        // is sent as 0x00.
        reply.push_back(static_cast<std::uint8_t>(kit::sum8(reply.data(), reply.size()) + (spoiled ? 1 : 0)));
        Facts facts = about(EventKind::reply, number, code);
        facts.sound = !spoiled;
        expectFrame();
        answer(out, std::move(reply), spoiled ? "reply with a wrong checksum" : "reply", facts);
        // After a close or reset the model stays done and is not made to wait for an after-reply
        // frame.
        if (stage_ != Stage::done) afterReply_ = true;
        return;
    }
    if (r.anyDataLength) {
        if (explain_) {
            Facts facts = commandFacts(number, code, Op::write);
            facts.anyLength = true;
            heard(out, frame_,
                  "write command, " + device(number) + ", code " + hexByte(code) + ", a data block may follow", facts);
        }
        // need_ is left unchanged; wanted() works out this stage by chunk, and the block ends on
        // quiet or close.
        stage_ = Stage::writeAny;
        return;
    }
    // Neither a reply nor data is expected, so the write is taken at once with an empty block.
    if (r.dataLength == 0) {
        if (explain_)
            heard(out, frame_, "command, " + device(number) + ", code " + hexByte(code) + ", no answer",
                  commandFacts(number, code, Op::noAnswer));
        out.push_back(WriteArrived{{number, code, frame_, {}, true}});
        out.push_back(Settled{Outcome::taken});
        expectFrame();
        return;
    }
    if (explain_) {
        Facts facts = commandFacts(number, code, Op::write);
        facts.dataLength = r.dataLength;
        heard(out, frame_,
              "write command, " + device(number) + ", code " + hexByte(code) + ", " + std::to_string(r.dataLength) +
                  " data bytes to follow",
              facts);
    }
    stage_ = Stage::writeData;
    // Data bytes plus one checksum byte.
    need_ = r.dataLength + 1;
}

void DeviceModel::listComplete(Actions& out) {
    // The list is decoded from the whole block, prefix and checksum included; its sound flag
    // decides whether the device acknowledges it.
    BlackListRecord record{frame_[0], frame_, block_, kit::decodeListBlock(block_)};
    const bool sound = record.list.sound;
    if (explain_) {
        Facts facts = blockFacts(EventKind::listBlock, frame_, block_, sound);
        facts.numbers = record.list.numbers.size();
        facts.singleEntry = record.list.singleEntry;
        heard(out, block_, describeList(record.list), facts);
    }
    out.push_back(ListArrived{std::move(record)});
    const Reaction& r = *reaction_;
    const Facts ack = about(EventKind::acknowledgement, frame_[0], frame_[1]);
    expectFrame();
    // A scenario badChecksum fault refuses even a sound list.
    if (!sound || r.fault == Fault::badChecksum) {
        refuse(out, sound, "list block", ack);
        return;
    }
    // The scenario's own ack bytes, when given, replace the standard acknowledgement.
    answer(out, r.ack.value_or(kit::acknowledgement()), "acknowledgement", ack);
}

void DeviceModel::writeComplete(Actions& out) {
    const Reaction& r = *reaction_;
    const std::uint8_t code = frame_[1];
    // The checksum is checked over the whole block_, which holds the data bytes and the checksum
    // byte.
    const bool sound = kit::soundBlock(block_);
    if (explain_) heard(out, block_, describeData(block_), blockFacts(EventKind::dataBlock, frame_, block_, sound));
    out.push_back(WriteArrived{{frame_[0], code, frame_, block_, sound}});
    const Facts ack = about(EventKind::acknowledgement, frame_[0], code);
    expectFrame();
    if (!sound || r.fault == Fault::badChecksum) {
        refuse(out, sound, "data block", ack);
        return;
    }
    // The host does not wait for an answer to the quiet codes.
    Bytes bytes = r.ack.value_or(kit::isQuietWrite(code) ? Bytes() : kit::acknowledgement());
    // With nothing to send, no surplus and no fault, the write settles as taken straight away, and
    // any delay in the reaction is not applied.
    if (bytes.empty() && r.surplus.empty() && r.fault == Fault::none) {
        out.push_back(Settled{Outcome::taken});
        return;
    }
    answer(out, std::move(bytes), "acknowledgement", ack);
}

// No acknowledgement for a block with a bad checksum, or for one the
// scenario's fault refuses as if its checksum were bad.
void DeviceModel::refuse(Actions& out, bool sound, const char* block, const Facts& ack) {
    // sound is true only when the scenario's fault, not the checksum, caused the refusal; this
    // picks the wording.
    if (explain_)
        note(out,
             sound ? std::string("no acknowledgement: the scenario's fault refuses the ") + block +
                         " as if its checksum were bad"
                   : std::string("no acknowledgement for a ") + block + " with a bad checksum",
             about(EventKind::refused, *ack.device, *ack.code));
    out.push_back(Settled{Outcome::refused});
}

// The reaction's delay, fault, surplus and pieces applied to one answer.
void DeviceModel::answer(Actions& out, Bytes bytes, const char* meaning, Facts facts) {
    const Reaction& r = *reaction_;
    // The delay comes before any fault, so a silent or closing device still waits first.
    if (r.delay.count() > 0) out.push_back(Pause{r.delay, WaitKind::delay});
    Facts fault = facts;
    fault.kind = EventKind::fault;
    // A fault event makes no claim about checksum soundness.
    fault.sound.reset();
    switch (r.fault) {
        case Fault::silence:
            fault.fault = FaultKind::silence;
            if (explain_) note(out, std::string("stays silent instead of: ") + meaning, fault);
            out.push_back(Settled{Outcome::silent});
            // Silence leaves the stage as set by the caller, so the model goes on parsing the next
            // frame.
            return;
        case Fault::close:
            fault.fault = FaultKind::close;
            if (explain_) note(out, std::string("closes the connection instead of: ") + meaning, fault);
            out.push_back(Settled{Outcome::closed});
            out.push_back(Close{});
            // Close and reset end the model; takeInto and hostClosed then do nothing more.
            stage_ = Stage::done;
            return;
        case Fault::reset:
            fault.fault = FaultKind::reset;
            if (explain_) note(out, std::string("resets the connection instead of: ") + meaning, fault);
            out.push_back(Settled{Outcome::closed});
            out.push_back(Reset{});
            stage_ = Stage::done;
            return;
        case Fault::none:
        // A badChecksum fault was already applied by the caller (spoiled reply or refusal), so the
        // bytes go out normally here.
        case Fault::badChecksum: break;
    }
    // Surplus bytes go out after the answer, in the same pieces and gaps.
    bytes.insert(bytes.end(), r.surplus.begin(), r.surplus.end());
    std::string what;
    if (explain_)
        what = r.surplus.empty() ? std::string(meaning)
                                 : meaning + (" + " + std::to_string(r.surplus.size()) + " surplus bytes");
    facts.surplus = r.surplus.size();
    sendInPieces(out, std::move(bytes), r.pieces, r.gap, what, facts, explain_);
    out.push_back(Settled{Outcome::answered});
}

void DeviceModel::heard(Actions& out, const Bytes& bytes, std::string meaning, Facts facts) const {
    // Callers may build costly descriptions only under explain_, but this check also guards the
    // callers that do not.
    if (explain_) out.push_back(Heard{bytes, std::move(meaning), std::move(facts)});
}

void DeviceModel::note(Actions& out, std::string meaning, Facts facts) const {
    if (explain_) out.push_back(Note{std::move(meaning), std::move(facts)});
}

}  // namespace morlune::sim
