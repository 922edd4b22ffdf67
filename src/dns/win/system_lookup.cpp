// The system's resolver through GetAddrInfoExW with an event, so that a
// look-up can be given up at its limit or on a stop request.
// Winsock 2 comes before windows.h, which would pull in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>

#include "common/sockaddr.h"
#include "common/win/win_text.h"
#include "dns/client.h"

namespace corvane::dns {

namespace {

struct WsaInit {
  WsaInit() {
    WSADATA data;
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WsaInit() {
    if (ok) WSACleanup();
  }
  bool ok = false;
};

common::Error lookupError(std::string_view name, int code) {
  return common::Error("lookup " + std::string(name) + ": winapi error #" + std::to_string(code));
}

// The cancel and the overlapped result of GetAddrInfoExW, which the
// toolchain's headers do not declare: looked up by name on first use.
using CancelFn = INT(WSAAPI*)(LPHANDLE);
using OverlappedResultFn = INT(WSAAPI*)(LPOVERLAPPED);
struct AsyncCalls {
  CancelFn cancel = nullptr;
  OverlappedResultFn result = nullptr;
};
const AsyncCalls& asyncCalls() {
  static const AsyncCalls calls = [] {
    AsyncCalls c;
    if (HMODULE ws2 = GetModuleHandleW(L"ws2_32.dll")) {
      c.cancel = reinterpret_cast<CancelFn>(reinterpret_cast<void*>(GetProcAddress(ws2, "GetAddrInfoExCancel")));
      c.result = reinterpret_cast<OverlappedResultFn>(
          reinterpret_cast<void*>(GetProcAddress(ws2, "GetAddrInfoExOverlappedResult")));
    }
    return c;
  }();
  return calls;
}

// One look-up in flight; the system writes into it until it completes.
struct Pending {
  OVERLAPPED ov{};
  PADDRINFOEXW result = nullptr;
  HANDLE cancel = nullptr;
  ~Pending() {
    if (result) FreeAddrInfoExW(result);
    if (ov.hEvent) CloseHandle(ov.hEvent);
  }
};

}  // namespace

common::Result<std::vector<common::IpAddr>> systemLookupIPv4(std::string_view name, common::Duration limit,
                                                             std::stop_token stop) {
  WsaInit wsa;
  if (!wsa.ok) return common::fail(lookupError(name, WSAGetLastError()));
  const AsyncCalls& calls = asyncCalls();
  if (!calls.cancel || !calls.result) return common::fail(lookupError(name, ERROR_PROC_NOT_FOUND));
  auto wide = common::win::widen(name);
  ADDRINFOEXW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  auto p = std::make_unique<Pending>();
  p->ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!p->ov.hEvent) return common::fail(lookupError(name, static_cast<int>(GetLastError())));
  int rc =
      GetAddrInfoExW(wide.c_str(), nullptr, NS_DNS, nullptr, &hints, &p->result, nullptr, &p->ov, nullptr, &p->cancel);
  if (rc == WSA_IO_PENDING) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool finished = false;
    while (!finished) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline || stop.stop_requested()) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      finished = WaitForSingleObject(p->ov.hEvent, static_cast<DWORD>(std::min<long long>(left, 100))) == WAIT_OBJECT_0;
    }
    if (!finished) {
      calls.cancel(&p->cancel);
      // A cancelled request completes at once. One that does not is left
      // to the system with its buffers rather than freed under it.
      if (WaitForSingleObject(p->ov.hEvent, 5000) != WAIT_OBJECT_0) (void)p.release();
      return common::fail("lookup " + std::string(name) + ": i/o timeout");
    }
    rc = calls.result(&p->ov);
  }
  if (rc != 0) return common::fail(lookupError(name, rc));
  std::vector<common::IpAddr> out;
  // The toolchain declares ai_next with a type of another spelling.
  for (auto* ai = p->result; ai; ai = reinterpret_cast<PADDRINFOEXW>(ai->ai_next)) {
    if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
    const auto ip = common::ipOfSockaddr(ai->ai_addr);
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

}  // namespace corvane::dns
