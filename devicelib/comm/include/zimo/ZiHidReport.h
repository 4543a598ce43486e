// The HID feature-report rules of the token: which report id and length carry
// a frame, how long to wait between busy polls, and how a reply is taken out
// of a report. Portable, so the rules are unit-tested natively.
#pragma once

#include <zimo/ZiDefs.h>

#include <span>

// Smallest report: the id byte and 8 bytes (one command header).
constexpr DWORD ZI_HID_BLOCK_BASE_LEN = 9;
// Send and receive buffers: report id plus 2079 bytes.
constexpr DWORD ZI_HID_BUFFER_LEN = 2080;
// The first report byte of a token that is still working on the command.
constexpr BYTE ZI_HID_BUSY = 0x61;
// Reply header: SW1, SW2, data length (big-endian 16 bits).
constexpr DWORD ZI_REPLY_HEADER_LEN = 4;

// Report id and length for a buffer of nLen bytes counting the report id.
// NTE_BAD_LEN below the minimum block; E_INVALIDARG for null outputs.
HRESULT ZiHidReportForLength(DWORD nLen, DWORD nFeatureLen, BYTE* pbyReportId, DWORD* pnReportLen);

// Milliseconds to wait after the nBusy-th busy answer (counting from 0).
DWORD ZiHidBusyWaitMs(unsigned nBusy);

// Whether a wait of nWaitMs needs the system timer raised to 1 ms: only one
// shorter than a tick of the default timer (15.6 ms) does; a longer one (a
// busy token's second, a button wait) is off by at most a tick without it.
bool ZiHidWaitNeedsFineTimer(DWORD nWaitMs);

// Milliseconds to wait before the first poll: signing takes long.
DWORD ZiHidFirstWaitMs(std::span<const BYTE> command);

// Copies the reply frame out of a received report payload (the bytes after
// the report id). The stated length is bounded by what was received and by
// the caller's buffer (*pnReplyLen in, bytes copied out).
HRESULT ZiHidTakeReply(std::span<const BYTE> payload, BYTE* pbyReply, DWORD* pnReplyLen);
