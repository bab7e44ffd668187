/*
 * Plays a scripted connection. ScriptPlayer walks its steps in order, turning sends, pauses,
 * closes and resets into Actions for the session. It stops at each expect or silent step to wait
 * for the host. start() runs the opening steps. take() gathers incoming bytes until an expect is
 * met, then resumes the script. hostClosed() logs what was left unfinished. During a silent step
 * and after the script ends, incoming bytes are only logged, in runs of drainRun. Heard actions
 * are made only when explain is set.
 */
#include "morlune_sim/script.h"

#include <algorithm>

namespace morlune::sim {

namespace {

// While silent, what the host sends is logged in runs of this many bytes.
constexpr std::size_t drainRun = 4096;

Facts expectedFacts(EventKind kind, std::size_t expected) {
    Facts facts;
    facts.kind = kind;
    facts.expected = expected;
    return facts;
}

}  // namespace

ScriptPlayer::ScriptPlayer(Script script, bool explain) : script_(std::move(script)), explain_(explain) {}

Actions ScriptPlayer::start() {
    Actions out;
    advance(out);
    return out;
}

std::size_t ScriptPlayer::wanted() const {
    switch (stage_) {
        // take() copies at most wanted() bytes, so got_ stays at or below expected_ and this never
        // goes negative.
        case Stage::expecting: return expected_ - got_.size();
        case Stage::draining: return drainRun - got_.size();
        case Stage::steps:
        case Stage::done: break;
    }
    // Between steps and after the end nothing is wanted, and the session's read loop stops.
    return 0;
}

Actions ScriptPlayer::take(const std::uint8_t* bytes, std::size_t count) {
    Actions out;
    while (count > 0 && wanted() > 0) {
        // With 10 bytes arriving while 4 are expected, 4 are taken, the script advances, and the
        // other 6 are offered to the next step.
        const std::size_t n = std::min(count, wanted());
        got_.insert(got_.end(), bytes, bytes + n);
        bytes += n;
        count -= n;
        if (wanted() > 0) continue;
        if (stage_ == Stage::draining) {
            heard(out, got_, "taken while silent", Facts{.kind = EventKind::taken});
            got_.clear();
            // After each full run of 4096 bytes the buffer is emptied and draining goes on.
            continue;
        }
        heard(out, got_, "expected " + std::to_string(expected_) + " bytes",
              expectedFacts(EventKind::expected, expected_));
        got_.clear();
        // The script resumes at once, so a following send is answered in the same Actions.
        advance(out);
    }
    return out;
}

Actions ScriptPlayer::hostClosed() {
    Actions out;
    if (stage_ == Stage::expecting) {
        Facts facts = expectedFacts(EventKind::cutShort, expected_);
        facts.of = EventKind::expected;
        heard(out, got_,
              "host stopped after " + std::to_string(got_.size()) + " of " + std::to_string(expected_) +
                  " expected bytes",
              facts);
    } else if (stage_ == Stage::draining && !got_.empty()) {
        heard(out, got_, "taken while silent", Facts{.kind = EventKind::taken});
    }
    stage_ = Stage::done;
    return out;
}

void ScriptPlayer::advance(Actions& out) {
    // Each return below sets a waiting or done stage, so steps never outlasts this call.
    stage_ = Stage::steps;
    while (next_ < script_.size()) {
        const Step& step = script_[next_++];
        switch (step.kind) {
            case Step::Kind::expect:
                // An expect of 0 needs nothing from the host: it is logged as met and the script
                // goes on.
                if (step.count == 0) {
                    heard(out, {}, "expected 0 bytes", expectedFacts(EventKind::expected, 0));
                    break;
                }
                stage_ = Stage::expecting;
                expected_ = step.count;
                return;
            case Step::Kind::send:
                sendInPieces(out, step.bytes, step.pieces, step.gap, "scripted", Facts{.kind = EventKind::scripted},
                             explain_);
                break;
            case Step::Kind::pause: out.push_back(Pause{step.gap, WaitKind::pause}); break;
            case Step::Kind::silent: stage_ = Stage::draining; return;
            // The session logs how the connection ended.
            case Step::Kind::close:
                out.push_back(Close{});
                stage_ = Stage::done;
                return;
            case Step::Kind::reset:
                out.push_back(Reset{});
                stage_ = Stage::done;
                return;
        }
    }
    stage_ = Stage::draining;  // the script is over: take whatever still comes
}

void ScriptPlayer::heard(Actions& out, const Bytes& bytes, std::string meaning, Facts facts) const {
    // Without explain no Heard is made, so the session logs no host bytes for this player.
    if (explain_) out.push_back(Heard{bytes, std::move(meaning), std::move(facts)});
}

}  // namespace morlune::sim
