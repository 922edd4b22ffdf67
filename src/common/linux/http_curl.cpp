// The HTTP client on libcurl. Each request runs its own easy handle inside a
// multi handle, so that a stop request can wake the wait at once
// (curl_multi_wakeup) instead of waiting for the next progress tick.

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "common/guarded.h"
#include "common/http.h"
#include "common/http_detail.h"
#include "common/proxy_env.h"
#include "common/text.h"
#include "common/url.h"

namespace corvane::common::http {
namespace {

using namespace detail;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

std::once_flag globalInit;
CURLcode globalInitResult = CURLE_OK;

// State shared with the libcurl callbacks of one exchange.
struct Exchange {
  const Request* request = nullptr;
  CURL* easy = nullptr;
  std::stop_token stop;
  Response response;
  std::size_t received = 0;
  bool inHead = false;     // between a status line and its blank line
  bool finalHead = false;  // the head of the final response has ended
  bool headCalled = false;
  bool stoppedByHead = false;
  bool stoppedByBody = false;
  std::optional<Error> bodyError;
};

// Hands the final head to the request's onHead, once; false stops the
// exchange there.
bool deliverHead(Exchange& x) {
  if (x.headCalled) return true;
  x.headCalled = true;
  x.finalHead = true;
  long code = 0;
  curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code != 0) x.response.status = static_cast<int>(code);
  char* effective = nullptr;
  curl_easy_getinfo(x.easy, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective) x.response.finalUrl = effective;
  if (x.request->onHead && !x.request->onHead(x.response)) {
    x.stoppedByHead = true;
    return false;
  }
  return true;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (hasPrefix(line, "HTTP/")) {
    // A new response begins (after a redirect or an informational reply):
    // only the last one's headers are kept.
    x.response.headers.clear();
    x.inHead = true;
    x.finalHead = false;
    const int status = statusOfLine(line);
    x.response.status = status;
    return n;
  }
  if (!x.inHead) return n;  // trailers
  if (trimOws(line).empty()) {
    x.inHead = false;
    const int status = x.response.status;
    x.finalHead = status >= 200 && !followsRedirect(*x.request, status, x.response.headers);
    // The head is complete: callers learn the status before any body byte,
    // also when the body never comes.
    if (x.finalHead && !deliverHead(x)) return 0;
    return n;
  }
  addHeaderLine(x.response.headers, line);
  return n;
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (!deliverHead(x)) return 0;
  const std::size_t room = x.request->maxBody - x.received;
  const std::size_t take = std::min(n, room);
  if (take > 0) {
    std::string_view chunk(data, take);
    if (x.request->onBody) {
      auto more = x.request->onBody(chunk);
      if (!more) {
        x.bodyError = more.error();
        return 0;
      }
      if (!*more) {
        x.received += take;
        x.stoppedByBody = true;
        return 0;
      }
    } else {
      x.response.body.append(chunk);
    }
    x.received += take;
  }
  if (take < n) {
    x.response.truncated = true;
    return 0;
  }
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& x = *static_cast<Exchange*>(user);
  return x.stop.stop_requested() ? 1 : 0;
}

// Multi handles whose connection caches outlive a request. A request takes
// one (or a new one when all are busy) and gives it back at its end, so a
// later request finds the earlier one's idle connections.
class MultiPool {
 public:
  MultiPtr take() {
    {
      auto idle = idle_.lock();
      if (!idle->empty()) {
        MultiPtr m = std::move(idle->back());
        idle->pop_back();
        return m;
      }
    }
    return MultiPtr(curl_multi_init());
  }
  void give(MultiPtr m) { idle_.lock()->push_back(std::move(m)); }

 private:
  Locked<std::vector<MultiPtr>> idle_;
};

class CurlClient final : public Client {
 public:
  CurlClient() = default;
  explicit CurlClient(std::unique_ptr<MultiPool> pool) : pool_(std::move(pool)) {}
  Result<Response> send(const Request& request, std::stop_token stop) const override;

