// A scripted connection: the steps of a script played in order, to put exact
// bytes on the wire. Pure: bytes in, actions out.
#pragma once

#include "morlune_sim/action.h"

namespace morlune::sim {

class ScriptPlayer final : public Peer {
public:
    explicit ScriptPlayer(Script script, bool explain = true);

    Actions start() override;
    std::size_t wanted() const override;
    Actions take(const std::uint8_t* bytes, std::size_t count) override;
    Actions hostClosed() override;

private:
    enum class Stage { steps, expecting, draining, done };
    // Plays steps up to the next one that waits for the host.
    void advance(Actions& out);
    void heard(Actions& out, const Bytes& bytes, std::string meaning, Facts facts) const;

    Script script_;
    bool explain_;
    std::size_t next_ = 0;  // the step to play next
    Stage stage_ = Stage::steps;
    std::size_t expected_ = 0;
    Bytes got_;
};

}  // namespace morlune::sim
