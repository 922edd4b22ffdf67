/*
 * Finds the country of each node's server and stores it with the node. A look-up first collects
 * the nodes whose country is absent or outdated, then opens the database, downloading it if
 * needed, and lets a few threads share the list. Results go into the store as they come. The file
 * is written and the page told once, after the threads have ended. The app's geoMu is held
 * throughout, so a second look-up waits for the first.
 */
#include "app/regions.h"

#include <atomic>
#include <set>
#include <thread>
#include <utility>

#include "app/rule_set_files.h"
#include "common/files.h"
#include "common/format.h"
#include "common/guarded.h"
#include "common/http.h"
#include "common/text.h"
#include "geo/resolve.h"
#include "i18n/i18n.h"
#include "store/store.h"

namespace corvane::app {

using i18n::T;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kGeoDBFile = "geoip.db";
constexpr common::Duration kResolveLimit = 5s;
constexpr common::Duration kDownloadLimit = 90s;

struct Job {
  std::int64_t id = 0;
  std::int64_t group = 0;
  std::string server;
};

}  // namespace

std::vector<std::string> defaultGeoDBLocations() {
  return {
      "https://cdn.jsdelivr.net/gh/SagerNet/sing-geoip@release/geoip.db",
      "https://fastly.jsdelivr.net/gh/SagerNet/sing-geoip@release/geoip.db",
      "https://github.com/SagerNet/sing-geoip/releases/latest/download/geoip.db",
  };
}

Regions::Regions(App& app) : app_(app) {
  tasks_.setFaultFunc([&app](const char* what) { app.log(common::sprintf(T("后台任务出错：%s"), what)); });
}

Regions::~Regions() {
  // The token of life_ reaches look-ups running on a caller's thread. Tasks have tokens of their
  // own, which stopAll() takes care of.
  life_.request_stop();
  tasks_.stopAll();
}

std::filesystem::path Regions::geoDBPath() const { return app_.dataDir() / kGeoDBFile; }

void Regions::locateServers(const std::vector<std::int64_t>& ids, bool force) { locate(ids, force, life_.get_token()); }

void Regions::startLocateServers(std::vector<std::int64_t> ids, bool force) {
  // The ids are moved into the task, as the caller's list may be gone by the time it runs.
  tasks_.spawn([this, ids = std::move(ids), force](std::stop_token own) { locate(ids, force, own); });
}

void Regions::locate(const std::vector<std::int64_t>& ids, bool force, std::stop_token stop) {
  const auto st = app_.storeIfOpen();
  if (!st || st->Settings().countrySource != "server") return;
  std::lock_guard geoLock(app_.geoMu());

  const auto now = app_.clock().now();
  std::vector<Job> jobs;
  for (const auto& p : ids.empty() ? st->Profiles(0) : st->ProfilesByIDs(ids)) {
    // Just a country that came from a server look-up can be fresh: one from the exit is looked up
    // whatever its age. A country stored three days ago is kept, one stored eight days ago is not.
    if (!force && p.countrySource == "server" && !p.country.empty() &&
        now - common::fromUnixSeconds(p.countryAt) < kServerCountryFresh) {
      continue;
    }
    std::string server;
    if (p.IsChain()) {
      // A chain leaves the internet where its last hop does.
      const auto members = st->Members(p);
      // With the last hop gone, the chain's exit is unknown and its country stays as it was.
      if (members.empty() || members.back().id == 0) continue;
      server = members.back().ServerHost();
    } else {
      server = p.ServerHost();
    }
    if (server.empty()) continue;
    jobs.push_back(Job{p.id, p.groupId, std::move(server)});
  }
  // Leaves before the database is opened, so having nothing to look up causes no download.
  if (jobs.empty()) return;

  auto db = openGeoDB(stop);
  if (!db) {
    app_.log(T("无法按服务器 IP 判断地区: ") + db.error().message());
    return;
  }

  const std::int64_t at = common::unixSeconds(app_.clock().now());
  auto resolve = hooks_.resolve;
  if (!resolve) resolve = [](const core::Context& ctx, std::string_view host) { return geo::Resolve(ctx, host); };
  common::Locked<std::set<std::int64_t>> changed;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The shared counter gives every index to exactly one thread. A slow name holds up its own
    // thread while the others go on through the list.
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      const Job& job = jobs[i];
      auto ip = resolve(core::Context(stop).withTimeout(kResolveLimit), job.server);
      // A name that does not resolve, or an address without a country, leaves the stored country
      // untouched.
      if (!ip) continue;
      std::string country = db->Country(*ip);
      if (country.empty()) continue;
      st->SetCountry(job.id, std::move(country), ip->toString(), "server", at);
      changed.lock()->insert(job.group);
    }
  };
  {
    // The threads use the locals above by reference. Closing this block joins them, so the flush,
    // the events and db->Close() come after the last use.
    std::vector<std::jthread> workers;
    const std::size_t n = std::min<std::size_t>(kRegionWorkers, jobs.size());
    for (std::size_t i = 0; i < n; ++i) workers.emplace_back(work);
  }  // joined here

  if (auto flushed = st->Flush(); !flushed) app_.log(flushed.error().message());
  // The set holds each group once, so a group with many changed nodes gets one event.
  for (std::int64_t group : *changed.lock()) app_.emitProfiles(group);
  db->Close();
}

common::Result<geo::DB> Regions::openGeoDB() { return openGeoDB(life_.get_token()); }

common::Result<geo::DB> Regions::openGeoDB(std::stop_token stop) {
  const auto path = geoDBPath();
  // A file that opens is used as it is, whatever its age. Any failure to open leads to a download.
  if (auto db = geo::DB::Open(path)) return db;
  app_.log(T("正在下载 IP 数据库（sing-geoip，约 4 MB）…"));

  std::string proxy;
  // While running, the download goes through the app's own proxy address; otherwise proxy stays
  // empty.
  if (app_.isRunning()) {
    const auto st = app_.storeIfOpen();
    proxy = "http://" + proxyAddr(st ? st->Settings() : store::DefaultSettings());
  }
  std::error_code ec;
  std::filesystem::create_directories(app_.dataDir(), ec);
  if (ec) return common::fail(common::sprintf("%s: %s", common::pathToUtf8(app_.dataDir()), ec.message()));

  const common::http::Proxied client{common::http::defaultClient(), proxy, kDownloadLimit};
  std::vector<std::string> errors;
  for (const auto& url : hooks_.dbLocations) {
    if (auto got = downloadFile(stop, client, url, path); !got) {
      errors.push_back(got.error().message());
      continue;
    }
    auto db = geo::DB::Open(path);
    if (db) {
      app_.log(T("IP 数据库已下载"));
      return db;
    }
    // Not a country database of ours: the next location may have one.
    std::filesystem::remove(path, ec);
    errors.push_back(db.error().message());
  }
  // Reached when no location gave a usable file; the message joins the reason from each.
  return common::fail(common::join(errors, "; "));
}

}  // namespace corvane::app
