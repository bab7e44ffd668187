// A C# host through bindings/Morlune.cs, run against the emulator's default
// scenario: host.exe ADDRESS HELD_PORT. Prints one line per check and exits
// 1 if any failed.
using System;
using System.Linq;
using Morlune;

static class Host
{
    static int failures;

    static void Check(string what, bool good)
    {
        Console.WriteLine((good ? "ok   " : "FAIL ") + what);
        if (!good) failures++;
    }

    static string Hex(byte[] bytes) => string.Join(" ", bytes.Select(b => b.ToString("X2")));

    static byte Sum(byte[] bytes, int count) => (byte)bytes.Take(count).Sum(b => b);

    static int Main(string[] args)
    {
        string address = args[0];
        int port = int.Parse(args[1]);

        Check("IPSetIPAddr gives 0", Native.IPSetIPAddr(1, 2, 3) == 0);
        Check("IPSearch gives 1", Native.IPSearch(7) == 1);

        // Four command bytes and the spare byte the checksum goes into; 16 reply bytes and theirs.
        var cmd = new byte[] { 0x01, 0x10, 0x00, 0x00, 0x00 };
        var reply = new byte[17];
        var read = (ReadResult)Native.IPGetData(4, cmd, 16, reply, address);
        Check("IPGetData: " + read, read == ReadResult.Done);
        Check("the command's checksum is in its spare byte", cmd[4] == 0x11);
        Check("reply " + Hex(reply), reply.Take(8).SequenceEqual(new byte[] { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77 })
                                     && Sum(reply, 16) == reply[16]);
        var refused = (ReadResult)Native.IPGetData(4, cmd, -1, new byte[1], address);
        Check("IPGetData with a negative length: " + refused, refused == ReadResult.NoReply);

        var writeCmd = new byte[] { 0x01, 0x20, 0x00, 0x00, 0x00 };
        var data = new byte[] { 0xDE, 0xAD, 0xBE, 0xEF, 0x00 };
        var write = (WriteResult)Native.IPSendData(4, writeCmd, 4, data, address);
        Check("IPSendData: " + write, write == WriteResult.Done);
        Check("both checksums in their spare bytes", writeCmd[4] == 0x21 && data[4] == 0x38);

        // 100, 200 and 250, three bytes each, most significant first.
        var entries = new byte[] { 0x00, 0x00, 0x64, 0x00, 0x00, 0xC8, 0x00, 0x00, 0xFA };
        var list = (BlackListResult)Native.IPsendBlack(1, 3, entries, address);
        Check("IPsendBlack: " + list, list == BlackListResult.Done);
        var empty = (BlackListResult)Native.IPsendBlack(1, 0, entries, address);
        Check("IPsendBlack with no entries: " + empty, empty == BlackListResult.EmptyList);

        // Port 0: nothing can listen there, so the connection is refused at
        // once, on the device's own loopback address.
        Check("ipConnectDevice gives no socket where nothing listens",
              Native.ipConnectDevice(address, 0) == Native.NoSocket);
        int sock = Native.ipConnectDevice(address, port);
        Check("ipConnectDevice gives a handle", sock != Native.NoSocket);
        if (sock == Native.NoSocket) return 1;

        // A read by hand: the frame carries its own checksum, the host checks the reply's and acknowledges.
        var held = new byte[17];
        var comm = (HeldResult)Native.IPComm(5, new byte[] { 0x01, 0x10, 0x00, 0x00, 0x11 }, 17, held, 0, sock);
        Check("IPComm: " + comm, comm == HeldResult.Done);
        Check("the held reply is the one-shot reply", held.SequenceEqual(reply));
        var ack = (HeldResult)Native.IPComm(2, new byte[] { 0x02, 0x4F }, 0, null, 0, sock);
        Check("IPComm sending 02 4F: " + ack, ack == HeldResult.Done);

        var present = new byte[7];
        var presence = (PresenceResult)Native.iPonNet(5, present, sock);
        Check("iPonNet: " + presence, presence == PresenceResult.Done);
        Check("out " + Hex(present), present.SequenceEqual(new byte[] { 0x05, 0x01, 0x06, 0x10, 0x20, 0x30, 0x05 }));

        var nothing = (HeldResult)Native.IPComm(-1, new byte[1], 0, null, 0, sock);
        Check("IPComm with a negative length: " + nothing, nothing == HeldResult.SendFailed);
        Check("ipCloseDevice gives 0", Native.ipCloseDevice(sock) == 0);

        return failures == 0 ? 0 : 1;
    }
}
