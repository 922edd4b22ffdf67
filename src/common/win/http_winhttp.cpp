// The HTTP client on WinHTTP. Each request runs on its own session in
// asynchronous mode: every step completes through the status callback, so
// the waiting thread can give up at once on a stop request or at the time
// limit (it then closes the handles and waits only for WinHTTP to let go of
// them). Redirects are followed here, not by WinHTTP, so that every 3xx with
// a Location is followed, the count is bounded and each hop stays http(s);
// gzip bodies are decoded here with zlib, so that the body cap counts
// decoded bytes.

#include <windows.h>
#include <winhttp.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "common/base64.h"
#include "common/http.h"
#include "common/http_detail.h"
#include "common/text.h"
#include "common/url.h"
#include "common/win/win_text.h"

namespace corvane::common::http {
namespace {

using namespace detail;
using win::narrow;
using win::widen;

// Signals between the status callback of one request handle and the thread
// waiting on its steps. Held by both: a closed handle may still report (its
// last report is HANDLE_CLOSING), and the waiting thread does not wait for
// that after a stop or at the time limit.
struct Pending {
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // a step completed or failed
  DWORD error = 0;                                             // of the step that failed
  DWORD bytes = 0;                                             // available or read by the last step
  std::atomic<int> holders{2};

  void release() {
    if (holders.fetch_sub(1) == 1) delete this;
  }

 private:
  ~Pending() { CloseHandle(done); }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
  auto* p = reinterpret_cast<Pending*>(context);
  if (p == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: SetEvent(p->done); break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      p->bytes = *static_cast<DWORD*>(info);
      SetEvent(p->done);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      p->bytes = infoLength;
      SetEvent(p->done);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      p->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
      if (p->error == 0) p->error = ERROR_WINHTTP_INTERNAL_ERROR;
      SetEvent(p->done);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: p->release(); break;
    default: break;
  }
}

// WinHTTP's own errors have their texts in its module, not the system's.
std::string errorText(DWORD error) {
  if (error < WINHTTP_ERROR_BASE || error > WINHTTP_ERROR_LAST) return win::errorText(error);
  wchar_t* buf = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                     GetModuleHandleW(L"winhttp.dll"), error, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n && buf ? narrow(std::wstring_view(buf, n)) : std::string();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "WinHTTP error " + std::to_string(error);
  return text;
}

struct InternetDeleter {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using InternetPtr = std::unique_ptr<void, InternetDeleter>;

// How a step ended.
enum class Step { kDone, kFailed, kStopped, kTimedOut };

// One exchange with its handles; the request handle is replaced on each
// redirect hop.
class Exchange {
 public:
  // session: a session of a longer-lived client for this request's proxy,
  // or null for one of the exchange's own.
  Exchange(const Request& request, const Checked& checked, std::stop_token stop, HINTERNET session)
      : request_(request),
        checked_(checked),
        stop_(std::move(stop)),
        deadline_(std::chrono::steady_clock::now() + request.timeout),
        shared_(session) {}
  ~Exchange() {
    closeRequest();
    CloseHandle(stopped_);
  }

  Result<Response> run();

 private:
  Step wait(std::chrono::steady_clock::time_point deadline);
  Step wait() { return wait(deadline_); }
  Step await(BOOL started);
  void closeRequest();
  Error stepError(Step step, const std::string& code);
  Error winError(DWORD error, const std::string& code);
  Result<void> openHop(const Url& url, const std::string& wire, const std::string& method, const std::string* body);
  Result<void> readHead(Response& response);
  Result<void> readBody(Response& response);
  Result<void> deliver(std::string_view chunk, Response& response, bool& full);

