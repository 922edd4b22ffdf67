/*
 * Reads the program's arguments into a CommandLine and, from it, picks one of four ways to run,
 * each carried out by a hook of the caller. The service helper comes first, then applying an
 * update, then restoring the proxy, and the desktop program when none of these is asked for.
 * Processes to wait for are waited for before the last two, while an update gets its wait as a
 * callback. The TCP probe at the end stands apart from this and shares no state with it.
 */
#include "app/entry.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <charconv>
#include <limits>
#include <vector>

namespace corvane::app {

namespace {

constexpr std::string_view kServiceInstall = "--service-install";
constexpr std::string_view kServiceUninstall = "--service-uninstall";
constexpr std::string_view kApplyUpdate = "--apply-update=";
constexpr std::string_view kInstallDir = "--install-dir=";
constexpr std::string_view kOldVersion = "--old-version=";
constexpr std::string_view kWaitParent = "--wait-parent=";
constexpr std::string_view kMinimized = "--minimized";
constexpr std::string_view kReconnect = "--reconnect";
constexpr std::string_view kRestoreProxy = "--restore-proxy=";

// The value of the first argument with this prefix.
std::optional<std::string> firstValue(const std::vector<std::string>& args, std::string_view prefix) {
  for (const auto& a : args) {
    if (a.starts_with(prefix)) return a.substr(prefix.size());
  }
  return std::nullopt;
}

}  // namespace

// Digits only, so a sign or space is refused, and the result lies in 1 to the largest int. Ten
// characters always fit a long long; "2147483648" passes the length check and fails the range
// check.
std::optional<int> parsePid(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (v < 1 || v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(v);
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (const auto& a : args) {
    if (a == kServiceInstall || a == kServiceUninstall) cl.serviceHelper = true;
  }
  if (auto pkg = firstValue(args, kApplyUpdate)) {
    cl.applyUpdate =
        UpdateApply{*pkg, firstValue(args, kInstallDir).value_or(""), firstValue(args, kOldVersion).value_or("")};
  }
  // Only the first such argument counts here: if its number is malformed, this stays empty even
  // when a later one is valid. waitPids below collects every valid one up to the restore argument.
  if (auto wait = firstValue(args, kWaitParent)) cl.updateWaitPid = parsePid(*wait);
  for (const auto& a : args) {
    if (a.starts_with(kWaitParent)) {
      if (auto pid = parsePid(std::string_view(a).substr(kWaitParent.size()))) cl.waitPids.push_back(*pid);
    } else if (a == kMinimized) {
      cl.minimized = true;
    } else if (a == kReconnect) {
      cl.reconnect = true;
    } else if (a.starts_with(kRestoreProxy)) {
      cl.restoreProxy = a.substr(kRestoreProxy.size());
      // Later flags and waits are ignored, but the service and update arguments were searched for
      // in the whole list above.
      break;
    }
  }
  return cl;
}

int runEntry(const std::vector<std::string>& args, const EntryHooks& hooks) {
  const CommandLine cl = parseCommandLine(args);
  if (cl.serviceHelper) return hooks.serviceHelper(args);
  if (cl.applyUpdate) {
    // Refers to cl on this stack frame, so the hook may call it only before it returns.
    auto wait = [&] {
      if (cl.updateWaitPid) hooks.waitPid(*cl.updateWaitPid);
    };
    return hooks.applyUpdate(*cl.applyUpdate, wait) ? 0 : 1;
  }
  for (int pid : cl.waitPids) hooks.waitPid(pid);
  if (cl.restoreProxy) {
    hooks.restoreProxy(*cl.restoreProxy);
    return 0;
  }
  return hooks.runDesktop(cl);
}

bool tcpListening(std::string_view addr, common::Duration limit) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  // Splitting at the last colon keeps IPv6 whole: "[::1]:80" gives "::1" and "80".
  std::string host(addr.substr(0, colon));
  const std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  try {
    namespace asio = boost::asio;
    asio::io_context io;
    int portNumber = 0;
    auto [end, pec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    if (pec != std::errc() || end != port.data() + port.size() || portNumber < 1 || portNumber > 65535) return false;
    std::vector<asio::ip::tcp::endpoint> endpoints;
    boost::system::error_code ec;
    if (auto address = asio::ip::make_address(host, ec); !ec) {
      endpoints.emplace_back(address, static_cast<unsigned short>(portNumber));
    } else {
      asio::ip::tcp::resolver resolver(io);
      for (const auto& e : resolver.resolve(host, port, ec)) endpoints.push_back(e.endpoint());
      if (ec) return false;
    }
    asio::ip::tcp::socket socket(io);
    bool connected = false;
    asio::async_connect(socket, endpoints,
                        [&](const boost::system::error_code& e, const asio::ip::tcp::endpoint&) { connected = !e; });
    // Returns once the connect has finished or the limit has passed; on a timeout the handler has
    // not run and connected is still false. The name lookup above is outside this limit.
    io.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    return connected;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace corvane::app
