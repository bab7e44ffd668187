// The one-shot black-list download: header, paced list block, acknowledgement.
#include "morlune.h"
#include "oneshot/listcode.h"
#include "oneshot/oneshot.h"

using namespace morlune;

namespace {

constexpr uint8_t blackListCode = 0xA5;
constexpr int32_t ackWaitSeconds = 1;

}  // namespace

int32_t MORLUNE_CALL IPsendBlack(int32_t deviceNo, int32_t entryCount, const uint8_t* entries,
                                 const char* ipText) {
    Handle sock = platform::noSocket;
    // With no connection there is nothing to close, so 1 returns directly.
    if (!openDevicePort(&sock, ipText, 2)) return 1;

    uint8_t header[headerLength];
    buildHeader(header, deviceNo, blackListCode, 0x00, 0x00);
    // The count is checked only after connecting, so a connection is opened and closed for result
    // 6 while nothing is sent.
    if (entryCount <= 0) return closeWith(sock, 6);

    // The encoders return the list length without its checksum, and completeFrame writes the
    // checksum at block[length], so the length must stay below listBlockCapacity.
    uint8_t block[listBlockCapacity];
    const int32_t length = entryCount == 1 ? encodeSingle(block, entryNumber(entries))
                                           : encodeBitmap(block, entries, entryCount);
    completeFrame(block, length);

    if (!sendWhole(sock, header, headerLength)) return closeWith(sock, 2);
    // length + 1 includes the checksum, so the over-20 pacing rule counts it too.
    if (!sendPaced(sock, block, length + 1)) return closeWith(sock, 2);
    const AckOutcome outcome = awaitAck(sock, ackWaitSeconds);
    // Every outcome other than acknowledged (silence, closed, error, one byte or other bytes)
    // becomes 1.
    return closeWith(sock, outcome == AckOutcome::acknowledged ? 0 : 1);
}