  const Request& request_;
  const Checked& checked_;
  std::stop_token stop_;
  std::chrono::steady_clock::time_point deadline_;
  HANDLE stopped_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // the caller's stop request
  Pending* pending_ = nullptr;                                    // of the current request handle
  HINTERNET shared_ = nullptr;
  InternetPtr session_;  // the exchange's own, when it has no shared one
  InternetPtr connection_;
  HINTERNET request_handle_ = nullptr;
  bool finalHead_ = false;
  std::size_t received_ = 0;
};

Step Exchange::wait(std::chrono::steady_clock::time_point deadline) {
  HANDLE events[] = {pending_->done, stopped_};
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return Step::kTimedOut;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const DWORD r = WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(std::min<long long>(ms, 60'000)));
    if (r == WAIT_OBJECT_0) return pending_->error != 0 ? Step::kFailed : Step::kDone;
    if (r == WAIT_OBJECT_0 + 1) return Step::kStopped;
    if (r != WAIT_TIMEOUT) {
      pending_->error = GetLastError();
      return Step::kFailed;
    }
  }
}

// A step that may complete at once or later through the callback.
Step Exchange::await(BOOL started) {
  if (!started) {
    pending_->error = GetLastError();
    return Step::kFailed;
  }
  return wait();
}

void Exchange::closeRequest() {
  if (pending_ == nullptr) return;
  if (request_handle_ != nullptr) {
    WinHttpCloseHandle(request_handle_);
    request_handle_ = nullptr;
  } else {
    pending_->release();  // no handle ever held it
  }
  pending_->release();
  pending_ = nullptr;
}

Error Exchange::winError(DWORD error, const std::string& code) {
  if (error == ERROR_WINHTTP_TIMEOUT) return timeoutError(checked_, code);
  if (error == ERROR_WINHTTP_OPERATION_CANCELLED && stop_.stop_requested()) return canceledError(checked_, code);
  return libraryError(checked_, request_, errorText(error), code);
}

Error Exchange::stepError(Step step, const std::string& code) {
  switch (step) {
    case Step::kStopped: return canceledError(checked_, code);
    case Step::kTimedOut: return timeoutError(checked_, code);
    default: return winError(pending_->error, code);
  }
}

Result<void> Exchange::openHop(const Url& url, const std::string& wire, const std::string& method,
                               const std::string* body) {
  closeRequest();
  connection_.reset();
  pending_ = new Pending;
  const std::string code;

  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  const std::wstring wideUrl = widen(wire);
  if (!WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &parts)) return std::unexpected(winError(GetLastError(), code));
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.empty()) target = L"/";
  const bool https = url.scheme == "https";

