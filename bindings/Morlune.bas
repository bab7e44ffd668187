Attribute VB_Name = "Morlune"
' Morlune for VB6 and VBA: the eleven exports of Morlune.dll.
'
' Morlune.dll is a 32-bit DLL with stdcall exports, the only convention VB
' can call (any other gives run-time error 49, "Bad DLL calling convention").
' VBA 7 (Office 2010 and later) declares with PtrSafe, in the #If VBA7 branch
' below; VB6 and VBA 6 do not know the word and take the #Else branch.
' 64-bit Office cannot load a 32-bit DLL at all: use 32-bit Office. There
' PtrSafe still lets the rest of a project compile, where a Declare without
' it would stop the whole project.
'
' Every argument and every result is a 32-bit value: a VB Long. Buffers pass
' as the first element of a Byte array (ByRef ... As Byte), never as a String.
' Address text passes ByVal As String: VB hands the DLL a NUL-terminated ANSI
' copy. Each Declare names its export with Alias, since VB is not
' case-sensitive and its editor may change the case of a Declare's name to
' that of another identifier, while the DLL's names are.
'
' IPGetData and IPSendData write the checksum of cmd into cmd(cmdLen) and
' IPSendData that of data into data(dataLen): dimension those arrays one
' byte longer than the length you pass (Dim cmd(4) As Byte holds 4 bytes and
' the spare). IPGetData's reply needs replyLen + 1 bytes.
Option Explicit

#If VBA7 Then
Public Declare PtrSafe Function IPComm Lib "Morlune.dll" Alias "IPComm" (ByVal sendLen As Long, ByRef sendBuf As Byte, ByVal recvLen As Long, ByRef recvBuf As Byte, ByVal reserved As Long, ByVal sock As Long) As Long
Public Declare PtrSafe Function IPGetData Lib "Morlune.dll" Alias "IPGetData" (ByVal cmdLen As Long, ByRef cmd As Byte, ByVal replyLen As Long, ByRef reply As Byte, ByVal ipText As String) As Long
Public Declare PtrSafe Function IPSearch Lib "Morlune.dll" Alias "IPSearch" (ByVal reserved As Long) As Long
Public Declare PtrSafe Function IPSendData Lib "Morlune.dll" Alias "IPSendData" (ByVal cmdLen As Long, ByRef cmd As Byte, ByVal dataLen As Long, ByRef data As Byte, ByVal ipText As String) As Long
Public Declare PtrSafe Function IPSetIPAddr Lib "Morlune.dll" Alias "IPSetIPAddr" (ByVal reserved1 As Long, ByVal reserved2 As Long, ByVal reserved3 As Long) As Long
Public Declare PtrSafe Function IPget Lib "Morlune.dll" Alias "IPget" (ByVal sendLen As Long, ByRef sendBuf As Byte, ByVal recvLen As Long, ByRef recvBuf As Byte, ByVal sock As Long) As Long
Public Declare PtrSafe Function IPsend Lib "Morlune.dll" Alias "IPsend" (ByVal sendLen As Long, ByRef sendBuf As Byte, ByVal dataLen As Long, ByVal reserved As Long, ByVal sock As Long) As Long
Public Declare PtrSafe Function IPsendBlack Lib "Morlune.dll" Alias "IPsendBlack" (ByVal deviceNo As Long, ByVal entryCount As Long, ByRef entries As Byte, ByVal ipText As String) As Long
Public Declare PtrSafe Function iPonNet Lib "Morlune.dll" Alias "iPonNet" (ByVal deviceNo As Long, ByRef out As Byte, ByVal sock As Long) As Long
Public Declare PtrSafe Function ipCloseDevice Lib "Morlune.dll" Alias "ipCloseDevice" (ByVal sock As Long) As Long
Public Declare PtrSafe Function ipConnectDevice Lib "Morlune.dll" Alias "ipConnectDevice" (ByVal ipText As String, ByVal port As Long) As Long
#Else
Public Declare Function IPComm Lib "Morlune.dll" Alias "IPComm" (ByVal sendLen As Long, ByRef sendBuf As Byte, ByVal recvLen As Long, ByRef recvBuf As Byte, ByVal reserved As Long, ByVal sock As Long) As Long
Public Declare Function IPGetData Lib "Morlune.dll" Alias "IPGetData" (ByVal cmdLen As Long, ByRef cmd As Byte, ByVal replyLen As Long, ByRef reply As Byte, ByVal ipText As String) As Long
Public Declare Function IPSearch Lib "Morlune.dll" Alias "IPSearch" (ByVal reserved As Long) As Long
Public Declare Function IPSendData Lib "Morlune.dll" Alias "IPSendData" (ByVal cmdLen As Long, ByRef cmd As Byte, ByVal dataLen As Long, ByRef data As Byte, ByVal ipText As String) As Long
Public Declare Function IPSetIPAddr Lib "Morlune.dll" Alias "IPSetIPAddr" (ByVal reserved1 As Long, ByVal reserved2 As Long, ByVal reserved3 As Long) As Long
Public Declare Function IPget Lib "Morlune.dll" Alias "IPget" (ByVal sendLen As Long, ByRef sendBuf As Byte, ByVal recvLen As Long, ByRef recvBuf As Byte, ByVal sock As Long) As Long
Public Declare Function IPsend Lib "Morlune.dll" Alias "IPsend" (ByVal sendLen As Long, ByRef sendBuf As Byte, ByVal dataLen As Long, ByVal reserved As Long, ByVal sock As Long) As Long
Public Declare Function IPsendBlack Lib "Morlune.dll" Alias "IPsendBlack" (ByVal deviceNo As Long, ByVal entryCount As Long, ByRef entries As Byte, ByVal ipText As String) As Long
Public Declare Function iPonNet Lib "Morlune.dll" Alias "iPonNet" (ByVal deviceNo As Long, ByRef out As Byte, ByVal sock As Long) As Long
Public Declare Function ipCloseDevice Lib "Morlune.dll" Alias "ipCloseDevice" (ByVal sock As Long) As Long
Public Declare Function ipConnectDevice Lib "Morlune.dll" Alias "ipConnectDevice" (ByVal ipText As String, ByVal port As Long) As Long
#End If

