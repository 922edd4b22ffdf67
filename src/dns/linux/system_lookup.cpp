// The system's resolver through glibc's asynchronous getaddrinfo, so that a
// look-up can be given up at its limit or on a stop request without
// waiting for the resolver's own time-outs.
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/sockaddr.h"
#include "dns/client.h"

namespace corvane::dns {

namespace {

// The request and its buffers; glibc writes into it until it notifies, so
// it lives until then even when the caller has given up.
struct Request {
  std::string name;
  addrinfo hints{};
  gaicb cb{};
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;  // under mu

  ~Request() {
    if (cb.ar_result) freeaddrinfo(cb.ar_result);
  }
};

void notify(sigval v) {
  auto* keep = static_cast<std::shared_ptr<Request>*>(v.sival_ptr);
  {
    std::lock_guard lock((*keep)->mu);
    (*keep)->done = true;
  }
  (*keep)->cv.notify_all();
  delete keep;
}

}  // namespace

common::Result<std::vector<common::IpAddr>> systemLookupIPv4(std::string_view name, common::Duration limit,
                                                             std::stop_token stop) {
  auto req = std::make_shared<Request>();
  req->name = std::string(name);
  req->hints.ai_family = AF_INET;
  req->hints.ai_socktype = SOCK_STREAM;
  req->cb.ar_name = req->name.c_str();
  req->cb.ar_request = &req->hints;
  gaicb* list[1] = {&req->cb};
  auto* keep = new std::shared_ptr<Request>(req);
  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD;
  ev.sigev_notify_function = notify;
  ev.sigev_value.sival_ptr = keep;
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &ev); rc != 0) {
    delete keep;
    return common::fail(std::string("lookup ") + req->name + ": " + gai_strerror(rc));
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::unique_lock lock(req->mu);
    if (!req->cv.wait_until(lock, stop, deadline, [&] { return req->done; })) {
      lock.unlock();
      // A request that never began is taken off glibc's queue and will not
      // notify; one under way notifies when it ends and frees itself then.
      if (gai_cancel(&req->cb) == EAI_CANCELED) delete keep;
      return common::fail("lookup " + req->name + ": i/o timeout");
    }
  }
  if (int rc = gai_error(&req->cb); rc != 0) {
    return common::fail(std::string("lookup ") + req->name + ": " + gai_strerror(rc));
  }
  std::vector<common::IpAddr> out;
  for (const addrinfo* ai = req->cb.ar_result; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
    const auto ip = common::ipOfSockaddr(ai->ai_addr);
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

}  // namespace corvane::dns