  connection_.reset(WinHttpConnect(shared_ != nullptr ? shared_ : session_.get(), host.c_str(), parts.nPort, 0));
  if (!connection_) return std::unexpected(winError(GetLastError(), code));
  request_handle_ = WinHttpOpenRequest(
      connection_.get(), widen(method).c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES,
      WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY | (https ? WINHTTP_FLAG_SECURE : 0));
  if (request_handle_ == nullptr) return std::unexpected(winError(GetLastError(), code));
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(pending_);
  WinHttpSetOption(request_handle_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context));
  DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
  WinHttpSetOption(request_handle_, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof(disable));
  // The time limit is kept here over the whole exchange; WinHTTP's own
  // limits only keep a single step from outliving it, and the connection's
  // from outliving connectTimeout.
  const auto toMs = [](Duration d) {
    return static_cast<int>(
        std::clamp<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), 1, 0x7fffffff));
  };
  const int whole = toMs(request_.timeout + std::chrono::seconds(1));
  const int connect =
      request_.connectTimeout > Duration::zero() ? std::min(whole, toMs(request_.connectTimeout)) : whole;
  WinHttpSetTimeouts(request_handle_, connect, connect, whole, whole);
  if (https && request_.http2) {
    // Offered through ALPN where this WinHTTP can; older ones keep HTTP/1.1.
    DWORD protocols = WINHTTP_PROTOCOL_FLAG_HTTP2;
    WinHttpSetOption(request_handle_, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &protocols, sizeof(protocols));
  }

  std::wstring headers;
  for (const Header& f : request_.headers.list()) {
    headers += widen(f.name + ": " + f.value + "\r\n");
  }
  if (!request_.userAgent.empty()) headers += widen("User-Agent: " + request_.userAgent + "\r\n");
  if (request_.acceptGzip) headers += L"Accept-Encoding: gzip\r\n";
  if (!request_.proxy.empty()) {
    // The proxy's credentials go with the first request (Basic), as the
    // Linux client sends them; WinHTTP's own authentication is off.
    auto proxy = parseUrl(request_.proxy);
    if (proxy && proxy->user) {
      const std::string pair = proxy->user->username + ":" + proxy->user->password;
      const std::string value = "Basic " + base64::encode(pair);
      if (https) {
        // The tunnel request (CONNECT) carries only what WinHTTP is given
        // as proxy credentials.
        WinHttpSetCredentials(request_handle_, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                              widen(proxy->user->username).c_str(), widen(proxy->user->password).c_str(), nullptr);
      } else {
        headers += widen("Proxy-Authorization: " + value + "\r\n");
      }
    }
  }

  const DWORD bodySize = body ? static_cast<DWORD>(body->size()) : 0;
  Step step = await(WinHttpSendRequest(
      request_handle_, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
      headers.empty() ? 0 : static_cast<DWORD>(-1L), body ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA,
      bodySize, bodySize, context));
  if (step != Step::kDone) return std::unexpected(stepError(step, code));
  // The wait for the head has a limit of its own when the request sets one.
  const auto headDeadline = request_.headTimeout > Duration::zero()
                                ? std::min(deadline_, std::chrono::steady_clock::now() + request_.headTimeout)
                                : deadline_;
  if (!WinHttpReceiveResponse(request_handle_, nullptr)) {
    pending_->error = GetLastError();
    return std::unexpected(stepError(Step::kFailed, code));
  }
  step = wait(headDeadline);
  if (step == Step::kTimedOut && headDeadline < deadline_) return std::unexpected(headTimeoutError(checked_));
  if (step != Step::kDone) return std::unexpected(stepError(step, code));
  return {};
}

Result<void> Exchange::readHead(Response& response) {
  DWORD size = 0;
  WinHttpQueryHeaders(request_handle_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request_handle_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                           &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::unexpected(winError(GetLastError(), ""));
  }
  raw.resize(size / sizeof(wchar_t));
  const std::string head = narrow(raw);
  response.headers.clear();
  response.status = 0;
  std::size_t at = 0;
  bool first = true;
  while (at < head.size()) {
    std::size_t end = head.find('\n', at);
    if (end == std::string::npos) end = head.size();
    std::string_view line(head.data() + at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      response.status = statusOfLine(line);
      first = false;
    } else {
      addHeaderLine(response.headers, line);
    }
    at = end + 1;
  }
  return {};
}

// Hands decoded body bytes on, up to the cap; `full` is set once the cap is
// reached.
Result<void> Exchange::deliver(std::string_view chunk, Response& response, bool& full) {
  const std::size_t room = request_.maxBody - received_;
  const std::size_t take = std::min(chunk.size(), room);
  if (take > 0) {
    if (request_.onBody) {
      auto more = request_.onBody(chunk.substr(0, take));
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        // The caller has what it wanted: a success that reads no further.
        received_ += take;
        response.stopped = true;
        full = true;
        return {};
      }
    } else {
      response.body.append(chunk.substr(0, take));
    }
    received_ += take;
  }
  if (take < chunk.size()) {
    response.truncated = true;
    full = true;
  }
  return {};
}

