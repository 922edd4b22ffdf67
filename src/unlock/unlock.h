#pragma once
// Whether six streaming and AI services work through a proxy: a few public
// pages of each service are requested through the proxy, and each answer
// becomes a status ("yes", "no", "partial", "failed"), maybe the region the
// service sees and a note.

#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/http.h"
#include "core/context.h"
#include "store/profiles.h"

namespace corvane::unlock {

struct Service {
  std::string ID;
  std::string Name;
};

// The services in the order of every result list.
const std::vector<Service>& Services();

// Where each service is reached: scheme and host, no trailing slash.
// Tests point them at loopback servers.
struct Hosts {
  std::string netflix = "https://www.netflix.com";
  std::string disney = "https://www.disneyplus.com";
  std::string youtube = "https://www.youtube.com";
  std::string chatgpt = "https://chatgpt.com";        // its trace page
  std::string chatgptApi = "https://api.openai.com";  // its compliance API
  std::string gemini = "https://gemini.google.com";
  std::string tiktok = "https://www.tiktok.com";
};

// The checks' client: its connections, the proxy and the time limit of
// every request.
using Client = common::http::Proxied;

// Checks every service through proxyUrl with one client of its own, each
// request bounded by timeout, and closes the client's connections at the
// end. The results are in the order of Services().
std::vector<store::UnlockResult> Check(const core::Context& ctx, std::string_view proxyUrl, common::Duration timeout,
                                       const Hosts& hosts = {});

// The six checks at once with the given client; never fails as a whole.
std::vector<store::UnlockResult> CheckWith(const core::Context& ctx, const Client& client, const Hosts& hosts = {});

}  // namespace corvane::unlock
