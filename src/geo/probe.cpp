#include "geo/probe.h"

#include <algorithm>
#include <vector>

#include "common/format.h"
#include "common/ip.h"
#include "common/json.h"
#include "common/text.h"
#include "common/url.h"
#include "geo/places.h"
#include "i18n/i18n.h"

namespace corvane::geo {

namespace http = common::http;
using common::Error;

namespace {

constexpr std::size_t kMeasureBody = 65536;
constexpr std::size_t kTraceBody = 16384;
constexpr std::size_t kAsnBody = 32768;

const Error kNoCountry("no country in the answer");
const Error kNoAsn("no ASN in the answer");

std::int64_t wholeMs(common::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A GET through the client within what is left of the context.
common::Result<http::Response> fetch(const core::Context& ctx, const http::Proxied& c, std::string url,
                                     std::size_t maxBody, bool json = false) {
  if (auto err = ctx.err(); !err) return std::unexpected(err.error());
  http::Request req = c.get(std::move(url), ctx.remaining(c.timeout));
  req.maxBody = maxBody;
  if (json) req.headers.add("Accept", "application/json");
  return c.client.send(req, ctx.stop);
}

// The body of a 200 answer; another status is "HTTP %d".
common::Result<std::string> fetchBody(const core::Context& ctx, const http::Proxied& c, std::string url,
                                      std::size_t maxBody, bool json = false) {
  auto res = fetch(ctx, c, std::move(url), maxBody, json);
  if (!res) return std::unexpected(res.error());
  if (res->status != 200) return common::fail(common::sprintf("HTTP %d", res->status));
  return std::move(res->body);
}

struct Found {
  Location loc;
  std::optional<Error> err;
};

// "<key>=<value>" lines of a CDN trace page.
Found trace(const core::Context& ctx, const http::Proxied& c, const std::string& origin) {
  Found f;
  auto body = fetchBody(ctx, c, origin + "/cdn-cgi/trace", kTraceBody);
  if (!body) {
    f.err = body.error();
    return f;
  }
  for (std::string_view rest = *body; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = common::trimSpace(line.substr(eq + 1));
    if (key == "ip") {
      if (auto ip = common::parseAddr(value)) f.loc.IP = ip->toString();
    } else if (key == "loc") {
      f.loc.Country = Code(value);
    }
  }
  if (f.loc.Country.empty()) f.err = kNoCountry;
  return f;
}

// The JSON endpoint of an IP-information service: {ip, country}.
Found ipInfo(const core::Context& ctx, const http::Proxied& c, const std::string& origin) {
  Found f;
  auto body = fetchBody(ctx, c, origin + "/json", kTraceBody, true);
  if (!body) {
    f.err = body.error();
    return f;
  }
  auto doc = common::parseJson(*body);
  if (!doc) {
    f.err = doc.error();
    return f;
  }
  std::string ipText, country;
  if (doc->is_object()) {
    if (auto it = doc->find("ip"); it != doc->end() && it->is_string()) ipText = it->get<std::string>();
    if (auto it = doc->find("country"); it != doc->end() && it->is_string()) country = it->get<std::string>();
  }
  auto ip = common::parseAddr(ipText);
  f.loc.Country = Code(country);
  if (ip) f.loc.IP = ip->toString();
  if (!ip || f.loc.Country.empty()) f.err = kNoCountry;
  return f;
}

struct Chain {
  Found found;
  std::string label;  // on success
};

Chain locationChain(const core::Context& ctx, const http::Proxied& c, const Endpoints& ep) {
  const auto ended = [&] { return !ctx.err(); };
  Found first = trace(ctx, c, ep.traceHost);
  if (!first.err || ended()) return {first, kLabelTrace};
  if (Found second = ipInfo(ctx, c, ep.ipInfo); !second.err) return {second, kLabelIpInfo};
  if (!ended()) {
    if (Found third = trace(ctx, c, ep.traceAddr); !third.err) return {third, kLabelTraceAddr};
  }
  return {first, ""};
}

std::string hostOf(std::string_view url) {
  auto u = common::parseUrl(url);
  return u && !u->host.empty() ? u->host : std::string(url);
}

std::string measureLog(std::string_view url, const Measurement& m) {
  if (m.err) return hostOf(url) + ": " + m.err->message();
  return common::sprintf("%s: first %d ms, then %d ms", hostOf(url), wholeMs(m.first), m.latency);
}

std::string joinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

}  // namespace

Error ProbeError(std::string_view step, const Error& cause) { return Error(cause.message(), cause, std::string(step)); }

std::string ProbeStep(const Error& err) {
  if (err.code() == kProbeTest) return "test";
  if (err.code() == kProbeTrace) return "trace";
  return {};
}

Error SimplifyErr(const Error& err) {
  if (err.is(http::kTimeoutError) || err.is(core::kDeadlineExceededCode)) {
    return Error(i18n::T("超时"), std::string(http::kTimeoutError));
  }
  if (err.cause()) return *err.cause();
  return err;
}

Measurement Measure(const core::Context& ctx, std::string_view proxyUrl, std::string_view url, common::Duration timeout,
                    common::Clock& clock) {
  Measurement m;
  auto session = http::newSession();
  const http::Proxied c{*session, std::string(proxyUrl), timeout};
  auto once = [&]() -> common::Result<common::Duration> {
    const auto start = clock.steadyNow();
    auto res = fetch(ctx, c, std::string(url), kMeasureBody);
    if (!res) return std::unexpected(res.error());
    // Any answer below 500 shows the path works (a 404 too), except the
    // local proxy refusing the node's user name and password.
    if (res->status >= 500 || (res->status == 407 && !c.proxy.empty())) {
      return common::fail(common::sprintf("HTTP %d", res->status));
    }
    return clock.steadyNow() - start;
  };
  auto cold = once();
  if (!cold) {
    m.err = SimplifyErr(cold.error());
    return m;
  }
  m.first = *cold;
  auto warm = once();
  m.latency = std::max<std::int64_t>(1, wholeMs(warm ? *warm : *cold));
  return m;
}

common::Result<std::int64_t> MeasureRTT(const core::Context& ctx, std::string_view proxyUrl, std::string_view url,
                                        common::Duration timeout) {
  Measurement m = Measure(ctx, proxyUrl, url, timeout);
  if (m.err) return std::unexpected(*m.err);
  return m.latency;
}

std::optional<Location> Locate(const core::Context& ctx, std::string_view proxyUrl, common::Duration timeout,
                               const Endpoints& ep) {
  auto session = http::newSession();
  Chain chain = locationChain(ctx, http::Proxied{*session, std::string(proxyUrl), timeout}, ep);
  if (chain.found.err) return std::nullopt;
  return chain.found.loc;
}

ProbeResult ProbeExit(const core::Context& ctx, std::string_view proxyUrl, std::string_view testUrl,
                      common::Duration timeout, const Endpoints& ep, common::Clock& clock) {
  ProbeResult out;
  std::vector<std::string> log;
  Measurement m = Measure(ctx, proxyUrl, testUrl, timeout, clock);
  log.push_back(measureLog(testUrl, m));
  const bool ended = !ctx.err();
  if (m.err && !ended) {
    const std::string& fallback = testUrl == ep.connectivity ? ep.connectivityAlt : ep.connectivity;
    Measurement fb = Measure(ctx, proxyUrl, fallback, timeout, clock);
    log.push_back(measureLog(fallback, fb));
    if (!fb.err) {
      out.firstErr = m.err;
      m = fb;
    } else {
      m.err = fb.err;
    }
  }
  if (m.err) {
    out.log = joinParts(log);
    out.err = ProbeError(kProbeTest, *m.err);
    return out;
  }
  out.latency = m.latency;
  auto session = http::newSession();
  Chain chain = locationChain(ctx, http::Proxied{*session, std::string(proxyUrl), timeout}, ep);
  out.ip = chain.found.loc.IP;
  out.country = chain.found.loc.Country;
  if (!chain.found.err) {
    log.push_back("location: " + chain.label);
    out.log = joinParts(log);
    return out;
  }
  const Error simple = SimplifyErr(*chain.found.err);
  log.push_back("location: " + simple.message());
  out.log = joinParts(log);
  out.err = ProbeError(kProbeTrace, simple);
  return out;
}

common::Result<Network> LookupASN(const core::Context& ctx, const http::Proxied& client, std::string_view ip,
                                  const Endpoints& ep) {
  auto addr = common::parseAddr(ip);
  if (!addr) return common::fail("not an IP");
  const std::string text = addr->toString();

  auto ask = [&](const std::string& url, auto read) -> common::Result<Network> {
    auto body = fetchBody(ctx, client, url, kAsnBody, true);
    if (!body) return std::unexpected(body.error());
    auto doc = common::parseJson(*body);
    if (!doc) return std::unexpected(doc.error());
    Network n = read(*doc);
    if (n.ASN <= 0) return std::unexpected(kNoAsn);
    return n;
  };
  auto str = [](const common::json& doc, const char* key) {
    if (!doc.is_object()) return std::string();
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto first = [&](const common::json& doc) {
    Network n;
    if (doc.is_object()) {
      if (auto it = doc.find("asn"); it != doc.end() && it->is_number_integer()) n.ASN = it->get<std::int64_t>();
    }
    std::string org = str(doc, "asn_organization");
    if (org.empty()) org = str(doc, "isp");
    n.Org = std::string(common::trimSpace(org));
    return n;
  };
  auto second = [&](const common::json& doc) {
    // "AS4134 Chinanet": the letters AS and the number, then the name.
    Network n;
    const std::string org(common::trimSpace(str(doc, "org")));
    const std::size_t sp = org.find(' ');
    const std::string head = common::toUpper(org.substr(0, sp));
    if (head.size() > 2 && head.starts_with("AS") &&
        std::all_of(head.begin() + 2, head.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      if (auto number = common::parseInt(std::string_view(head).substr(2), 10, 64); number.ok()) {
        n.ASN = number.value;
        if (sp != std::string::npos) n.Org = std::string(common::trimSpace(std::string_view(org).substr(sp + 1)));
      }
    }
    return n;
  };

  std::vector<Error> errors;
  auto a = ask(ep.asnFirst + "/geoip/" + text, first);
  if (a) return a;
  errors.push_back(a.error());
  auto b = ask(ep.asnSecond + "/" + text + "/json", second);
  if (b) return b;
  errors.push_back(b.error());
  std::string joined;
  for (const auto& e : errors) {
    if (!joined.empty()) joined += '\n';
    joined += e.message();
  }
  return common::fail(std::move(joined));
}

common::Result<Network> ExitNetwork(const core::Context& ctx, std::string_view proxyUrl, std::string_view ip,
                                    common::Duration timeout, const Endpoints& ep) {
  auto session = http::newSession();
  auto n = LookupASN(ctx, http::Proxied{*session, std::string(proxyUrl), timeout}, ip, ep);
  if (!n) return std::unexpected(SimplifyErr(n.error()));
  return n;
}

}  // namespace corvane::geo