struct Inflater {
  z_stream z{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
};

Result<void> Exchange::readBody(Response& response) {
  const std::string code(kBodyError);
  const bool gzip = request_.acceptGzip && equalFoldAscii(trimOws(response.headers.get("Content-Encoding")), "gzip");
  Inflater inflater;
  if (gzip) {
    if (inflateInit2(&inflater.z, 16 + MAX_WBITS) != Z_OK)
      return std::unexpected(Error(checked_.prefix + "gzip: out of memory", code));
    inflater.ready = true;
  }
  std::string buffer(64 * 1024, '\0');
  std::string decoded(64 * 1024, '\0');
  bool full = false;
  bool streamEnd = false;
  while (!full) {
    pending_->error = 0;
    Step step = await(WinHttpQueryDataAvailable(request_handle_, nullptr));
    if (step != Step::kDone) return std::unexpected(stepError(step, code));
    if (pending_->bytes == 0) break;
    const DWORD want = std::min<DWORD>(pending_->bytes, static_cast<DWORD>(buffer.size()));
    step = await(WinHttpReadData(request_handle_, buffer.data(), want, nullptr));
    if (step != Step::kDone) return std::unexpected(stepError(step, code));
    const DWORD got = pending_->bytes;
    if (got == 0) break;
    if (!gzip) {
      if (auto r = deliver(std::string_view(buffer.data(), got), response, full); !r) return r;
      continue;
    }
    if (streamEnd) continue;  // bytes after the gzip member are ignored
    inflater.z.next_in = reinterpret_cast<Bytef*>(buffer.data());
    inflater.z.avail_in = got;
    while (inflater.z.avail_in > 0 && !full && !streamEnd) {
      inflater.z.next_out = reinterpret_cast<Bytef*>(decoded.data());
      inflater.z.avail_out = static_cast<uInt>(decoded.size());
      const int rc = inflate(&inflater.z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return std::unexpected(Error(checked_.prefix + "gzip: invalid compressed data", code));
      }
      const std::size_t out = decoded.size() - inflater.z.avail_out;
      if (auto r = deliver(std::string_view(decoded.data(), out), response, full); !r) return r;
      if (rc == Z_STREAM_END) streamEnd = true;
      if (rc == Z_BUF_ERROR && out == 0) break;
    }
  }
  if (gzip && !streamEnd && !full) {
    return std::unexpected(Error(checked_.prefix + "gzip: unexpected end of compressed data", code));
  }
  return {};
}

// The URL a Location names, resolved against the URL it came from.
std::string resolveLocation(const Url& base, std::string_view location) {
  const std::size_t colon = location.find(':');
  const std::size_t slash = location.find_first_of("/?#");
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    return std::string(location);  // has its own scheme
  }
  const std::string origin = base.scheme + "://" + base.host;
  if (hasPrefix(location, "//")) return base.scheme + ":" + std::string(location);
  if (hasPrefix(location, "/")) return origin + std::string(location);
  std::string path = base.escapedPath();
  if (hasPrefix(location, "?")) return origin + (path.empty() ? "/" : path) + std::string(location);
  const std::size_t dir = path.rfind('/');
  path = dir == std::string::npos ? "/" : path.substr(0, dir + 1);
  return origin + path + std::string(location);
}

// A session in asynchronous mode with the request's proxy (or none), whose
// steps complete through onStatus.
InternetPtr openSession(const std::string& proxy) {
  std::wstring proxyName;
  if (!proxy.empty()) {
    auto parsed = parseUrl(proxy);  // checked before
    proxyName = widen("http://" + parsed->host);
  }
  // No agent name: it would become a User-Agent header; it is sent (or not)
  // with the request's own headers instead.
  InternetPtr session(WinHttpOpen(
      nullptr, proxyName.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
      proxyName.empty() ? WINHTTP_NO_PROXY_NAME : proxyName.c_str(), WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (!session) return session;
  if (WinHttpSetStatusCallback(session.get(), &onStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK) {
    return InternetPtr();
  }
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols));
  }
  return session;
}