 private:
  // Null for the default client: every request closes its connections.
  std::unique_ptr<MultiPool> pool_;
};

Result<Response> CurlClient::send(const Request& request, std::stop_token stop) const {
  auto checked = checkRequest(request);
  if (!checked) return std::unexpected(checked.error());
  const std::string& prefix = checked->prefix;
  std::string proxyUrl = request.proxy;
  // A socks5 proxy resolves the target's name itself, as Go's SOCKS dialer
  // has it do; curl's "socks5" would look the name up here.
  if (!proxyUrl.empty() && parseUrl(proxyUrl)->scheme == "socks5") {  // parses: checked
    proxyUrl = "socks5h" + proxyUrl.substr(proxyUrl.find(':'));
  }

  std::call_once(globalInit, [] { globalInitResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (globalInitResult != CURLE_OK) return fail(prefix + curl_easy_strerror(globalInitResult));

  EasyPtr easy(curl_easy_init());
  MultiPtr multi = pool_ ? pool_->take() : MultiPtr(curl_multi_init());
  if (!easy || !multi) return fail(prefix + "out of memory");
  // The multi handle goes back to the pool on every way out; the easy handle
  // has left it by then (every return after curl_multi_add_handle removes
  // it first).
  struct GiveBack {
    MultiPool* pool;
    MultiPtr& multi;
    ~GiveBack() {
      if (pool && multi) pool->give(std::move(multi));
    }
  } giveBack{pool_.get(), multi};
  CURL* h = easy.get();

  Exchange x;
  x.request = &request;
  x.easy = h;
  x.stop = stop;
  char errbuf[CURL_ERROR_SIZE] = {};

  SlistPtr headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  bool headersOk = true;
  bool hasContentType = false;
  for (const Header& f : request.headers.list()) {
    if (equalFoldAscii(f.name, "Content-Type")) hasContentType = true;
    // "Name;" is curl's way of sending a header with an empty value.
    headersOk &= addHeader(f.value.empty() ? f.name + ";" : f.name + ": " + f.value);
  }
  if (request.body) {
    // curl would otherwise add a form content type and "Expect: 100-continue".
    if (!hasContentType) headersOk &= addHeader("Content-Type:");
    headersOk &= addHeader("Expect:");
  }
  if (!headersOk) return fail(prefix + "out of memory");

  const long timeoutMs = static_cast<long>(
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count()));

  curl_easy_setopt(h, CURLOPT_URL, checked->wire.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  if (request.connectTimeout > Duration::zero()) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(
                         1, std::chrono::duration_cast<std::chrono::milliseconds>(request.connectTimeout).count())));
  }
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, request.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBodyData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
  // A cancelled request must not wait for a name look-up still running in
  // the resolver thread.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
#endif
  // The proxy is the request's alone: setting both options keeps
  // http_proxy, NO_PROXY and friends of the environment out ("*" bypasses
  // any proxy for a direct request, "" lets the given one serve every host).
  curl_easy_setopt(h, CURLOPT_PROXY, proxyUrl.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, request.proxy.empty() ? "*" : "");
  if (!request.userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.userAgent.c_str());
  if (request.acceptGzip) {
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return fail(prefix + "out of memory");

  CURLcode result = CURLE_OK;
  bool canceled = false;
  bool headTimedOut = false;
  {
    std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
    // curl has no limit of its own on the wait for the response head: the
    // loop keeps it, waking in time for it.
    const auto headDeadline = request.headTimeout > Duration::zero()
                                  ? std::chrono::steady_clock::now() + request.headTimeout
                                  : std::chrono::steady_clock::time_point::max();
    int running = 1;
    for (;;) {
      if (stop.stop_requested()) {
        canceled = true;
        break;
      }
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi.get(), h);
        return fail(prefix + curl_multi_strerror(mc));
      }
      if (running == 0) break;
      int waitMs = 1000;
      if (!x.finalHead && headDeadline != std::chrono::steady_clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(headDeadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          headTimedOut = true;
          break;
        }
        waitMs = static_cast<int>(std::min<std::int64_t>(waitMs, left.count()));
      }
      mc = curl_multi_poll(multi.get(), nullptr, 0, waitMs, nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi.get(), h);
        return fail(prefix + curl_multi_strerror(mc));
      }
    }
    if (!canceled && !headTimedOut) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
      }
    }
  }
  curl_multi_remove_handle(multi.get(), h);

  const std::string codeForPhase = x.finalHead ? std::string(kBodyError) : std::string();
  if (canceled || result == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(canceledError(*checked, codeForPhase));
  if (headTimedOut) return std::unexpected(headTimeoutError(*checked));
  if (result == CURLE_WRITE_ERROR || result == CURLE_OK) {
    if (x.bodyError) return std::unexpected(*x.bodyError);
    if (result == CURLE_OK || x.stoppedByHead || x.stoppedByBody || x.response.truncated) {
      x.response.stopped = x.stoppedByBody;
      long code = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      x.response.status = static_cast<int>(code);
      char* effective = nullptr;
      curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
      if (effective) x.response.finalUrl = effective;
      return std::move(x.response);
    }
  }
  if (result == CURLE_OPERATION_TIMEDOUT) return std::unexpected(timeoutError(*checked, codeForPhase));
  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
  return std::unexpected(libraryError(*checked, request, std::move(text), codeForPhase));
}

}  // namespace

const Client& defaultClient() {
  static const CurlClient client;
  return client;
}

std::unique_ptr<Client> newSession() { return std::make_unique<CurlClient>(std::make_unique<MultiPool>()); }

}  // namespace corvane::common::http
