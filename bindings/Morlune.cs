// Morlune for C# and other .NET languages: the eleven exports of Morlune.dll.
//
// Morlune.dll is a 32-bit x86 DLL. Build the host for x86
// (<PlatformTarget>x86</PlatformTarget>, or "Platform target: x86" in the
// project's build settings): an AnyCPU host runs as a 64-bit process on
// 64-bit Windows and fails with BadImageFormatException when it first calls
// into the DLL. The exports are stdcall; every argument and every result is a
// 32-bit value.
//
// Buffers are byte arrays and are yours: the library writes into the arrays
// you pass and keeps nothing after a call. IPGetData and IPSendData write the
// checksum of cmd into cmd[cmdLen] and IPSendData that of data into
// data[dataLen]: make those arrays one byte longer than the length you pass.
// IPGetData's reply needs replyLen + 1 bytes (the reply and its checksum).
// Addresses are dotted IPv4 text, passed as ANSI strings.
using System.Runtime.InteropServices;

namespace Morlune
{
    /// <summary>IPGetData: the one-shot read.</summary>
    public enum ReadResult
    {
        Done = 0,          // reply received, checksum right, acknowledged
        NoConnection = 1,  // no connection in two attempts
        NoReply = 2,       // command not sent whole, no reply byte, or a negative length
        ShortReply = 3,    // the reply stopped early
        BadChecksum = 4,   // the reply is complete but its checksum is wrong
    }

    /// <summary>IPSendData: the one-shot write.</summary>
    public enum WriteResult
    {
        Done = 0,          // acknowledged with 02 4F, or no acknowledgement due
        NoConnection = 1,  // no connection, or the device closed instead of answering
        SendFailed = 2,    // a send or the answer's read failed, or a negative length
        NoAnswer = 3,      // no answer within the wait, or only one byte
        WrongAnswer = 4,   // two bytes that are not 02 4F
    }

    /// <summary>IPsendBlack: the one-shot black-list download.</summary>
    public enum BlackListResult
    {
        Done = 0,          // acknowledged
        NoConnection = 1,  // no connection in two attempts, or no 02 4F in time
        SendFailed = 2,    // the header or a chunk of the list was not sent whole
        EmptyList = 6,     // entryCount 0 or negative: nothing sent
    }

    /// <summary>IPComm and IPget on a held connection.</summary>
    public enum HeldResult
    {
        Done = 0,          // sent whole, and the whole reply arrived
        SendFailed = -1,   // the send failed or was short
        ShortReply = -2,   // fewer than recvLen bytes arrived
    }

    /// <summary>IPsend on a held connection.</summary>
    public enum HeldSendResult
    {
        Done = 0,          // sent, and dataLen is 0 or 02 4F arrived
        SendFailed = -1,   // the send failed or was short
        NoAck = 1,         // no 02 4F: silence, the device closed, or other bytes
    }

    /// <summary>iPonNet, the presence query on a held connection.</summary>
    public enum PresenceResult
    {
        Done = 0,          // both stages answered (out written only if the device echoed its number)
        SendFailed = -1,   // a header's send failed
        ShortReply = 3,    // a reply stayed short; out untouched
    }

    public static class Native
    {
        public const string Library = "Morlune.dll";

        /// <summary>What ipConnectDevice returns when its one connection attempt failed.</summary>
        public const int NoSocket = -1;

        // Held connection: send sendLen bytes unchanged, receive exactly recvLen (HeldResult).
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int IPComm(int sendLen, [In] byte[] sendBuf, int recvLen, [In, Out] byte[] recvBuf,
                                        int reserved, int sock);

        // One-shot read from port 8000 of ipText (ReadResult). cmd: cmdLen + 1 bytes; reply: replyLen + 1.
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int IPGetData(int cmdLen, [In, Out] byte[] cmd, int replyLen, [In, Out] byte[] reply,
                                           string ipText);

        // Always 1.
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int IPSearch(int reserved);

        // One-shot write to port 8000 of ipText (WriteResult). cmd: cmdLen + 1 bytes; data: dataLen + 1.
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int IPSendData(int cmdLen, [In, Out] byte[] cmd, int dataLen, [In, Out] byte[] data,
                                            string ipText);

        // Always 0.
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int IPSetIPAddr(int reserved1, int reserved2, int reserved3);

        // As IPComm, then sends 00 00 after a complete reply (HeldResult).
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int IPget(int sendLen, [In] byte[] sendBuf, int recvLen, [In, Out] byte[] recvBuf, int sock);

        // Held connection: send, then unless dataLen is 0 wait for 02 4F (HeldSendResult).
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int IPsend(int sendLen, [In] byte[] sendBuf, int dataLen, int reserved, int sock);

        // One-shot black list (BlackListResult): entryCount numbers of 3 bytes each, most significant first.
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int IPsendBlack(int deviceNo, int entryCount, [In] byte[] entries, string ipText);

        // Presence query on a held connection (PresenceResult). out: 7 bytes.
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int iPonNet(int deviceNo, [In, Out] byte[] @out, int sock);

        // Closes a handle from ipConnectDevice, once. Always 0.
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int ipCloseDevice(int sock);

        // Opens a held connection: a socket handle, or NoSocket.
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int ipConnectDevice(string ipText, int port);
    }
}
