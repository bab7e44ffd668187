{ Morlune for Delphi and Free Pascal: the eleven exports of Morlune.dll.

  Morlune.dll is a 32-bit x86 DLL: build the host for Win32. The exports are
  stdcall, bound here by name; each one's ordinal is noted beside it for hosts
  that bind by index instead. Every argument and every result is a 32-bit
  value. On Linux, Free Pascal links the same declarations against
  libmorlune.so (-Fl for its directory), where the platform's one calling
  convention applies and the stdcall directive changes nothing.

  Buffers are yours; pass the address of the first byte (@buf[0]). IPGetData
  and IPSendData write the checksum of cmd into cmd[cmdLen], and IPSendData
  that of data into data[dataLen]: leave one spare byte after each.
  IPGetData's reply needs replyLen + 1 bytes. ipText is NUL-terminated dotted
  IPv4 text: PAnsiChar('192.0.2.10'), or PAnsiChar(AnsiString(s)) for a
  string variable (a Delphi string is UTF-16 since 2009). }
unit Morlune;

{$IFDEF FPC}
  {$MODE DELPHI}
{$ENDIF}

interface

const
{$IFDEF MSWINDOWS}
  MorluneLib = 'Morlune.dll';
{$ELSE}
  MorluneLib = 'morlune';
{$ENDIF}

  { ipConnectDevice when its one connection attempt failed }
  MorluneNoSocket = -1;

  { IPGetData }
  ReadDone = 0;             { reply received, checksum right, acknowledged }
  ReadNoConnection = 1;     { no connection in two attempts }
  ReadNoReply = 2;          { command not sent whole, no reply byte, or a negative length }
  ReadShortReply = 3;       { the reply stopped early }
  ReadBadChecksum = 4;      { the reply is complete but its checksum is wrong }

  { IPSendData }
  WriteDone = 0;            { acknowledged with 02 4F, or no acknowledgement due }
  WriteNoConnection = 1;    { no connection, or the device closed instead of answering }
  WriteSendFailed = 2;      { a send or the answer's read failed, or a negative length }
  WriteNoAnswer = 3;        { no answer within the wait, or only one byte }
  WriteWrongAnswer = 4;     { two bytes that are not 02 4F }

  { IPsendBlack }
  BlackListDone = 0;        { acknowledged }
  BlackListNoConnection = 1; { no connection in two attempts, or no 02 4F in time }
  BlackListSendFailed = 2;  { the header or a chunk of the list was not sent whole }
  BlackListEmpty = 6;       { entryCount 0 or negative: nothing sent }

  { IPComm, IPget }
  HeldDone = 0;             { sent whole, and the whole reply arrived }
  HeldSendFailed = -1;      { the send failed or was short }
  HeldShortReply = -2;      { fewer than recvLen bytes arrived }

  { IPsend }
  HeldSendDone = 0;         { sent, and dataLen is 0 or 02 4F arrived }
  HeldSendSendFailed = -1;  { the send failed or was short }
  HeldSendNoAck = 1;        { no 02 4F: silence, the device closed, or other bytes }

  { iPonNet }
  PresenceDone = 0;         { both stages answered (out written only if the device echoed its number) }
  PresenceSendFailed = -1;  { a header's send failed }
  PresenceShortReply = 3;   { a reply stayed short; out untouched }

{ ordinal 1 }
function IPComm(sendLen: LongInt; sendBuf: PByte; recvLen: LongInt; recvBuf: PByte;
  reserved: LongInt; sock: LongInt): LongInt; stdcall; external MorluneLib name 'IPComm';
{ ordinal 2 }
function IPGetData(cmdLen: LongInt; cmd: PByte; replyLen: LongInt; reply: PByte;
  ipText: PAnsiChar): LongInt; stdcall; external MorluneLib name 'IPGetData';
{ ordinal 3: always 1 }
function IPSearch(reserved: LongInt): LongInt; stdcall; external MorluneLib name 'IPSearch';
{ ordinal 4 }
function IPSendData(cmdLen: LongInt; cmd: PByte; dataLen: LongInt; data: PByte;
  ipText: PAnsiChar): LongInt; stdcall; external MorluneLib name 'IPSendData';
{ ordinal 5: always 0 }
function IPSetIPAddr(reserved1, reserved2, reserved3: LongInt): LongInt; stdcall;
  external MorluneLib name 'IPSetIPAddr';
{ ordinal 6 }
function IPget(sendLen: LongInt; sendBuf: PByte; recvLen: LongInt; recvBuf: PByte;
  sock: LongInt): LongInt; stdcall; external MorluneLib name 'IPget';
{ ordinal 7 }
function IPsend(sendLen: LongInt; sendBuf: PByte; dataLen: LongInt; reserved: LongInt;
  sock: LongInt): LongInt; stdcall; external MorluneLib name 'IPsend';
{ ordinal 8: entries are entryCount numbers of 3 bytes each, most significant first }
function IPsendBlack(deviceNo: LongInt; entryCount: LongInt; entries: PByte;
  ipText: PAnsiChar): LongInt; stdcall; external MorluneLib name 'IPsendBlack';
{ ordinal 9: out is 7 bytes }
function iPonNet(deviceNo: LongInt; out_: PByte; sock: LongInt): LongInt; stdcall;
  external MorluneLib name 'iPonNet';
{ ordinal 10: always 0; close each handle once }
function ipCloseDevice(sock: LongInt): LongInt; stdcall; external MorluneLib name 'ipCloseDevice';
{ ordinal 11: a socket handle, or MorluneNoSocket }
function ipConnectDevice(ipText: PAnsiChar; port: LongInt): LongInt; stdcall;
  external MorluneLib name 'ipConnectDevice';

implementation

end.
