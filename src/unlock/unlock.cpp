/*
 * Runs six checks at once, each on its own thread, and turns web answers into verdicts.
 * CheckWith() pairs the function at kChecks[i] with the service at Services()[i] and joins the
 * threads before it returns; Check() adds a session of its own. A check fetches pages through
 * get(), judges their text, status or final URL and builds its answer with verdict() or failed().
 * The threads share the client, the hosts and the compiled patterns, and each writes one slot of
 * the result.
 */
#include "unlock/unlock.h"

#include <functional>
#include <optional>
#include <thread>

#include "common/format.h"
#include "common/regex.h"
#include "common/text.h"

namespace corvane::unlock {

namespace http = common::http;

namespace {

constexpr std::size_t kMaxPage = 2097152;
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";

// The fixed patterns, compiled once. They are constants of this file, so a
// compile failure is a programming error caught by the tests; a pattern
// that failed matches nothing rather than ending the program.
struct Patterns {
  std::optional<common::Regex> region, requestCountry, geminiFlag, traceLoc;
  // The path of the film service's localised title URL, after its host.
  std::optional<common::Regex> localisedTitle;
};

std::optional<common::Regex> compiled(std::string_view pattern) {
  auto re = common::Regex::compile(pattern);
  return re ? std::optional<common::Regex>(std::move(*re)) : std::nullopt;
}

const Patterns& patterns() {
  // The initialisers go by position, so they must keep the order of the members. The region
  // pattern takes "GL": "US" as well as "region":{"id":"JP"; the second one also allows other
  // fields before the id, as in {"x":1,"id":"JP"}. With (?m) the trace pattern finds its line
  // anywhere in the text.
  static const Patterns p{
      compiled(
          R"re("(?:countryCode|requestCountry|currentCountry|region|GL|INNERTUBE_CONTEXT_GL)"\s*:\s*(?:\{\s*"id"\s*:\s*)?"([A-Z]{2})")re"),
      compiled(R"re("requestCountry":{[^}]*"id":"([A-Z]{2})")re"),
      compiled(R"re(45631641(?:,null,|\\?":)true)re"),
      compiled(R"re((?m)^loc=([A-Z]{2})$)re"),
      compiled(R"re(^/([a-z]{2})(?:-[a-z]{2})?/title)re"),
  };
  return p;
}

// The first group of the pattern's first match; "" without one.
std::string firstGroup(const std::optional<common::Regex>& re, std::string_view text) {
  if (!re) return {};
  auto m = re->findSubmatch(text);
  return m && m->size() > 1 ? (*m)[1] : std::string();
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

struct Page {
  int status = 0;
  std::string finalUrl;
  std::string body;
};

using Headers = std::vector<http::Header>;

// A GET of one page as a browser would send it: status, final URL and the
// first 2 MiB of the body. A read error ends the body early unreported;
// only a failed request is an error.
common::Result<Page> get(const core::Context& ctx, const Client& c, const std::string& url, const Headers& extra = {}) {
  if (auto err = ctx.err(); !err) return std::unexpected(err.error());
  http::Request req = c.get(url, ctx.remaining(c.timeout));
  req.userAgent = kUserAgent;
  req.headers.add("Accept-Language", "en-US,en;q=0.9");
  for (const auto& h : extra) req.headers.add(h.name, h.value);
  req.acceptGzip = true;
  // No time may be left even though err() reported nothing; then no request is sent.
  if (req.timeout <= common::Duration::zero()) return std::unexpected(core::deadlineError());
  req.maxBody = kMaxPage;
  Page page;
  bool head = false;
  // Status and URL are kept as soon as the head arrives, because a failed body leaves res without
  // a response to take them from.
  req.onHead = [&](const http::Response& r) {
    head = true;
    page.status = r.status;
    page.finalUrl = r.finalUrl;
    return true;
  };
  req.onBody = [&](std::string_view piece) -> common::Result<bool> {
    page.body.append(piece);
    return page.body.size() < kMaxPage;
  };
  auto res = c.client.send(req, ctx.stop);
  // A body error after the head is let through with the text received so far, which may already
  // hold the region. Without a head it stays an error.
  if (!res && !(head && res.error().is(http::kBodyError))) return std::unexpected(res.error());
  if (res) {
    page.status = res->status;
    page.finalUrl = res->finalUrl;
  }
  // The local proxy refused the node's user name and password: the check
  // never reached the service.
  if (page.status == 407 && !c.proxy.empty()) return common::fail("HTTP 407");
  return page;
}

store::UnlockResult verdict(std::string status, std::string region = {}, std::string note = {}) {
  store::UnlockResult r;
  r.status = std::move(status);
  r.region = std::move(region);
  r.note = std::move(note);
  return r;
}

// A request that failed: "timeout" for a time limit (told by the error's
// kind), else the error's text.
store::UnlockResult failed(const common::Error& err) {
  const bool timeout = err.is(http::kTimeoutError) || err.is(core::kDeadlineExceededCode);
  return verdict("failed", {}, timeout ? "timeout" : err.message());
}

std::string httpNote(int status) { return common::sprintf("HTTP %d", status); }

// The first title decides: 200 is yes, 404 leads to the second title, which can make it partial,
// and other codes are no. If the second request fails, the answer is no, not failed.
store::UnlockResult netflix(const core::Context& ctx, const Client& c, const Hosts& h) {
  auto page = get(ctx, c, h.netflix + "/title/81280792");
  if (!page) return failed(page.error());
  std::string region = firstGroup(patterns().region, page->body);
  // Overrules the first match: with "region":"US" ahead of a requestCountry whose id is JP, the
  // region is JP.
  if (std::string rc = firstGroup(patterns().requestCountry, page->body); !rc.empty()) region = rc;
  if (region.empty()) {
    // A localised title URL ("/jp/title/...", "/pt-br/title/...") names
    // the region by its language code.
    if (common::hasPrefix(page->finalUrl, h.netflix)) {
      // The prefix test makes substr() valid and leaves out redirects to another host. For
      // "/pt-br/title/81280792" the group is "pt" and the region PT; without a match it stays
      // empty.
      region = common::toUpper(
          firstGroup(patterns().localisedTitle, std::string_view(page->finalUrl).substr(h.netflix.size())));
    }
  }
  if (page->status == 200) return verdict("yes", region);
  if (page->status == 404) {
    auto originals = get(ctx, c, h.netflix + "/title/80018499");
    if (originals && originals->status == 200) return verdict("partial", region, "originals");
  }
  return verdict("no", region);
}

store::UnlockResult disney(const core::Context& ctx, const Client& c, const Hosts& h) {
  auto page = get(ctx, c, h.disney + "/");
  if (!page) return failed(page.error());
  // Comes before the status test, since a refusal can also be a page with status 200.
  if (page->status == 403 || contains(page->finalUrl, "unavailable") ||
      contains(page->body, "not available in your region")) {
    return verdict("no");
  }
  if (page->status < 400) return verdict("yes", firstGroup(patterns().region, page->body));
  return verdict("failed", {}, httpNote(page->status));
}

// The text alone decides, not the status: a 404 that names YouTube Premium is still a yes. The
// refusal is looked for first, because its page may name the product too.
store::UnlockResult youtube(const core::Context& ctx, const Client& c, const Hosts& h) {
  auto page = get(ctx, c, h.youtube + "/premium", {{"Cookie", "CONSENT=YES+1"}});
  if (!page) return failed(page.error());
  std::string region = firstGroup(patterns().region, page->body);
  if (contains(page->body, "Premium is not available in your country")) return verdict("no", region);
  if (contains(page->body, "ad-free")) return verdict("yes", region);
  if (!contains(page->body, "YouTube Premium")) return verdict("failed", region);
  return verdict("yes", region);
}

// The trace only supplies the region, so its failure leaves that empty and the check goes on. The
// second request decides: the refusal text is a no at any status, 500 and above is failed, and the
// rest is yes, even a plain 403.
store::UnlockResult chatgpt(const core::Context& ctx, const Client& c, const Hosts& h) {
  std::string region;
  if (auto trace = get(ctx, c, h.chatgpt + "/cdn-cgi/trace")) region = firstGroup(patterns().traceLoc, trace->body);
  auto api = get(ctx, c, h.chatgptApi + "/compliance/cookie_requirements", {{"Authorization", "Bearer null"}});
  if (!api) return failed(api.error());
  if (contains(api->body, "unsupported_country")) return verdict("no", region);
  if (api->status >= 500) return verdict("failed", region);
  return verdict("yes", region);
}

// Yes needs the flag in the page, so an error page without it is a no, whatever its status. The
// region stays empty.
store::UnlockResult gemini(const core::Context& ctx, const Client& c, const Hosts& h) {
  auto page = get(ctx, c, h.gemini + "/");
  if (!page) return failed(page.error());
  const auto& flag = patterns().geminiFlag;
  return verdict(flag && flag->match(page->body) ? "yes" : "no");
}

store::UnlockResult tiktok(const core::Context& ctx, const Client& c, const Hosts& h) {
  auto page = get(ctx, c, h.tiktok + "/explore");
  if (!page) return failed(page.error());
  if (page->status == 403 || contains(page->body, "not available in your region")) return verdict("no");
  // A region counts before the status: a 500 page with "region":"JP" is a yes.
  if (std::string region = firstGroup(patterns().region, page->body); !region.empty()) return verdict("yes", region);
  if (page->status != 200) return verdict("failed", {}, httpNote(page->status));
  return verdict("yes");
}

using CheckFunc = store::UnlockResult (*)(const core::Context&, const Client&, const Hosts&);
// Paired by index with Services(). A service added there needs its check at the same place here;
// otherwise results get the wrong id or the index runs past this array.
constexpr CheckFunc kChecks[] = {netflix, disney, youtube, chatgpt, gemini, tiktok};

}  // namespace

const std::vector<Service>& Services() {
  static const std::vector<Service> services = {
      {"netflix", "Netflix"}, {"disney", "Disney+"}, {"youtube", "YouTube Premium"},
      {"chatgpt", "ChatGPT"}, {"gemini", "Gemini"},  {"tiktok", "TikTok"},
  };
  return services;
}

std::vector<store::UnlockResult> CheckWith(const core::Context& ctx, const Client& client, const Hosts& hosts) {
  const auto& services = Services();
  std::vector<store::UnlockResult> out(services.size());
  {
    // The jthreads join when this block ends, so out is complete before it is returned.
    std::vector<std::jthread> tasks;
    tasks.reserve(services.size());
    for (std::size_t i = 0; i < services.size(); ++i) {
      // Each task writes only its own slot.
      tasks.emplace_back([&, i] {
        // An exception that left the thread's function would end the program.
        try {
          out[i] = kChecks[i](ctx, client, hosts);
        } catch (const std::exception& e) {
          out[i] = verdict("failed", {}, e.what());
        }
        // Set after the try, because both assignments above replace the whole slot.
        out[i].service = services[i].ID;
      });
    }
  }
  return out;
}

std::vector<store::UnlockResult> Check(const core::Context& ctx, std::string_view proxyUrl, common::Duration timeout,
                                       const Hosts& hosts) {
  // One client per node; its connections close when it goes.
  auto session = http::newSession();
  // The client holds a reference to the session, which is enough because CheckWith() joins its
  // threads before it returns.
  return CheckWith(ctx, Client{*session, std::string(proxyUrl), timeout}, hosts);
}

}  // namespace corvane::unlock
