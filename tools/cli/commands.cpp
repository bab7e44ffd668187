/*
 * Runs the client's single-device subcommands: each one turns its checked arguments into the
 * buffers the library's calls take, makes one call or opens a held connection for a presence query
 * or a raw exchange, and reports the frame, the reply and the result through a Report, whose
 * finish gives the exit status. Hex options are parsed by hexOption before anything is sent, so
 * bad text ends the command with a usage status. Command and data buffers carry one spare byte
 * beyond the bytes given, and reply buffers one byte beyond the length asked.
 */
#include "commands.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "hostio.h"
#include "morlune.h"
#include "progress.h"
#include "report.h"

namespace morlune::cli {

namespace {

// A buffer for a one-shot command: the bytes, the spare byte for the checksum,
// and at least two bytes in all, since the library reads byte 1 as the command code.
Bytes commandBuffer(const Bytes& command) {
    // Sizes traced: a 4-byte command gives a 5-byte buffer; a 1-byte command gives 2 bytes with
    // byte 1 left zero; an empty command still gives 2 zero bytes.
    Bytes buffer(std::max<std::size_t>(command.size() + 1, 2), 0);
    std::copy(command.begin(), command.end(), buffer.begin());
    return buffer;
}

// The command code the library will read: byte 1 of the command once its
// checksum has been written (for a one-byte command, that is the checksum).
std::uint8_t commandCode(const Bytes& command) {
    // For "01 10 00 00" this gives 0x10, the code writeEstimate is given in runWrite.
    if (command.size() >= 2) return command[1];
    if (command.size() == 1) return command[0];
    // An empty command has no code; 0 stands for none here.
    return 0;
}

// Hex text from an option; a refusal is reported as a usage error.
std::optional<Bytes> hexOption(const char* option, const std::string& text) {
    try {
        // Only std::invalid_argument is turned into a usage error; any other exception from
        // parseHex reaches the caller.
        return kit::parseHex(text);
    } catch (const std::invalid_argument& refused) {
        // usageError's return value is dropped here; the caller turns the empty result into
        // exitUsage itself.
        usageError(std::string(option) + ": " + refused.what());
        return std::nullopt;
    }
}

// The library takes every length as a signed 32-bit count.
std::int32_t length(const Bytes& bytes) { return static_cast<std::int32_t>(bytes.size()); }

bool readFile(const std::string& path, std::string& contents) {
    // "-" reads standard input to its end and always succeeds.
    if (path == "-") {
        contents.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    // False only when the file cannot be opened; the caller then ends with exitNoInput.
    if (!in) return false;
    contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

int runRead(const ReadArgs& args, const Output& output) {
    const auto command = hexOption("--cmd", args.command);
    if (!command) return exitUsage;
    Bytes cmd = commandBuffer(*command);
    // One byte past replyLen holds the reply's checksum: with --reply-len 16, bytes 0 to 15 are
    // the reply and byte 16 its checksum.
    Bytes reply(static_cast<std::size_t>(args.replyLen) + 1, 0);

    // The length passed is that of the parsed command, without the spare byte commandBuffer added.
    const std::int32_t cmdLen = length(*command);
    const std::int32_t result = IPGetData(cmdLen, cmd.data(), args.replyLen, reply.data(), args.address.c_str());

    Report report(output.json, "read");
    // The one-shot calls take no port; the address is shown with port 8000.
    report.text("address", args.address + ":8000");
    // The frame shown is computed again from the parsed bytes by kit::withSum; it is not read back
    // from cmd.
    report.text("frame", kit::hex(kit::withSum(*command)));
    // The reply is shown on result 0 when a reply was asked for, and also on result 4, with the
    // checksum byte taken from index replyLen.
    if ((result == 0 && args.replyLen > 0) || result == 4) {
        report.text("reply", kit::hex(reply.data(), static_cast<std::size_t>(args.replyLen)));
        report.text("checksum", kit::hex(&reply[static_cast<std::size_t>(args.replyLen)], 1));
    }
    return report.finish(Operation::read, result);
}

int runWrite(const WriteArgs& args, const Output& output) {
    const auto command = hexOption("--cmd", args.command);
    if (!command) return exitUsage;
    Bytes payload;
    // A data file wins over --data, whose text is then never parsed; the file's bytes are taken
    // raw, not as hex.
    if (!args.dataFile.empty()) {
        std::string contents;
        if (!readFile(args.dataFile, contents)) {
            std::cerr << "morlune: cannot read " << args.dataFile << '\n';
            return exitNoInput;
        }
        payload.assign(contents.begin(), contents.end());
    } else {
        const auto data = hexOption("--data", args.data);
        if (!data) return exitUsage;
        payload = *data;
    }
    Bytes cmd = commandBuffer(*command);
    // The data buffer, like the command buffer, is one byte longer than the payload.
    Bytes data(payload.size() + 1, 0);
    std::copy(payload.begin(), payload.end(), data.begin());

    const std::int32_t cmdLen = length(*command);
    const std::int32_t dataLen = length(payload);
    std::int32_t result;
    {
        // The progress display lives only for the call's block, so it is gone before the report
        // prints; the estimate uses the command's code, e.g. 0x20 for "01 20 00 00".
        Progress progress("writing " + std::to_string(dataLen) + " bytes",
                          writeEstimate(dataLen, commandCode(*command)));
        result = IPSendData(cmdLen, cmd.data(), dataLen, data.data(), args.address.c_str());
    }

    Report report(output.json, "write");
    report.text("address", args.address + ":8000");
    report.text("frame", kit::hex(kit::withSum(*command)));
    report.field("data_length", dataLen);
    // The checksum shown is sum8 over the payload alone, and only when there is data.
    if (dataLen > 0) report.text("data_checksum", kit::hex(Bytes{kit::sum8(payload)}));
    return report.finish(Operation::write, result);
}

int runBlackList(const BlackListArgs& args, const Output& output) {
    std::string text;
    // Each argument becomes one line and the file's text follows, so parseNumbers sees one text:
    // "100-200" and "250" give "100-200\n250\n".
    for (const auto& item : args.numbers) text += item + "\n";
    if (!args.file.empty()) {
        std::string contents;
        if (!readFile(args.file, contents)) {
            std::cerr << "morlune: cannot read " << args.file << '\n';
            return exitNoInput;
        }
        text += contents;
    }
    // Each step returns a value or an error; the first error ends the command with a usage status
    // before anything is sent.
    const auto numbers = parseNumbers(text);
    if (!numbers.value) return usageError(numbers.error);
    const auto list = prepareBlackList(*numbers.value);
    if (!list.value) return usageError(list.error);

    const Bytes entries = kit::listEntries(*list.value);
    const auto count = static_cast<std::int32_t>(list.value->size());
    std::int32_t result;
    {
        Progress progress("sending " + std::to_string(count) + " numbers", blackListEstimate(*list.value));
        // An empty list still needs a valid pointer.
        static const std::uint8_t none[3] = {};
        result = IPsendBlack(args.device, count, count > 0 ? entries.data() : none, args.address.c_str());
    }

    Report report(output.json, "blacklist");
    report.text("address", args.address + ":8000");
    report.field("device", args.device);
    report.field("numbers", count);
    if (count > 0) {
        // The range is the first and last entries of the prepared list.
        report.text("range", std::to_string(list.value->front()) + "-" + std::to_string(list.value->back()));
        report.text("form", count == 1 ? "single entry" : "bitmap");
        report.field("block_length", blackListBlockLength(*list.value));
    }
    return report.finish(Operation::blackList, result);
}

int runPresence(const PresenceArgs& args, const Output& output) {
    Report report(output.json, "presence");
    // Only the port's low 16 bits are shown.
    report.text("address", args.address + ":" + std::to_string(args.port & 0xFFFF));
    const std::int32_t sock = ipConnectDevice(args.address.c_str(), args.port);
    // No connection: the report says so and nothing is sent.
    if (sock == -1) return report.notConnected();

    // out is written only when the device echoes its number; a first byte that
    // cannot be the echo tells the two cases apart.
    const auto deviceByte = static_cast<std::uint8_t>(args.device);
    // The other six bytes start at zero; for device 5, out[0] starts as 0xFA, so out[0] == 5 after
    // the call means the device's echo was written.
    std::uint8_t out[7] = {static_cast<std::uint8_t>(deviceByte ^ 0xFF)};
    const std::int32_t result = iPonNet(args.device, out, sock);
    // The socket is closed whatever the result, before anything is reported.
    ipCloseDevice(sock);

    report.field("device", args.device);
    if (result == 0) {
        const bool echoed = out[0] == deviceByte && args.device % 256 >= 0;
        report.field("echoed", echoed);
        // The seven bytes are shown only when the device echoed its number.
        if (echoed) report.text("answer", kit::hex(out, 7));
    }
    return report.finish(Operation::presence, result);
}

int runRaw(const RawArgs& args, const Output& output) {
    const auto sendBytes = hexOption("--send", args.send);
    if (!sendBytes) return exitUsage;
    Operation operation;
    // An unknown --op ends with a usage error before any connection is made.
    if (args.operation == "comm") operation = Operation::comm;
    else if (args.operation == "get") operation = Operation::get;
    else if (args.operation == "send") operation = Operation::send;
    else return usageError("--op must be comm, get or send");

    Report report(output.json, "raw");
    report.text("address", args.address + ":" + std::to_string(args.port & 0xFFFF));
    report.text("op", args.operation);
    const std::int32_t sock = ipConnectDevice(args.address.c_str(), args.port);
    if (sock == -1) return report.notConnected();

    const Bytes& bytes = *sendBytes;
    const std::int32_t sendLen = length(bytes);
    // A negative --recv-len is taken as 0, so the buffer still has its one spare byte.
    Bytes reply(static_cast<std::size_t>(std::max(args.recvLen, 0)) + 1, 0);
    std::int32_t result = 0;
    // A negative dataLen means the number of bytes sent: with 4 bytes to send and dataLen -1, 4 is
    // passed.
    std::int32_t dataLen = args.dataLen < 0 ? sendLen : args.dataLen;
    switch (operation) {
        case Operation::comm: result = IPComm(sendLen, bytes.data(), args.recvLen, reply.data(), 0, sock); break;
        case Operation::get: result = IPget(sendLen, bytes.data(), args.recvLen, reply.data(), sock); break;
        // A send takes no reply buffer, so only the data length is reported for it.
        default: result = IPsend(sendLen, bytes.data(), dataLen, 0, sock); break;
    }
    ipCloseDevice(sock);

    report.text("sent", kit::hex(bytes));
    if (operation == Operation::send) report.field("data_length", dataLen);
    else if (result == 0) report.text("reply", kit::hex(reply.data(), static_cast<std::size_t>(args.recvLen)));
    return report.finish(operation, result);
}

}  // namespace morlune::cli
