#include "sub/fetch.h"

#include <utility>

#include "common/format.h"
#include "common/proxy_env.h"
#include "common/text.h"
#include "common/url.h"
#include "i18n/i18n.h"
#include "sub/title.h"
#include "sub/unpack.h"

namespace corvane::sub {
namespace {

namespace http = common::http;
using i18n::T;

// What every request of one fetch shares.
struct Session {
  std::stop_token stop;
  std::string userAgent;
  std::string proxy;  // "" for the environment's choice
  Limits limits;
  http::EnvironmentProxy environment;
};

struct Fetched {
  std::string body;
  http::Headers headers;
};

[[nodiscard]] common::Result<Fetched> get(const Session& session, std::string_view address) {
  const std::string_view url = common::trimSpace(address);
  if (auto parsed = common::parseUrl(url); !parsed) return std::unexpected(parsed.error());

  http::Request request;
  request.url = std::string(url);
  request.userAgent = session.userAgent;
  request.proxy = session.proxy;
  if (request.proxy.empty()) {
    // With no proxy given, the environment's proxy variables decide, as for
    // any download of a program that runs without the core.
    auto viaEnvironment = session.environment.proxyFor(url);
    if (!viaEnvironment) return common::fail(common::errorf(T("下载订阅失败: %w"), viaEnvironment.error()));
    request.proxy = std::move(*viaEnvironment);
  }
  request.timeout = session.limits.request;
  request.maxBody = session.limits.body;
  request.acceptGzip = true;
  // Only a 200 answer is read; anything else fails below.
  request.onHead = [](const http::Response& head) { return head.status == 200; };

  auto response = http::send(request, session.stop);
  if (!response) {
    const common::Error& cause = response.error();
    // A body that breaks off while being read is reported as it is; a
    // failed exchange, a time-out before the answer and a cancellation say
    // that the download failed.
    if (cause.is(http::kBodyError) && !cause.is(http::kCanceledError)) return std::unexpected(cause);
    return common::fail(common::errorf(T("下载订阅失败: %w"), cause));
  }
  if (response->status != 200) {
    return common::fail(common::errorf(T("下载订阅失败: HTTP %d"), response->status));
  }
  return Fetched{unpack(std::move(response->body), session.limits.body), std::move(response->headers)};
}

struct ProviderNodes {
  std::vector<link::Node> nodes;
  std::vector<std::string> skipped;
};

bool keeps(const Provider& provider, const std::optional<common::Regex>& filter,
           const std::optional<common::Regex>& exclude, const link::Node& node) {
  if (filter && !filter->match(node.name)) return false;
  if (exclude && exclude->match(node.name)) return false;
  return !(provider.excluded && provider.excluded(node));
}

// One provider after another, never in parallel; a failing provider only
// adds a skipped line.
ProviderNodes fetchProviders(const Session& session, const ContentReader& reader,
                             const std::vector<Provider>& providers) {
  static constexpr std::string_view kColon = "：";
  ProviderNodes out;
  for (std::size_t i = 0; i < providers.size(); ++i) {
    if (i == static_cast<std::size_t>(kMaxProviders)) {
      out.skipped.push_back(common::sprintf(T("proxy-providers 超过 %d 个，其余的没有下载"), kMaxProviders));
      break;
    }
    const Provider& provider = providers[i];
    auto fetched = get(session, provider.url);
    if (!fetched) {
      out.skipped.push_back(provider.name + std::string(kColon) + fetched.error().message());
      continue;
    }
    Parsed parsed = reader.read(fetched->body)->parse();
    const bool ownLines = !parsed.skipped.empty();
    std::move(parsed.skipped.begin(), parsed.skipped.end(), std::back_inserter(out.skipped));
    if (parsed.nodes.empty()) {
      if (!ownLines) {
        const std::string why = parsed.error ? parsed.error->message() : T("没有找到可用的节点");
        out.skipped.push_back(provider.name + std::string(kColon) + why);
      }
      continue;
    }
    const auto filter = nameFilter(provider.filter);
    const auto exclude = nameFilter(provider.exclude);
    for (link::Node& node : parsed.nodes) {
      if (!keeps(provider, filter, exclude, node)) continue;
      if (provider.apply) {
        if (std::string note = provider.apply(node); !note.empty()) out.skipped.push_back(std::move(note));
      }
      out.nodes.push_back(std::move(node));
    }
  }
  return out;
}

}  // namespace

std::optional<common::Regex> nameFilter(std::string_view pattern) {
  if (pattern.empty()) return std::nullopt;
  auto re = common::Regex::compile(pattern);
  if (!re) return std::nullopt;  // a broken pattern filters nothing
  return std::move(*re);
}

common::Result<Result> Fetch(std::stop_token stop, std::string_view url, std::string_view userAgent,
                             std::string_view proxy, const ContentReader& reader, const Limits& limits) {
  if (!proxy.empty()) {
    if (auto parsed = common::parseUrl(proxy); !parsed) return std::unexpected(parsed.error());
  }
  const Session session{stop, std::string(userAgent), std::string(proxy), limits,
                        http::EnvironmentProxy::fromEnvironment()};

  auto main = get(session, url);
  if (!main) return std::unexpected(main.error());

  // Read once: the nodes, the providers and the extras share what the
  // reader parsed.
  const std::unique_ptr<Document> doc = reader.read(main->body);
  Parsed parsed = doc->parse();
  Result out;
  out.nodes = std::move(parsed.nodes);
  out.skipped = std::move(parsed.skipped);
  std::optional<common::Error> error = std::move(parsed.error);

  const std::vector<Provider> providers = doc->providers(out.nodes);
  if (!providers.empty()) {
    ProviderNodes extra = fetchProviders(session, reader, providers);
    std::move(extra.nodes.begin(), extra.nodes.end(), std::back_inserter(out.nodes));
    if (!out.nodes.empty()) {
      error.reset();
    } else if (!extra.skipped.empty()) {
      error = common::Error(T("没有找到可用的节点。") + extra.skipped.front());
    }
    std::move(extra.skipped.begin(), extra.skipped.end(), std::back_inserter(out.skipped));
  }
  if (error) return std::unexpected(std::move(*error));

  out.clash = doc->extras();
  out.usage = parseUserInfo(main->headers.get("subscription-userinfo"));
  out.title = Title(main->headers);
  return out;
}

std::optional<store::HostMap> Result::NodeHosts() const {
  std::vector<std::string> servers;
  for (const link::Node& node : nodes) {
    auto server = node.outbound.member("server");
    if (!server || !server->is_string()) continue;
    if (auto& text = server->get_ref<std::string&>(); !text.empty()) servers.push_back(std::move(text));
  }
  return clash::NodeHosts(clash.get(), servers);
}

std::string AutoName(std::string_view name, const Result* result) {
  if (std::string_view given = common::trimSpace(name); !given.empty()) return std::string(given);
  if (result) return std::string(common::trimSpace(result->title));
  return {};
}

}  // namespace corvane::sub
