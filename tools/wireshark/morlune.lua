-- Morlune device protocol: the frames a host and a device exchange over TCP.
--
-- One-shot exchanges (read, write, black list) use the device port 8000;
-- held connections use ports the host names (preference "held_ports").
-- Frames carry no length or type of their own: what a run of bytes is
-- follows from the exchange so far, so each TCP stream is followed in order
-- on the first pass and what was found is kept per frame for later passes.
-- Pairing a request with a response needs the whole capture: with tshark,
-- use -2 (two passes).

local morlune = Proto("morlune", "Morlune device protocol")

local devicePort = 8000

local codeNames = {
    [0xA0] = "presence query, first stage",
    [0xB4] = "presence query, second stage",
    [0xA5] = "black-list download",
    [0xA1] = "read, 1 s wait",
    [0xC1] = "read, 1 s wait",
    [0xD1] = "read, 1 s wait",
    [0xB5] = "write, no acknowledgement",
    [0xB6] = "write, no acknowledgement",
}

local pf = {
    kind = ProtoField.string("morlune.type", "Type"),
    device = ProtoField.uint8("morlune.device", "Device number", base.DEC),
    command = ProtoField.uint8("morlune.command", "Command code", base.HEX, codeNames),
    param1 = ProtoField.uint8("morlune.param1", "First parameter", base.HEX),
    param2 = ProtoField.uint8("morlune.param2", "Second parameter", base.HEX),
    params = ProtoField.bytes("morlune.params", "Further command bytes"),
    checksum = ProtoField.uint8("morlune.checksum", "Checksum", base.HEX),
    checksumStatus = ProtoField.string("morlune.checksum.status", "Checksum status"),
    checksumComputed = ProtoField.uint8("morlune.checksum.computed", "Computed checksum", base.HEX),
    reply = ProtoField.bytes("morlune.reply", "Reply"),
    replyLength = ProtoField.uint32("morlune.reply.length", "Reply length (before the checksum)"),
    data = ProtoField.bytes("morlune.data", "Data block"),
    dataLength = ProtoField.uint32("morlune.data.length", "Data length (before the checksum)"),
    ack = ProtoField.bytes("morlune.ack", "Acknowledgement"),
    ackStatus = ProtoField.string("morlune.ack.status", "Acknowledgement status"),
    surplus = ProtoField.bytes("morlune.surplus", "Bytes beyond the answer"),
    zero = ProtoField.bytes("morlune.zero", "Zero bytes after a held read"),
    frame = ProtoField.bytes("morlune.frame", "Host frame"),
    unexpected = ProtoField.bytes("morlune.unexpected", "Bytes outside any exchange"),
    listLength = ProtoField.uint16("morlune.blacklist.length", "Data length", base.DEC),
    listPage = ProtoField.uint8("morlune.blacklist.page", "Page", base.HEX),
    listOffset = ProtoField.uint8("morlune.blacklist.offset", "Offset", base.HEX),
    listForm = ProtoField.string("morlune.blacklist.form", "Form"),
    listMask = ProtoField.uint8("morlune.blacklist.mask", "Bit mask", base.HEX),
    listBitmap = ProtoField.bytes("morlune.blacklist.bitmap", "Bitmap"),
    listCount = ProtoField.uint32("morlune.blacklist.count", "Numbers"),
    listExtent = ProtoField.uint32("morlune.blacklist.extent", "Bitmap covers 1 to"),
    listNumber = ProtoField.uint32("morlune.blacklist.number", "Number"),
    chunk = ProtoField.uint32("morlune.chunk", "Chunk length"),
    chunkPause = ProtoField.relative_time("morlune.chunk.pause", "Pause before this chunk"),
    stage = ProtoField.uint8("morlune.presence.stage", "Presence stage"),
    stagePause = ProtoField.relative_time("morlune.presence.pause", "Time since the first reply"),
    echo = ProtoField.string("morlune.presence.echo", "Device number echoed"),
    output = ProtoField.bytes("morlune.presence.output", "Output bytes"),
    responseIn = ProtoField.framenum("morlune.response_in", "Response in", base.NONE, frametype.RESPONSE),
    responseTo = ProtoField.framenum("morlune.response_to", "Request in", base.NONE, frametype.REQUEST),
    time = ProtoField.relative_time("morlune.time", "Time since the request"),
    part = ProtoField.string("morlune.part", "Part of"),
    continued = ProtoField.framenum("morlune.continued_in", "Frame continued in", base.NONE, frametype.NONE),
}
morlune.fields = pf