Result<Response> Exchange::run() {
  if (shared_ == nullptr) {
    session_ = openSession(request_.proxy);
    if (!session_) return std::unexpected(winError(GetLastError(), ""));
  }

  std::stop_callback wake(stop_, [this] { SetEvent(stopped_); });
  if (stop_.stop_requested()) return std::unexpected(canceledError(checked_, ""));

  Url url = checked_.url;
  std::string wire = checked_.wire;
  std::string method = request_.method;
  const std::string* body = request_.body ? &*request_.body : nullptr;
  Response response;
  for (int hop = 0;; ++hop) {
    if (auto r = openHop(url, wire, method, body); !r) return std::unexpected(r.error());
    if (auto r = readHead(response); !r) return std::unexpected(r.error());
    response.finalUrl = wire;
    if (!followsRedirect(request_, response.status, response.headers)) break;
    if (hop == kMaxRedirects) {
      return std::unexpected(Error(checked_.prefix + "stopped after " + std::to_string(kMaxRedirects) + " redirects"));
    }
    const std::string next = resolveLocation(url, response.headers.get("Location"));
    auto nextWire = wireUrl(next);
    if (!nextWire) {
      return std::unexpected(
          Error(checked_.prefix + "redirect: " + nextWire.error().message(), std::string(kRequestError)));
    }
    auto nextUrl = parseUrl(next);
    url = *std::move(nextUrl);
    wire = *std::move(nextWire);
    // As browsers (and libcurl) do: 303 turns into GET, and so does a POST
    // answered by 301 or 302; other answers repeat the request as it was.
    const int status = response.status;
    if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      body = nullptr;
    }
  }

  finalHead_ = true;
  if (request_.onHead && !request_.onHead(response)) return response;
  if (method == "HEAD") return response;
  if (auto r = readBody(response); !r) return std::unexpected(r.error());
  return response;
}

// Checks the request and refuses what WinHTTP cannot do before anything is
// sent; the checked request on success.
Result<Checked> prepare(const Request& request, const std::stop_token& stop) {
  auto checked = checkRequest(request);
  if (!checked) return checked;
  if (!request.proxy.empty()) {
    // WinHTTP speaks plain HTTP to its proxy: neither a TLS connection to
    // the proxy nor SOCKS.
    auto proxy = parseUrl(request.proxy);  // parses: checked
    if (proxy->scheme != "http") {
      return std::unexpected(Error(checked->prefix + "unsupported proxy " + quote(proxy->scheme + "://" + proxy->host),
                                   std::string(kRequestError)));
    }
  }
  if (stop.stop_requested()) return std::unexpected(canceledError(*checked, ""));
  return checked;
}

class WinHttpClient final : public Client {
 public:
  Result<Response> send(const Request& request, std::stop_token stop) const override {
    auto checked = prepare(request, stop);
    if (!checked) return std::unexpected(checked.error());
    Exchange exchange(request, *checked, std::move(stop), nullptr);
    return exchange.run();
  }
};

// WinHTTP keeps the idle connections of a session for its later requests;
// this client keeps one session per proxy until it is destroyed.
class SessionClient final : public Client {
 public:
  Result<Response> send(const Request& request, std::stop_token stop) const override {
    auto checked = prepare(request, stop);
    if (!checked) return std::unexpected(checked.error());
    HINTERNET session = nullptr;
    {
      std::lock_guard lock(mu_);
      auto& slot = sessions_[request.proxy];
      if (!slot) slot = openSession(request.proxy);
      session = slot.get();
      if (session == nullptr) {
        sessions_.erase(request.proxy);
        return std::unexpected(libraryError(*checked, request, errorText(GetLastError()), ""));
      }
    }
    Exchange exchange(request, *checked, std::move(stop), session);
    return exchange.run();
  }

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, InternetPtr> sessions_;
};

}  // namespace

const Client& defaultClient() {
  static const WinHttpClient client;
  return client;
}

std::unique_ptr<Client> newSession() { return std::make_unique<SessionClient>(); }

}  // namespace corvane::common::http
