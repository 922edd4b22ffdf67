/*
 * Asks the release API for a repository's latest release, compares version texts and decides which
 * addresses the updater may contact. Latest checks the address before sending and again after
 * redirects, then reads the JSON into private records through the field tables and moves them into
 * the public Release. Newer parses both texts into number lists and a pre-release mark. The
 * download code uses the same checkAddress, so a change to its rule affects each kind of fetch.
 */
#include "update/release.h"

#include <tuple>
#include <utility>

#include "common/format.h"
#include "common/ip.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/text.h"
#include "common/url.h"

namespace corvane::update {

namespace {

using common::field;

// The release record as the service sends it; other keys are ignored.
struct AssetRecord {
  std::string name;
  std::string browserDownloadUrl;
  std::int64_t size = 0;
};

struct ReleaseRecord {
  std::string tagName;
  std::string htmlUrl;
  std::string body;
  std::vector<AssetRecord> assets;
};

// Ties each JSON key to the member it fills; a new key needs both a member in the record and an
// entry here.
constexpr auto kAssetFields = std::tuple{
    field("name", &AssetRecord::name),
    field("browser_download_url", &AssetRecord::browserDownloadUrl),
    field("size", &AssetRecord::size),
};

constexpr auto kReleaseFields = std::tuple{
    field("tag_name", &ReleaseRecord::tagName),
    field("html_url", &ReleaseRecord::htmlUrl),
    field("body", &ReleaseRecord::body),
    field("assets", &ReleaseRecord::assets),
};

[[nodiscard]] common::Status readValue(const common::json& v, AssetRecord& r) {
  return common::readFields(v, r, kAssetFields, "an asset");
}

[[nodiscard]] common::Status readValue(const common::json& v, ReleaseRecord& r) {
  return common::readFields(v, r, kReleaseFields, "a release");
}

struct Version {
  std::vector<std::int64_t> numbers;
  bool preRelease = false;
};

// Never fails: " v2.7.0-rc.1" gives the numbers 2, 7, 0 and the pre-release mark. The text after
// the dash is dropped, so rc.1 and rc.2 come out the same.
Version parseVersion(std::string_view text) {
  std::string_view s = common::trimSpace(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  Version v;
  // Cut off before the split at the dots, or the dots in a suffix such as "-rc.1" would add pieces
  // to the numbers.
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    v.preRelease = true;
    s = s.substr(0, dash);
  }
  for (const std::string& piece : common::split(s, ".")) {
    const auto n = common::atoi(piece);
    // A piece that is no number still takes its place as 0, so later pieces keep their positions:
    // "2.x.1" becomes 2, 0, 1.
    v.numbers.push_back(n.ok() ? n.value : 0);
  }
  return v;
}

}  // namespace

std::optional<Asset> Release::asset(std::string_view name) const {
  for (const Asset& a : assets) {
    if (a.name == name) return a;
  }
  return std::nullopt;
}

common::Status checkAddress(std::string_view url) {
  auto u = common::parseUrl(url);
  if (!u) return common::fail(u.error());
  // https without a host is not accepted and falls through to the refusal at the end.
  if (u->scheme == "https" && !u->hostname().empty()) return {};
  if (u->scheme == "http") {
    const std::string host = u->hostname();
    if (host == "localhost") return {};
    if (auto ip = common::parseAddr(host); ip && ip->isLoopback()) return {};
  }
  return common::fail("refusing an address that is not https: " + common::http::displayUrl(url));
}

common::Result<Release> Latest(std::stop_token stop, const common::http::Proxied& http, std::string_view repo,
                               std::string_view apiBase) {
  // The parts are joined as they are: apiBase must not end in a slash and repo must already have
  // the form "owner/name".
  const std::string url = std::string(apiBase) + "/repos/" + std::string(repo) + "/releases/latest";
  if (auto s = checkAddress(url); !s) return common::fail(s.error());
  common::http::Request req = http.get(url);
  req.headers.add("Accept", "application/vnd.github+json");
  req.userAgent = std::string(kUserAgent);
  req.maxBody = kMaxReleaseAnswer;
  auto resp = http.client.send(req, stop);
  if (!resp) return common::fail(resp.error());
  // Redirects may have led elsewhere, so the address that really answered must pass too before its
  // body is parsed.
  if (auto s = checkAddress(resp->finalUrl); !resp->finalUrl.empty() && !s) return common::fail(s.error());
  if (resp->status != 200) return common::fail(common::sprintf("GitHub: HTTP %d", resp->status));

  auto doc = common::parseJson(resp->body);
  if (!doc) return common::fail(doc.error());
  ReleaseRecord rec;
  if (auto s = readValue(*doc, rec); !s) return common::fail(s.error());
  // A release without a tag has no version to compare, so it counts as no release at all.
  if (rec.tagName.empty()) return common::fail(common::sprintf("GitHub: no release found for %s", repo));

  Release r;
  r.version = rec.tagName.starts_with('v') ? rec.tagName.substr(1) : rec.tagName;
  r.url = std::move(rec.htmlUrl);
  r.notes = std::move(rec.body);
  for (AssetRecord& a : rec.assets)
    r.assets.push_back(Asset{std::move(a.name), std::move(a.browserDownloadUrl), a.size});
  return r;
}

bool Newer(std::string_view a, std::string_view b) {
  const Version va = parseVersion(a);
  const Version vb = parseVersion(b);
  // The shorter list is padded with zeros, so "2.7" and "2.7.0" are equal.
  const std::size_t n = std::max(va.numbers.size(), vb.numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t x = i < va.numbers.size() ? va.numbers[i] : 0;
    const std::int64_t y = i < vb.numbers.size() ? vb.numbers[i] : 0;
    // The first difference decides, and as numbers, not text: 2.10.0 is newer than 2.9.3 because
    // 10 > 9.
    if (x != y) return x > y;
  }
  // With equal numbers, 2.7.0 is newer than 2.7.0-rc.1 but not the reverse, and a version is never
  // newer than itself.
  return !va.preRelease && vb.preRelease;
}

}  // namespace corvane::update