local ex = {
    badChecksum = ProtoExpert.new("morlune.checksum.bad.expert", "Bad checksum",
        expert.group.CHECKSUM, expert.severity.ERROR),
    shortAck = ProtoExpert.new("morlune.ack.short", "Acknowledgement of one byte: read as not acknowledged",
        expert.group.PROTOCOL, expert.severity.WARN),
    splitAck = ProtoExpert.new("morlune.ack.split",
        "Acknowledgement split across segments: the host's single read takes it as not acknowledged",
        expert.group.PROTOCOL, expert.severity.WARN),
    wrongAck = ProtoExpert.new("morlune.ack.wrong", "Answer is not the acknowledgement 02 4F",
        expert.group.PROTOCOL, expert.severity.WARN),
    shortPause = ProtoExpert.new("morlune.chunk.pause.short", "Pause between chunks shorter than chunk length + 300 ms",
        expert.group.SEQUENCE, expert.severity.WARN),
    earlyStage = ProtoExpert.new("morlune.presence.early", "Second stage sent less than 10 ms after the first reply",
        expert.group.SEQUENCE, expert.severity.WARN),
    walkStopped = ProtoExpert.new("morlune.blacklist.walk",
        "Bitmap ends short of its extent: the host's walk stopped early (repeat, step down, 0, or a number above 130000)",
        expert.group.PROTOCOL, expert.severity.WARN),
    numberZero = ProtoExpert.new("morlune.blacklist.zero",
        "Offset beyond 128: the number 0 encoded as a single entry",
        expert.group.PROTOCOL, expert.severity.WARN),
    noResponse = ProtoExpert.new("morlune.response.missing", "No response in the capture",
        expert.group.SEQUENCE, expert.severity.NOTE),
    unexpected = ProtoExpert.new("morlune.unexpected.expert", "Bytes outside any exchange",
        expert.group.PROTOCOL, expert.severity.WARN),
    stageParams = ProtoExpert.new("morlune.presence.params",
        "Second stage parameters differ from the first reply's bytes 0 and 1",
        expert.group.PROTOCOL, expert.severity.WARN),
}
morlune.experts = ex

morlune.prefs.held_ports = Pref.range("Held-connection ports", "",
    "Ports of held connections (the device side), e.g. 5000,6000-6010", 65535)

