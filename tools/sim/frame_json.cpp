/*
 * Turns one frame-log event into a JSON object for the control API. frameJson writes the fields
 * every event has, then addFacts adds only the facts that are set for that event. The small name
 * functions map each enum to a fixed string; an enumerator without its own case, or any other
 * value, falls through to the neutral name after the switch ("note" or "none").
 */
#include "frame_json.h"

#include <cmath>

namespace morlune::sim {

namespace {

using nlohmann::json;

const char* directionName(Direction direction) {
    switch (direction) {
        case Direction::fromHost: return "fromHost";
        case Direction::toHost: return "toHost";
        case Direction::note: break;
    }
    return "note";
}

const char* kindName(EventKind kind) {
    switch (kind) {
        case EventKind::open: return "open";
        case EventKind::command: return "command";
        case EventKind::reply: return "reply";
        case EventKind::acknowledgement: return "acknowledgement";
        case EventKind::zeros: return "zeros";
        case EventKind::listBlock: return "listBlock";
        case EventKind::dataBlock: return "dataBlock";
        case EventKind::part: return "part";
        case EventKind::wait: return "wait";
        case EventKind::fault: return "fault";
        case EventKind::refused: return "refused";
        case EventKind::cutShort: return "cutShort";
        case EventKind::expected: return "expected";
        case EventKind::taken: return "taken";
        case EventKind::scripted: return "scripted";
        case EventKind::sendFailed: return "sendFailed";
        case EventKind::end: return "end";
        case EventKind::note: break;
    }
    return "note";
}

const char* opName(Op op) {
    switch (op) {
        case Op::read: return "read";
        case Op::write: return "write";
        case Op::blackList: return "blackList";
        case Op::presence: return "presence";
        case Op::presenceSecond: return "presenceSecond";
        case Op::noAnswer: return "noAnswer";
        case Op::none: break;
    }
    return "none";
}

const char* waitName(WaitKind wait) {
    switch (wait) {
        case WaitKind::delay: return "delay";
        case WaitKind::gap: return "gap";
        case WaitKind::quiet: return "quiet";
        case WaitKind::pause: return "pause";
        case WaitKind::none: break;
    }
    return "none";
}

const char* faultName(FaultKind fault) {
    switch (fault) {
        case FaultKind::silence: return "silence";
        case FaultKind::close: return "close";
        case FaultKind::reset: return "reset";
        case FaultKind::none: break;
    }
    return "none";
}

const char* endingName(Ending end) {
    switch (end) {
        case Ending::hostClosed: return "hostClosed";
        case Ending::hostReset: return "hostReset";
        case Ending::deviceClosed: return "deviceClosed";
        case Ending::deviceReset: return "deviceReset";
        case Ending::stopped: return "stopped";
        case Ending::broken: return "broken";
        case Ending::none: break;
    }
    return "none";
}

// Milliseconds since the clock's epoch as a double, so any fraction of a millisecond is kept.
double epochMs(std::chrono::system_clock::time_point at) {
    return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

// Only the facts that carry meaning for the event's kind.
void addFacts(json& out, const Facts& f) {
    out["kind"] = kindName(f.kind);
    // Each optional fact is written only when it is set, so a reader can treat a missing key as
    // "not given" rather than as zero.
    if (f.device) out["device"] = *f.device;
    if (f.code) out["code"] = kit::hex(&*f.code, 1);
    if (f.op != Op::none) out["op"] = opName(f.op);
    if (f.replyLength) out["replyLength"] = *f.replyLength;
    // "any" takes precedence: when anyLength is set, a dataLength that is also set is not written.
    if (f.anyLength)
        out["dataLength"] = "any";
    else if (f.dataLength)
        out["dataLength"] = *f.dataLength;
    if (f.sound) out["sound"] = *f.sound;
    // The form is written only together with the numbers it describes.
    if (f.numbers) {
        out["numbers"] = *f.numbers;
        out["form"] = f.singleEntry ? "single" : "bitmap";
    }
    // piece and pieces go together, and only when there are pieces to count.
    if (f.pieces > 0) {
        out["piece"] = f.piece;
        out["pieces"] = f.pieces;
    }
    if (f.surplus > 0) out["surplus"] = f.surplus;
    // A cut-short event with no kind in `of` is reported as a cut-short frame, not as a note.
    if (f.kind == EventKind::cutShort) out["of"] = f.of == EventKind::note ? "frame" : kindName(f.of);
    if (f.expected) out["expected"] = *f.expected;
    if (f.fault != FaultKind::none) out["fault"] = faultName(f.fault);
    if (f.arrived) out["arrived"] = *f.arrived;
    if (f.parts > 0) out["parts"] = f.parts;
    // For part events soFar is always written, even when it is zero.
    if (f.kind == EventKind::part) out["soFar"] = f.soFar;
    if (f.wait != WaitKind::none) {
        out["wait"] = waitName(f.wait);
        // Rounded to one decimal: 12.345 ms becomes 123.45, rounds to 123, and is written as 12.3.
        out["waitMs"] = std::round(f.waitMs * 10) / 10;
    }
    if (f.end != Ending::none) out["end"] = endingName(f.end);
    if (f.face) out["face"] = *f.face == Face::device ? "device" : "scripted";
}

}  // namespace

json frameJson(std::uint64_t seq, const FrameEvent& event) {
    json out = {{"seq", seq},
                {"at", epochMs(event.at)},
                {"time", formatEvent(event).substr(0, 12)},
                {"connection", event.connection},
                {"local", event.local},
                {"direction", directionName(event.direction)},
                {"bytes", kit::hex(event.bytes)},
                {"meaning", event.meaning}};
    // Facts come after the fixed fields; none of their keys is one of those fields.
    addFacts(out, event.facts);
    return out;
}

}  // namespace morlune::sim
