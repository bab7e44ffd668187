// The one-shot read: command out, verified reply in, acknowledged.
#include "morlune.h"
#include "oneshot/oneshot.h"

using namespace morlune;

namespace {

constexpr std::uint32_t afterAckPauseMs = 100;

}  // namespace

int32_t MORLUNE_CALL IPGetData(int32_t cmdLen, uint8_t* cmd, int32_t replyLen, uint8_t* reply,
                               const char* ipText) {
    Handle sock = platform::noSocket;
    const auto ended = openAndSendCommand(&sock, ipText, 2, cmd, cmdLen, replyLen);
    if (ended) return *ended;

    const int32_t wanted = replyLen + 1;
    const int32_t received = receive(sock, reply, wanted, readReplyWaitSeconds(cmd[1], replyLen),
                                     pacedChunkLimit);
    if (received == 0) return closeWith(sock, 2);
    if (received < wanted) return closeWith(sock, 3);
    if (!blockSound(reply, replyLen)) return closeWith(sock, 4);

    const uint8_t ack[2] = {ackFirst, ackSecond};
    sendWhole(sock, ack, 2);  // the reply is already ours; a lost ack is the device's concern
    platform::sleepMs(afterAckPauseMs);
    return closeWith(sock, 0);
}