-- Only there when a protocol tree is built (not on tshark's bare first pass).
local tcpSeq = Field.new("tcp.seq")

-- Per capture: streams[n] follows TCP stream n; pieces[frame] lists the
-- parts of frames (PDUs) whose bytes arrived in that frame; followed[frame]
-- marks the frames already followed.
local streams, pieces, followed

function morlune.init()
    streams = {}
    pieces = {}
    followed = {}
end

local heldPorts = {}

local function parseRange(text)
    local set = {}
    for part in string.gmatch(text or "", "[^,%s]+") do
        local a, b = string.match(part, "^(%d+)-(%d+)$")
        if a then
            for port = tonumber(a), tonumber(b) do set[port] = true end
        elseif tonumber(part) then
            set[tonumber(part)] = true
        end
    end
    return set
end

local tcpTable = DissectorTable.get("tcp.port")
local registeredHeld = ""

function morlune.prefs_changed()
    if registeredHeld ~= "" then tcpTable:remove(registeredHeld, morlune) end
    registeredHeld = morlune.prefs.held_ports or ""
    if registeredHeld ~= "" then tcpTable:add(registeredHeld, morlune) end
    heldPorts = parseRange(registeredHeld)
end

local function sum8(s, first, last)
    local total = 0
    for i = first, last do total = total + s:byte(i) end
    return total % 256
end

local function hex(s)
    return (string.gsub(s, ".", function(c) return string.format("%02X ", c:byte()) end):gsub(" $", ""))
end

------------------------------------------------------------------------
-- Following a stream (first pass only)

local function newPdu(stream, kind, fromHost)
    return { kind = kind, fromHost = fromHost, bytes = "", segs = {}, stream = stream }
end

local function pair(request, response)
    if request and not request.response then
        request.response = response
        response.request = request
    end
end

local function isHeader(s, code)
    return #s == 5 and s:byte(2) == code and sum8(s, 1, 4) == s:byte(5)
end

-- Starts the PDU that the next bytes (`rest`, what is left of the segment)
-- open, by what the exchange expects now.
local function startPdu(st, fromHost, rest)
    local pdu
    if st.oneShot then
        if fromHost then
            if st.state == "start" then
                if isHeader(rest:sub(1, 5), 0xA5) then
                    pdu = newPdu(st, "listheader", true)
                    pdu.need = 5
                    st.state = "list"
                else
                    -- The host sends its command in one piece: the whole segment.
                    pdu = newPdu(st, "command", true)
                    pdu.need = #rest
                    st.state = "command"
                end
                st.request = pdu
            elseif st.state == "list" then
                pdu = newPdu(st, "list", true)
                st.state = "answer"
            elseif st.state == "command" then
                pdu = newPdu(st, "data", true)
                st.state = "answer"
            elseif st.state == "reply" and rest:sub(1, 2) == "\2\79" then
                pdu = newPdu(st, "hostack", true)
                pdu.need = 2
                pdu.acknowledges = st.reply
                st.reply.acknowledged = true
                st.state = "done"
            else
                pdu = newPdu(st, "unexpected", true)
            end
        else
            if st.state == "command" then
                pdu = newPdu(st, "reply", false)
                st.reply = pdu
                st.state = "reply"
                pair(st.request, pdu)
            elseif st.state == "answer" then
                pdu = newPdu(st, "answer", false)
                st.state = "done"
                pair(st.request, pdu)
            else
                pdu = newPdu(st, "unexpected", false)
            end
        end
    else
        if fromHost then
            local five = rest:sub(1, 5)
            if #rest == 5 and isHeader(five, 0xA0) then
                pdu = newPdu(st, "presence1", true)
                pdu.need = 5
                st.state = "presence1"
                st.stage1 = pdu
                st.request = pdu
            elseif #rest == 5 and isHeader(five, 0xB4) and five:byte(1) == 0 and st.stage1 then
                pdu = newPdu(st, "presence2", true)
                pdu.need = 5
                pdu.stage1 = st.stage1
                st.state = "presence2"
                st.request = pdu
            elseif #rest == 2 and rest == "\2\79" and st.state == "replied" then
                pdu = newPdu(st, "hostack", true)
                pdu.need = 2
                pdu.acknowledges = st.reply
                st.reply.acknowledged = true
                st.state = "idle"
            elseif #rest == 2 and rest == "\0\0" and st.state == "replied" then
                pdu = newPdu(st, "zero", true)
                pdu.need = 2
                st.state = "idle"
            else
                -- The host's own frame, as it wrote it: one send, one segment.
                pdu = newPdu(st, "frame", true)
                pdu.need = #rest
                st.state = "frame"
                st.request = pdu
            end
        else
            if st.state == "presence1" or st.state == "presence1done" then
                -- Bytes beyond the first 8 are the start of the second reply.
                local first = st.state == "presence1"
                pdu = newPdu(st, first and "presence1reply" or "presence2reply", false)
                pdu.need = first and 8 or 6
                st.state = first and "presence1done" or "idle"
                if first then
                    st.stage1.reply = pdu
                    pair(st.request, pdu)
                end
            elseif st.state == "presence2" then
                pdu = newPdu(st, "presence2reply", false)
                pdu.need = 6
                st.state = "idle"
                pdu.stage2 = st.request
                pair(st.request, pdu)
            elseif st.state == "frame" then
                pdu = newPdu(st, "heldreply", false)
                st.reply = pdu
                st.state = "replied"
                pair(st.request, pdu)
            else
                pdu = newPdu(st, "unexpected", false)
            end
        end
    end
    return pdu
end

local function follow(st, fromHost, bytes, frame, time, tvbOffset)
    local pos = 1
    while pos <= #bytes do
        local pdu = st.open
        if not pdu or pdu.fromHost ~= fromHost then
            pdu = startPdu(st, fromHost, bytes:sub(pos))
            st.open = pdu
        end
        -- A list block announces its length in its first 6 bytes.
        if pdu.kind == "list" and not pdu.need and #pdu.bytes + (#bytes - pos + 1) >= 6 then
            local prefix = (pdu.bytes .. bytes:sub(pos)):sub(1, 6)
            pdu.need = 6 + prefix:byte(3) + 256 * prefix:byte(4) + 1
        end
        local take = #bytes - pos + 1
        if pdu.need then take = math.min(take, pdu.need - #pdu.bytes) end
        local part = bytes:sub(pos, pos + take - 1)
        pdu.segs[#pdu.segs + 1] = { frame = frame, time = time, start = #pdu.bytes, len = take,
            tvbOffset = tvbOffset + pos - 1 }
        pdu.bytes = pdu.bytes .. part
        local list = pieces[frame] or {}
        pieces[frame] = list
        list[#list + 1] = { pdu = pdu, seg = #pdu.segs }
        pos = pos + take
        if pdu.need and #pdu.bytes >= pdu.need then st.open = nil end
    end
end

------------------------------------------------------------------------
-- Showing what was found

-- Seconds as a relative time.
local function span(seconds)
    local whole = math.floor(math.abs(seconds))
    local nanos = math.floor((math.abs(seconds) - whole) * 1e9 + 0.5)
    if seconds < 0 then return NSTime.new(-whole, -nanos) end
    return NSTime.new(whole, nanos)
end

local function lastFrame(pdu) return pdu.segs[#pdu.segs].frame end
local function lastTime(pdu) return pdu.segs[#pdu.segs].time end

-- The PDU's bytes as a tvb: the frame's own when they all came in it.
local function pduTvb(pdu, tvb, frame)
    if #pdu.segs == 1 and pdu.segs[1].frame == frame then
        return tvb:range(pdu.segs[1].tvbOffset, #pdu.bytes):tvb()
    end
    return ByteArray.new(pdu.bytes, true):tvb("Reassembled Morlune " .. pdu.kind)
end

local function closesWithChecksum(pdu)
    local n = #pdu.bytes
    return n >= 2 and sum8(pdu.bytes, 1, n - 1) == pdu.bytes:byte(n)
end

-- The block's last byte as its checksum over all the bytes before it.
local function addChecksum(tree, t, pdu)
    local n = #pdu.bytes
    local sent, computed = pdu.bytes:byte(n), sum8(pdu.bytes, 1, n - 1)
    local item = tree:add(pf.checksum, t(n - 1, 1))
    tree:add(pf.checksumStatus, t(n - 1, 1), sent == computed and "good" or "bad")
    if sent ~= computed then
        item:add_proto_expert_info(ex.badChecksum, string.format("Bad checksum %02X (should be %02X)", sent, computed))
    end
    tree:add(pf.checksumComputed, t(n - 1, 1), computed):set_generated()
end

local function addPairing(tree, pdu, visited)
    if pdu.response then
        tree:add(pf.responseIn, lastFrame(pdu.response)):set_generated()
    elseif pdu.request then
        tree:add(pf.responseTo, lastFrame(pdu.request)):set_generated()
        tree:add(pf.time, span(lastTime(pdu) - lastTime(pdu.request))):set_generated()
    elseif visited then
        local code = #pdu.bytes >= 3 and pdu.bytes:byte(2)
        if pdu.kind ~= "command" or (code ~= 0xB5 and code ~= 0xB6) then
            tree:add_proto_expert_info(ex.noResponse)
        end
    end
end

local function showCommand(tree, t, pdu, checked)
    local n = t:len()
    if n >= 2 then tree:add(pf.device, t(0, 1)) end
    if n >= 3 then tree:add(pf.command, t(1, 1)) end
    if n == 5 then
        tree:add(pf.param1, t(2, 1))
        tree:add(pf.param2, t(3, 1))
    elseif n > 3 then
        tree:add(pf.params, t(2, n - 3))
    end
    -- Held frames go out as the host wrote them: a checksum is shown when
    -- the last byte is one, and not demanded.
    if checked or closesWithChecksum(pdu) then
        addChecksum(tree, t, pdu)
    end
    local text = string.format("device %d", t(0, 1):uint())
    if n >= 3 then text = text .. string.format(", code %02X", t(1, 1):uint()) end
    return text
end

-- The device's answer where an acknowledgement is due.
local function showAnswer(tree, t, pdu)
    local n = t:len()
    local ackBytes = pdu.bytes:sub(1, 2)
    local item = tree:add(pf.ack, t(0, math.min(n, 2)))
    local status
    if ackBytes == "\2\79" then
        -- Both bytes must be there when the host reads once.
        status = (pdu.segs[1].len >= 2) and "complete" or "split"
    elseif n == 1 then
        status = "short"
    else
        status = "wrong"
    end
    tree:add(pf.ackStatus, t(0, math.min(n, 2)), status)
    if status == "split" then
        item:add_proto_expert_info(ex.splitAck)
    elseif status == "short" then
        item:add_proto_expert_info(ex.shortAck)
    elseif status == "wrong" then
        item:add_proto_expert_info(ex.wrongAck)
    end
    if n > 2 then tree:add(pf.surplus, t(2, n - 2)) end
    return "acknowledgement" .. (status == "complete" and "" or " (" .. status .. ")")
end

local function showReply(tree, t, pdu, visited)
    local n = t:len()
    -- The length is known once the host has acknowledged it, or when
    -- nothing more came in the whole capture. Before that (a single pass), a
    -- reply that closes with its checksum is taken as whole.
    local known = pdu.acknowledged or visited or closesWithChecksum(pdu)
    if n >= 2 then
        tree:add(pf.reply, t(0, n - 1))
        tree:add(pf.replyLength, n - 1):set_generated()
        if known then addChecksum(tree, t, pdu) end
    else
        tree:add(pf.reply, t(0, n))
    end
    return string.format("reply, %d bytes", n)
end

local function showHeldReply(tree, t, pdu)
    local n = t:len()
    if pdu.bytes == "\2\79" or pdu.bytes == "\2" then return showAnswer(tree, t, pdu) end
    tree:add(pf.reply, t(0, n))
    -- Checked only where the host acknowledged it.
    if pdu.acknowledged and n >= 2 then addChecksum(tree, t, pdu) end
    return string.format("reply, %d bytes", n)
end

local function showChunks(tree, pdu)
    local m = #pdu.bytes
    if m <= 20 then return end
    local function segAt(index)
        for _, seg in ipairs(pdu.segs) do
            if index >= seg.start and index < seg.start + seg.len then return seg end
        end
    end
    local chunks = tree:add(morlune, "Chunks")
    for start = 0, m - 1, 1000 do
        local len = math.min(1000, m - start)
        local item = chunks:add(pf.chunk, len)
        if start > 0 then
            local before, first = segAt(start - 1), segAt(start)
            local gap = (before == first) and 0 or (first.time - before.time)
            item:add(pf.chunkPause, span(gap))
            -- The pacing of docs/protocol.md#timing: the pause follows a whole
            -- chunk of 1000 bytes. 5 ms are allowed for a capture taken away
            -- from the host, where arrival times jitter.
            if gap < (1000 + 300 - 5) / 1000 then
                item:add_proto_expert_info(ex.shortPause,
                    string.format("Chunk at byte %d came %.0f ms after the one before; at least 1300 ms are due",
                        start, gap * 1000))
            end
        end
    end
end

local function showList(tree, t, pdu)
    local n = t:len()
    if n < 6 then
        tree:add(pf.data, t(0, n))
        return "list block (incomplete)"
    end
    local length = t(2, 2):le_uint()
    local page, offset = t(4, 1):uint(), t(5, 1):uint()
    tree:add_le(pf.listLength, t(2, 2))
    tree:add(pf.listPage, t(4, 1))
    tree:add(pf.listOffset, t(5, 1))
    local have = math.min(length, n - 6)
    -- One rule for both forms: data byte k stands for byte index
    -- page * 128 + offset + k, and its bit i for number 8 * index + i + 1.
    local numbers = {}
    for k = 0, have - 1 do
        local byte = t(6 + k, 1):uint()
        if byte ~= 0 then
            for i = 0, 7 do
                if bit32.band(byte, bit32.lshift(1, i)) ~= 0 then
                    numbers[#numbers + 1] = { (page * 128 + offset + k) * 8 + i + 1, 6 + k }
                end
            end
        end
    end
    local single = length == 1 and #numbers == 1
    tree:add(pf.listForm, single and "single entry" or "bitmap"):set_generated()
    if single then
        tree:add(pf.listMask, t(6, 1))
        if offset > 128 then tree:add_proto_expert_info(ex.numberZero) end
    elseif have > 0 then
        tree:add(pf.listBitmap, t(6, have))
    end
    tree:add(pf.listCount, #numbers):set_generated()
    if not single then
        tree:add(pf.listExtent, length * 8):set_generated()
        -- A strictly ascending list ends with its own extent, so its last
        -- data byte holds a bit, and a bitmap is sent for two or more.
        if have == length and (length == 0 or t(6 + length - 1, 1):uint() == 0 or #numbers < 2) then
            tree:add_proto_expert_info(ex.walkStopped)
        end
    end
    local list = tree:add(morlune, string.format("Numbers (%d)", #numbers))
    for _, entry in ipairs(numbers) do list:add(pf.listNumber, t(entry[2], 1), entry[1]) end
    if n == 6 + length + 1 then addChecksum(tree, t, pdu) end
    showChunks(tree, pdu)
    if single then return string.format("list block, single entry %d", numbers[1][1]) end
    return string.format("list block, bitmap of %d bytes, %d numbers", length, #numbers)
end

local function showData(tree, t, pdu, visited)
    local n = t:len()
    -- The block ends where the device answers (or, on the whole capture, at
    -- the end of the host's bytes); in a single pass, a block that closes
    -- with its checksum is taken as whole.
    local known = pdu.stream.open ~= pdu or visited or closesWithChecksum(pdu)
    if n >= 2 then
        tree:add(pf.data, t(0, n - 1))
        tree:add(pf.dataLength, n - 1):set_generated()
        if known then addChecksum(tree, t, pdu) end
    end
    showChunks(tree, pdu)
    return string.format("data block, %d bytes", n)
end

local function showPresenceReply(tree, t, pdu)
    tree:add(pf.reply, t(0, t:len()))
    if pdu.kind == "presence1reply" then
        tree:add(pf.stage, 1):set_generated()
        return "presence reply 1"
    end
    tree:add(pf.stage, 2):set_generated()
    local stage2 = pdu.stage2
    local stage1 = stage2 and stage2.stage1
    local first = stage1 and stage1.reply
    if first and #first.bytes == 8 and #pdu.bytes == 6 then
        local device = stage1.bytes:byte(1)
        local r1, r2 = first.bytes, pdu.bytes
        if r2:byte(2) == device then
            tree:add(pf.echo, "yes"):set_generated()
            local out = r2:sub(2, 4) .. r1:sub(3, 6)
            tree:add(pf.output, ByteArray.new(out, true):tvb("Presence output")()):set_generated()
            return "presence reply 2, output " .. hex(out)
        end
        tree:add(pf.echo, string.format("no (%d, asked %d): output not written", r2:byte(2), device)):set_generated()
    end
    return "presence reply 2"
end

local function showPresenceStage(tree, t, pdu)
    local stage = pdu.kind == "presence1" and 1 or 2
    tree:add(pf.stage, stage):set_generated()
    local text = showCommand(tree, t, pdu, true)
    local first = pdu.stage1 and pdu.stage1.reply
    if stage == 2 and first then
        local gap = pdu.segs[1].time - lastTime(first)
        local item = tree:add(pf.stagePause, span(gap))
        item:set_generated()
        if gap < 0.010 then item:add_proto_expert_info(ex.earlyStage) end
        if first.bytes:sub(1, 2) ~= pdu.bytes:sub(3, 4) then tree:add_proto_expert_info(ex.stageParams) end
    end
    return string.format("presence stage %d, %s", stage, text)
end

local labels = {
    command = "Command", listheader = "Black-list header", list = "List block", data = "Data block",
    reply = "Reply", answer = "Answer", hostack = "Acknowledgement (host)", frame = "Host frame",
    heldreply = "Held reply", zero = "Zero bytes", presence1 = "Presence stage 1",
    presence2 = "Presence stage 2", presence1reply = "Presence reply 1", presence2reply = "Presence reply 2",
    unexpected = "Unexpected bytes",
}

local function showPdu(root, tvb, pdu, frame, visited)
    local t = pduTvb(pdu, tvb, frame)
    local tree = root:add(morlune, t())
    tree:add(pf.kind, labels[pdu.kind]):set_generated()
    local text
    local k = pdu.kind
    if k == "command" or k == "listheader" then
        text = (k == "listheader" and "black-list header, " or "command, ") .. showCommand(tree, t, pdu, true)
    elseif k == "frame" then
        text = "host frame, " .. showCommand(tree, t, pdu, false)
    elseif k == "presence1" or k == "presence2" then
        text = showPresenceStage(tree, t, pdu)
    elseif k == "reply" then
        text = showReply(tree, t, pdu, visited)
    elseif k == "heldreply" then
        text = showHeldReply(tree, t, pdu)
    elseif k == "answer" then
        text = showAnswer(tree, t, pdu)
    elseif k == "hostack" then
        tree:add(pf.ack, t(0, 2))
        tree:add(pf.ackStatus, t(0, 2), "complete")
        text = "acknowledgement (host)"
    elseif k == "zero" then
        tree:add(pf.zero, t(0, 2))
        text = "zero bytes after a held read"
    elseif k == "list" then
        text = showList(tree, t, pdu)
    elseif k == "data" then
        text = showData(tree, t, pdu, visited)
    elseif k == "presence1reply" or k == "presence2reply" then
        text = showPresenceReply(tree, t, pdu)
    else
        tree:add(pf.unexpected, t()):add_proto_expert_info(ex.unexpected)
        text = "unexpected bytes"
    end
    if k ~= "hostack" and k ~= "zero" and k ~= "list" and k ~= "data" and k ~= "unexpected" then
        addPairing(tree, pdu, visited)
    end
    tree:append_text(": " .. text)
    return text
end

function morlune.dissector(tvb, pinfo, root)
    if tvb:len() == 0 then return 0 end
    local frame = pinfo.number
    -- Frames are followed once, in order, on the first pass that reaches
    -- them (tshark -2 may not run dissectors on its first pass). Only a
    -- later look at a frame knows the whole capture.
    local whole = followed[frame] ~= nil
    if not whole then
        followed[frame] = true
        local deviceSide = pinfo.dst_port
        if not (deviceSide == devicePort or heldPorts[deviceSide]) then deviceSide = pinfo.src_port end
        local fromHost = pinfo.dst_port == deviceSide
        local host, device = tostring(pinfo.src) .. ":" .. pinfo.src_port, tostring(pinfo.dst) .. ":" .. pinfo.dst_port
        if not fromHost then host, device = device, host end
        local id = host .. ">" .. device
        local st = streams[id]
        if not st then
            local oneShot = deviceSide == devicePort
            st = { oneShot = oneShot, state = oneShot and "start" or "idle", next = {} }
            streams[id] = st
        end
        -- A retransmission carries bytes already followed: only what lies
        -- beyond them is new.
        local seqField = tcpSeq()
        local seq = seqField and seqField() or st.next[fromHost] or 0
        local skip = math.max(0, (st.next[fromHost] or seq) - seq)
        if skip < tvb:len() then
            st.next[fromHost] = seq + tvb:len()
            follow(st, fromHost, tvb:raw(skip), frame, pinfo.abs_ts, skip)
        end
    end
    pinfo.cols.protocol = "Morlune"
    local list = pieces[frame]
    if not list then return tvb:len() end
    local infos = {}
    for _, piece in ipairs(list) do
        local pdu = piece.pdu
        if lastFrame(pdu) == frame and piece.seg == #pdu.segs then
            infos[#infos + 1] = showPdu(root, tvb, pdu, frame, whole)
        else
            local seg = pdu.segs[piece.seg]
            local item = root:add(morlune, tvb(seg.tvbOffset, seg.len),
                string.format("%s, bytes %d to %d (continued)", labels[pdu.kind], seg.start, seg.start + seg.len - 1))
            item:add(pf.part, labels[pdu.kind]):set_generated()
            if lastFrame(pdu) ~= frame then item:add(pf.continued, lastFrame(pdu)):set_generated() end
            infos[#infos + 1] = labels[pdu.kind] .. " (part)"
        end
    end
    pinfo.cols.info = (pinfo.src_port == devicePort or heldPorts[pinfo.src_port]) and
        ("Device → host: " .. table.concat(infos, "; ")) or ("Host → device: " .. table.concat(infos, "; "))
    return tvb:len()
end

tcpTable:add(devicePort, morlune)
