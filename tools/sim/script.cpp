#include "morlune_sim/script.h"

#include <algorithm>

namespace morlune::sim {

namespace {

// While silent, what the host sends is logged in runs of this many bytes.
constexpr std::size_t drainRun = 4096;

}  // namespace

ScriptPlayer::ScriptPlayer(Script script, bool explain) : script_(std::move(script)), explain_(explain) {}

Actions ScriptPlayer::start() {
    Actions out;
    advance(out);
    return out;
}

std::size_t ScriptPlayer::wanted() const {
    switch (stage_) {
        case Stage::expecting: return expected_ - got_.size();
        case Stage::draining: return drainRun - got_.size();
        case Stage::steps:
        case Stage::done: break;
    }
    return 0;
}

Actions ScriptPlayer::take(const std::uint8_t* bytes, std::size_t count) {
    Actions out;
    while (count > 0 && wanted() > 0) {
        const std::size_t n = std::min(count, wanted());
        got_.insert(got_.end(), bytes, bytes + n);
        bytes += n;
        count -= n;
        if (wanted() > 0) continue;
        if (stage_ == Stage::draining) {
            heard(out, got_, "taken while silent");
            got_.clear();
            continue;
        }
        heard(out, got_, "expected " + std::to_string(expected_) + " bytes");
        got_.clear();
        advance(out);
    }
    return out;
}

Actions ScriptPlayer::hostClosed() {
    Actions out;
    if (stage_ == Stage::expecting)
        heard(out, got_,
              "host stopped after " + std::to_string(got_.size()) + " of " + std::to_string(expected_) +
                  " expected bytes");
    else if (stage_ == Stage::draining && !got_.empty())
        heard(out, got_, "taken while silent");
    stage_ = Stage::done;
    return out;
}

void ScriptPlayer::advance(Actions& out) {
    stage_ = Stage::steps;
    while (next_ < script_.size()) {
        const Step& step = script_[next_++];
        switch (step.kind) {
            case Step::Kind::expect:
                if (step.count == 0) {
                    heard(out, {}, "expected 0 bytes");
                    break;
                }
                stage_ = Stage::expecting;
                expected_ = step.count;
                return;
            case Step::Kind::send: sendInPieces(out, step.bytes, step.pieces, step.gap, "scripted", explain_); break;
            case Step::Kind::pause: out.push_back(Pause{step.gap}); break;
            case Step::Kind::silent: stage_ = Stage::draining; return;
            case Step::Kind::close:
                if (explain_) out.push_back(Note{"closes the connection"});
                out.push_back(Close{});
                stage_ = Stage::done;
                return;
            case Step::Kind::reset:
                if (explain_) out.push_back(Note{"resets the connection"});
                out.push_back(Reset{});
                stage_ = Stage::done;
                return;
        }
    }
    stage_ = Stage::draining;  // the script is over: take whatever still comes
}

void ScriptPlayer::heard(Actions& out, const Bytes& bytes, std::string meaning) const {
    if (explain_) out.push_back(Heard{bytes, std::move(meaning)});
}

}  // namespace morlune::sim
