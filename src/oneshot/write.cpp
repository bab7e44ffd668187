// The one-shot write: command and paced data block out, acknowledgement in.
#include "morlune.h"
#include "oneshot/oneshot.h"

using namespace morlune;

namespace {

// Commands 0xB5 and 0xB6 wait for no acknowledgement: IPSendData returns 0 as soon as the block is
// sent.
bool skipsAck(uint8_t commandCode) { return commandCode == 0xB5 || commandCode == 0xB6; }

// Silence and a single byte both give 3, and so does the final return for a value outside the
// listed outcomes.
int32_t writeResult(AckOutcome outcome) {
    switch (outcome) {
        case AckOutcome::acknowledged: return 0;
        case AckOutcome::closed: return 1;
        case AckOutcome::readError: return 2;
        case AckOutcome::silent:
        case AckOutcome::oneByte: return 3;
        case AckOutcome::otherBytes: return 4;
    }
    return 3;
}

}  // namespace

int32_t MORLUNE_CALL IPSendData(int32_t cmdLen, uint8_t* cmd, int32_t dataLen, uint8_t* data,
                                const char* ipText) {
    Handle sock = platform::noSocket;
    const auto ended = openAndSendCommand(&sock, ipText, 1, cmd, cmdLen, dataLen);
    if (ended) return *ended;

    completeFrame(data, dataLen);
    // The block sent is dataLen + 1 bytes taken from data, so the buffer must hold one byte past
    // the data; completeFrame works on that same buffer first.
    const int32_t blockLength = dataLen + 1;
    if (!sendPaced(sock, data, blockLength)) return closeWith(sock, 2);
    if (skipsAck(cmd[1])) return closeWith(sock, 0);

    if (const uint32_t pause = writeAckPauseMs(blockLength)) platform::sleepMs(pause);
    const AckOutcome outcome = awaitAck(sock, writeAckWaitSeconds(blockLength));
    return closeWith(sock, writeResult(outcome));
}
