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

}  // namespace

common::Result<std::vector<common::IpAddr>> systemLookupIPv4(std::string_view name, common::Duration limit,
                                                             std::stop_token stop) {
  WsaInit wsa;
  if (!wsa.ok) return common::fail(lookupError(name, WSAGetLastError()));
  auto wide = common::win::widen(name);
  ADDRINFOEXW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) return common::fail(lookupError(name, static_cast<int>(GetLastError())));
  PADDRINFOEXW result = nullptr;
  HANDLE cancel = nullptr;
  int rc = GetAddrInfoExW(wide.c_str(), nullptr, NS_DNS, nullptr, &hints, &result, nullptr, &ov, nullptr, &cancel);
  if (rc == WSA_IO_PENDING) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool finished = false;
    while (!finished) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline || stop.stop_requested()) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      finished = WaitForSingleObject(ov.hEvent, static_cast<DWORD>(std::min<long long>(left, 100))) == WAIT_OBJECT_0;
    }
    if (!finished) {
      GetAddrInfoExCancel(&cancel);
      // The cancelled request completes at once; the overlapped structure
      // must outlive it.
      WaitForSingleObject(ov.hEvent, INFINITE);
      if (result) FreeAddrInfoExW(result);
      CloseHandle(ov.hEvent);
      return common::fail("lookup " + std::string(name) + ": i/o timeout");
    }
    rc = GetAddrInfoExOverlappedResult(&ov);
  }
  CloseHandle(ov.hEvent);
  if (rc != 0) {
    if (result) FreeAddrInfoExW(result);
    return common::fail(lookupError(name, rc));
  }
  std::vector<common::IpAddr> out;
  for (const ADDRINFOEXW* ai = result; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
    const auto ip = common::ipOfSockaddr(ai->ai_addr);
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  if (result) FreeAddrInfoExW(result);
  return out;
}

}  // namespace corvane::dns