' ipConnectDevice when its one connection attempt failed
Public Const mlNoSocket As Long = -1

' IPGetData
Public Const mlReadDone As Long = 0           ' reply received, checksum right, acknowledged
Public Const mlReadNoConnection As Long = 1   ' no connection in two attempts
Public Const mlReadNoReply As Long = 2        ' command not sent whole, no reply byte, or a negative length
Public Const mlReadShortReply As Long = 3     ' the reply stopped early
Public Const mlReadBadChecksum As Long = 4    ' the reply is complete but its checksum is wrong

' IPSendData
Public Const mlWriteDone As Long = 0          ' acknowledged with 02 4F, or no acknowledgement due
Public Const mlWriteNoConnection As Long = 1  ' no connection, or the device closed instead of answering
Public Const mlWriteSendFailed As Long = 2    ' a send or the answer's read failed, or a negative length
Public Const mlWriteNoAnswer As Long = 3      ' no answer within the wait, or only one byte
Public Const mlWriteWrongAnswer As Long = 4   ' two bytes that are not 02 4F

' IPsendBlack
Public Const mlBlackListDone As Long = 0          ' acknowledged
Public Const mlBlackListNoConnection As Long = 1  ' no connection in two attempts, or no 02 4F in time
Public Const mlBlackListSendFailed As Long = 2    ' the header or a chunk of the list was not sent whole
Public Const mlBlackListEmpty As Long = 6          ' entryCount 0 or negative: nothing sent

' IPComm, IPget
Public Const mlHeldDone As Long = 0           ' sent whole, and the whole reply arrived
Public Const mlHeldSendFailed As Long = -1    ' the send failed or was short
Public Const mlHeldShortReply As Long = -2    ' fewer than recvLen bytes arrived

' IPsend
Public Const mlHeldSendDone As Long = 0       ' sent, and dataLen is 0 or 02 4F arrived
Public Const mlHeldSendSendFailed As Long = -1 ' the send failed or was short
Public Const mlHeldSendNoAck As Long = 1      ' no 02 4F: silence, the device closed, or other bytes

' iPonNet
Public Const mlPresenceDone As Long = 0       ' both stages answered (out written only if the device echoed its number)
Public Const mlPresenceSendFailed As Long = -1 ' a header's send failed
Public Const mlPresenceShortReply As Long = 3 ' a reply stayed short; out untouched
