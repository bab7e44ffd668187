// The device model: what a field device does with the bytes a host sends, by
// the reactions of a scenario. Pure: bytes in, actions out.
#pragma once

#include <functional>

#include "morlune_sim/action.h"

namespace morlune::sim {

class DeviceModel final : public Peer {
public:
    // The reaction for a device number and command code, looked up as each
    // command arrives (the scenario may change while the model runs), or
    // nullptr for none. The model reads it until its next lookup, and
    // copies nothing of it.
    using Lookup = std::function<const Reaction*(std::uint8_t device, std::uint8_t code)>;
    // `explain` false: no Heard or Note actions and no meanings, for
    // emulators that log nothing.
    explicit DeviceModel(Lookup lookup, bool explain = true);

    std::size_t wanted() const override;
    Actions take(const std::uint8_t* bytes, std::size_t count) override;
    void takeInto(const std::uint8_t* bytes, std::size_t count, Actions& out) override;
    Actions hostClosed() override;
    Millis quietAfter() const override;
    Actions quiet() override;

private:
    enum class Stage { frame, command, listPrefix, listData, writeData, writeAny, done };

    Bytes& buffer() { return stage_ == Stage::frame || stage_ == Stage::command ? frame_ : block_; }
    const Bytes& buffer() const { return stage_ == Stage::frame || stage_ == Stage::command ? frame_ : block_; }
    void expectFrame();
    void frameStarted(Actions& out);
    void commandComplete(Actions& out);
    void listComplete(Actions& out);
    void writeComplete(Actions& out);
    // Whether a data block of any length looks whole: it ends a short chunk
    // (the host sends whole chunks but the last) on its checksum.
    bool anyBlockWhole() const;
    void answer(Actions& out, Bytes bytes, const char* meaning, Facts facts);
    void refuse(Actions& out, bool sound, const char* block, const Facts& ack);
    Facts cutShort(EventKind of) const;
    void heard(Actions& out, const Bytes& bytes, std::string meaning, Facts facts) const;
    void note(Actions& out, std::string meaning, Facts facts) const;

    Lookup lookup_;
    bool explain_;
    Stage stage_ = Stage::frame;
    std::size_t need_ = 2;   // bytes the current stage's buffer holds when whole
    Bytes frame_;            // the command
    Bytes block_;            // the list block or data block after it
    const Reaction* reaction_;  // for the command under way: the lookup's, or a default one
    bool afterReply_ = false;  // a read reply went out: the host's 02 4F (or 00 00) may follow
    int presenceDevice_ = -1;  // who answered the last A0 on this connection
};

}  // namespace morlune::sim
