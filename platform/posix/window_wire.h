// The bytes that carry one window message between processes, over a Unix-domain stream socket.
//
// One connection carries one message. The sender writes a fixed header and, for WM_COPYDATA, the
// record's bytes:
//
//   +-------+------+---------+------------+--------+--------+--------+----------------------+
//   | magic | kind | message | dataLength | wParam | lParam | dwData | dataLength bytes ... |
//   |  u32  | u32  |   u32   |    u32     |  u64   |  i64   |  u64   |  (WM_COPYDATA only)  |
//   +-------+------+---------+------------+--------+--------+--------+----------------------+
//
// For a send the receiver answers with a reply (magic, reserved, the callback's result as i64)
// and closes; for a post it closes without answering. Both ends run on the same machine, so the
// fields are in the machine's byte order. The receiver refuses a header whose magic or kind is
// wrong, a post of WM_COPYDATA, data on any other message, and data longer than
// HostWindow_MaxCopyDataBytes.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t WindowWire_Magic = 0x57565254u;       // "TRVW"
inline constexpr std::uint32_t WindowWire_ReplyMagic = 0x52565254u;  // "TRVR"
inline constexpr std::uint32_t WindowWire_KindSend = 1;
inline constexpr std::uint32_t WindowWire_KindPost = 2;

struct WindowWireHeader {
  std::uint32_t magic;
  std::uint32_t kind;
  std::uint32_t message;
  std::uint32_t dataLength;
  std::uint64_t wParam;
  std::int64_t lParam;  // WM_COPYDATA: 0 (an address means nothing in another process)
  std::uint64_t dwData;
};
static_assert(sizeof(WindowWireHeader) == 40);

struct WindowWireReply {
  std::uint32_t magic;
  std::uint32_t reserved;
  std::int64_t result;
};
static_assert(sizeof(WindowWireReply) == 16);
