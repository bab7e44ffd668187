{ A Pascal host through bindings/Morlune.pas, run against the emulator's
  default scenario: host ADDRESS HELD_PORT. Prints one line per check and
  exits 1 if any failed. }
program host;

{$IFDEF FPC}
  {$MODE DELPHI}
{$ENDIF}

uses
  SysUtils, Morlune;

type
  TBytes7 = array[0..6] of Byte;

const
  FirstBytes: array[0..7] of Byte = ($00, $11, $22, $33, $44, $55, $66, $77);
  ReadFrame: array[0..4] of Byte = ($01, $10, $00, $00, $11);
  Ack: array[0..1] of Byte = ($02, $4F);
  Presence5: TBytes7 = ($05, $01, $06, $10, $20, $30, $05);
  { 100, 200 and 250, three bytes each, most significant first }
  Entries: array[0..8] of Byte = ($00, $00, $64, $00, $00, $C8, $00, $00, $FA);

var
  failures: Integer = 0;

procedure Check(const what: string; good: Boolean);
begin
  if good then WriteLn('ok   ', what) else WriteLn('FAIL ', what);
  if not good then Inc(failures);
end;

function Hex(const bytes: array of Byte): string;
var
  i: Integer;
begin
  Result := '';
  for i := 0 to High(bytes) do
    Result := Result + IntToHex(bytes[i], 2) + ' ';
end;

function Same(const a, b: array of Byte): Boolean;
begin
  Result := (Length(a) = Length(b)) and CompareMem(@a[0], @b[0], Length(a));
end;

function Sum(const bytes: array of Byte; count: Integer): Byte;
var
  i, total: Integer;
begin
  total := 0;
  for i := 0 to count - 1 do
    Inc(total, bytes[i]);
  Result := Byte(total and $FF);
end;

var
  address: AnsiString;
  port, result, sock: LongInt;
  cmd, writeCmd: array[0..4] of Byte;
  data: array[0..4] of Byte;
  reply, held: array[0..16] of Byte;
  present: TBytes7;
  spare: Byte;
begin
  address := AnsiString(ParamStr(1));
  port := StrToInt(ParamStr(2));

  Check('IPSetIPAddr gives 0', IPSetIPAddr(1, 2, 3) = 0);
  Check('IPSearch gives 1', IPSearch(7) = 1);

  { Four command bytes and the spare byte the checksum goes into; 16 reply bytes and theirs. }
  cmd[0] := $01; cmd[1] := $10; cmd[2] := $00; cmd[3] := $00; cmd[4] := $00;
  FillChar(reply, SizeOf(reply), 0);
  result := IPGetData(4, @cmd[0], 16, @reply[0], PAnsiChar(address));
  Check('IPGetData: ' + IntToStr(result), result = ReadDone);
  Check('the command''s checksum is in its spare byte', cmd[4] = $11);
  Check('reply ' + Hex(reply), CompareMem(@reply[0], @FirstBytes[0], 8) and (Sum(reply, 16) = reply[16]));
  result := IPGetData(4, @cmd[0], -1, @spare, PAnsiChar(address));
  Check('IPGetData with a negative length: ' + IntToStr(result), result = ReadNoReply);

  writeCmd[0] := $01; writeCmd[1] := $20; writeCmd[2] := $00; writeCmd[3] := $00; writeCmd[4] := $00;
  data[0] := $DE; data[1] := $AD; data[2] := $BE; data[3] := $EF; data[4] := $00;
  result := IPSendData(4, @writeCmd[0], 4, @data[0], PAnsiChar(address));
  Check('IPSendData: ' + IntToStr(result), result = WriteDone);
  Check('both checksums in their spare bytes', (writeCmd[4] = $21) and (data[4] = $38));

  result := IPsendBlack(1, 3, @Entries[0], PAnsiChar(address));
  Check('IPsendBlack: ' + IntToStr(result), result = BlackListDone);
  result := IPsendBlack(1, 0, @Entries[0], PAnsiChar(address));
  Check('IPsendBlack with no entries: ' + IntToStr(result), result = BlackListEmpty);

  { Port 0: nothing can listen there, so the connection is refused at
    once, on the device's own loopback address. }
  Check('ipConnectDevice gives no socket where nothing listens',
    ipConnectDevice(PAnsiChar(address), 0) = MorluneNoSocket);
  sock := ipConnectDevice(PAnsiChar(address), port);
  Check('ipConnectDevice gives a handle', sock <> MorluneNoSocket);
  if sock = MorluneNoSocket then Halt(1);

  { A read by hand: the frame carries its own checksum, the host checks the reply's and acknowledges. }
  FillChar(held, SizeOf(held), 0);
  result := IPComm(5, @ReadFrame[0], 17, @held[0], 0, sock);
  Check('IPComm: ' + IntToStr(result), result = HeldDone);
  Check('the held reply is the one-shot reply', Same(held, reply));
  result := IPComm(2, @Ack[0], 0, nil, 0, sock);
  Check('IPComm sending 02 4F: ' + IntToStr(result), result = HeldDone);

  FillChar(present, SizeOf(present), 0);
  result := iPonNet(5, @present[0], sock);
  Check('iPonNet: ' + IntToStr(result), result = PresenceDone);
  Check('out ' + Hex(present), Same(present, Presence5));

  result := IPComm(-1, @spare, 0, nil, 0, sock);
  Check('IPComm with a negative length: ' + IntToStr(result), result = HeldSendFailed);
  Check('ipCloseDevice gives 0', ipCloseDevice(sock) = 0);

  if failures <> 0 then Halt(1);
end.
