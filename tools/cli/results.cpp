/*
 * Turns each export's integer result into a one-line message for the client to show, with a nested
 * switch per operation. A code that an operation's table lacks breaks out to the closing "unknown
 * result N": blackList with 3, for one, gives "unknown result 3". comm and get share one table and
 * differ only in the text for 0. connectionWord and causeMessage turn the FailedCall that
 * rules.cpp infers from a result 1's elapsed time into a word and a line, and notConnectedMessage
 * reuses the connect text for -1.
 */
#include "results.h"

namespace morlune::cli {

std::string resultMessage(Operation operation, std::int32_t result) {
    switch (operation) {
        case Operation::read:
            switch (result) {
                case 0: return "done: the reply arrived with a correct checksum and was acknowledged (or no reply was asked for)";
                case 1: return "no connection to port 8000 in two attempts";
                case 2: return "the command was not sent whole, or not one byte of the reply arrived";
                case 3: return "the reply stopped early: some bytes arrived, but not all";
                case 4: return "the reply arrived whole, but its last byte is not the checksum of the others";
            }
            break;
        case Operation::write:
            switch (result) {
                case 0: return "done: the device acknowledged with 02 4F (or no acknowledgement was due)";
                case 1: return "no connection to port 8000 (one attempt), or the device closed the connection instead of answering";
                case 2: return "the command or a chunk of the data was not sent whole, or reading the answer failed";
                case 3: return "no answer within the wait, or only one byte of it";
                case 4: return "the device answered with two bytes that are not 02 4F";
            }
            break;
        case Operation::blackList:
            switch (result) {
                case 0: return "done: the device acknowledged the list with 02 4F";
                case 1: return "no connection to port 8000 in two attempts, or no acknowledgement (silence for 1 s, the device closed, one byte, or other bytes)";
                case 2: return "the header or a chunk of the list was not sent whole";
                case 6: return "the list is empty: the connection was opened and closed, nothing was sent";
            }
            break;
        case Operation::comm:
        case Operation::get:
            switch (result) {
                // comm and get fall into the same case, so the operation is tested again here;
                // get's success also reports the 00 00 sent after the reply.
                case 0: return operation == Operation::get
                               ? "done: the reply arrived whole, and 00 00 was sent after it"
                               : "done: the reply arrived whole (or none was asked for)";
                case -1: return "the bytes were not sent whole; nothing was received";
                case -2: return "fewer reply bytes arrived than asked for (silence for 2 s, the device closed, or a read error)";
            }
            break;
        case Operation::send:
            switch (result) {
                case 0: return "done: the device acknowledged with 02 4F (or no acknowledgement was awaited)";
                case -1: return "the bytes were not sent whole";
                case 1: return "no acknowledgement: silence, the device closed, a read error, one byte, or other bytes";
            }
            break;
        case Operation::presence:
            switch (result) {
                case 0: return "done: both stages answered";
                case -1: return "a query header was not sent whole";
                case 3: return "a reply stayed short of its 8 or 6 bytes";
            }
            break;
        case Operation::connect:
            // Only -1 is a failure for connect; every other value, whatever it is, reads as
            // "connected" and never reaches the unknown-result line.
            if (result == -1) return "no connection within 1 s (refused or unreachable)";
            return "connected";
    }
    // Reached when an inner switch has no case for the code, and also for an operation value
    // outside the enumerators.
    return "unknown result " + std::to_string(result);
}

std::string connectionWord(FailedCall cause) {
    switch (cause) {
        case FailedCall::notConnected: return "none";
        case FailedCall::connectedThenFailed: return "made";
        case FailedCall::cannotTell: return "unknown";
    }
    // Only a FailedCall value outside the three enumerators gets here, and it yields an empty
    // word.
    return {};
}

std::string causeMessage(FailedCall cause) {
    switch (cause) {
        case FailedCall::notConnected:
            return "no connection: the call ended before the pauses a connected call must spend";
        case FailedCall::connectedThenFailed:
            return "connected and sent, then the device closed or did not acknowledge: the call spent its pauses";
        case FailedCall::cannotTell:
            return "cannot tell from the time: a connection attempt that timed out after 1 s, or a device that "
                   "closed after the pauses, both fit";
    }
    return {};
}

// The text names the export and its return before the shared connect message, as presence and raw
// print it.
std::string notConnectedMessage() { return "ipConnectDevice returned -1: " + resultMessage(Operation::connect, -1); }

}  // namespace morlune::cli
