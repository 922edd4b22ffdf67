/*
 * Turns subscription bodies and pasted text into nodes, and single lines into subscription
 * addresses. The ParseContent overloads and Classify clean the text and pass it to parseContent,
 * which tries sing-box JSON, then Clash, then Base64 around either Clash or share links, and last
 * plain lines. Nodes leave through a sink, while the count, the notes on skipped entries and the
 * error come back in a summary. ReadBody does the cleaning and the Clash parse once, so that a
 * later ParseContent can reuse both. These entry points turn exceptions into a plain result,
 * whereas the helpers for a single format may let them through.
 */
#include "content/content.h"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <memory>
#include <utility>

#include "clash/document.h"
#include "clash/proxy.h"
#include "common/base64.h"
#include "common/format.h"
#include "common/text.h"
#include "common/utf8.h"
#include "i18n/i18n.h"
#include "link/outbound.h"
#include "link/parse.h"
#include "link/steps.h"

namespace corvane::content {

using common::json;
using i18n::T;

namespace {

// Outbound types of a sing-box document that are proxies.
constexpr std::array<std::string_view, 15> kProxyOutboundTypes = {
    "shadowsocks", "vmess", "vless",     "trojan", "hysteria",  "hysteria2", "tuic",  "anytls",
    "socks",       "http",  "wireguard", "ssh",    "shadowtls", "naive",     "snell",
};
// Outbound types of a sing-box document that are no nodes and need no note.
constexpr std::array<std::string_view, 5> kPassedOverTypes = {"dns", "block", "direct", "urltest", "selector"};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool isProxyType(std::string_view type) {
  return std::find(kProxyOutboundTypes.begin(), kProxyOutboundTypes.end(), type) != kProxyOutboundTypes.end();
}
bool isPassedOver(std::string_view type) {
  return std::find(kPassedOverTypes.begin(), kPassedOverTypes.end(), type) != kPassedOverTypes.end();
}

// The result is a view into the argument, which must outlive it.
std::string_view withoutBom(std::string_view s) {
  if (s.starts_with(kBom)) s.remove_prefix(kBom.size());
  return s;
}

// Removes a leading byte-order mark, trims, and makes the text valid UTF-8
// so that JSON parsing and pattern matching see the same characters.
std::string cleanText(std::string_view text) { return common::sanitizeUtf8(common::trimSpace(withoutBom(text))); }

// A missing key and a value that is not text both give an empty string, so a numeric tag counts as
// no tag.
std::string textMember(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The outbound as a node: without "tag" and "detour", normalised.
link::Node nodeFromOutbound(const json& outbound) {
  // The name has to be read before the tag is erased, and both happen on a copy because the
  // caller's tree is constant.
  json copy = outbound;
  std::string name = textMember(copy, "tag");
  copy.erase("tag");
  // A detour names another outbound of the source document by its tag, and that outbound does not
  // come along with the node.
  copy.erase("detour");
  return link::Node{std::move(name), link::ForCore(std::make_shared<const json>(std::move(copy)))};
}

// Nodes read whole (a document's) handed to the sink in their order.
ContentSummary handOn(std::vector<link::Node> nodes, std::vector<std::string> skipped,
                      std::optional<common::Error> error, const NodeSink& sink) {
  ContentSummary out;
  out.count = nodes.size();
  // The whole list is complete before the first call, unlike in readLines. An error passed in does
  // not hold the nodes back.
  for (link::Node& node : nodes) sink(std::move(node));
  out.skipped = std::move(skipped);
  out.error = std::move(error);
  return out;
}

ContentSummary fromClash(clash::ClashResult r, const NodeSink& sink) {
  return handOn(std::move(r.nodes), std::move(r.skipped), std::move(r.error), sink);
}

ContentSummary noNodes(std::vector<std::string> skipped) {
  ContentSummary out;
  if (!skipped.empty()) {
    // The first note is added to the message so that a single bad entry explains itself. It must
    // be read before the list is moved below.
    out.error = common::Error(T("没有找到可用的节点。") + skipped.front());
  } else {
    out.error = common::Error(T("没有找到可用的节点"));
  }
  out.skipped = std::move(skipped);
  return out;
}

ContentSummary failed(common::Error error) {
  ContentSummary out;
  out.error = std::move(error);
  return out;
}

// Each node goes to the sink as soon as its line is read.
ContentSummary readLines(std::string_view text, const NodeSink& sink) {
  // Decided once for the whole text: a single matching line changes how the others are treated.
  const bool snell = hasSurgeSnell(text);
  std::size_t count = 0;
  std::vector<std::string> skipped;
  std::string_view rest = text;
  // The last piece has no line break after it and ends the loop. A text ending in a break gives
  // one more empty piece, which is skipped like any blank line.
  for (bool more = true; more;) {
    const std::size_t nl = rest.find('\n');
    const std::string_view raw = rest.substr(0, nl);
    if (nl == std::string_view::npos) {
      more = false;
    } else {
      rest.remove_prefix(nl + 1);
    }
    const std::string_view line = common::trimSpace(raw);
    if (line.empty() || line.starts_with("#") || line.starts_with("//")) continue;
    const bool isLink = line.find("://") != std::string_view::npos;
    // A line can be both, for example when a snell entry holds an address. The snell reader then
    // takes it.
    const bool isSnell = snell && isSurgeSnell(line);
    // Other entries and section headers of a Surge proxy list.
    if (snell && !isLink && !isSnell) continue;
    // In a text without snell lines, an entry without "://" still comes here and is reported if it
    // can't be read.
    auto node = isSnell ? parseSurgeSnell(line) : link::Parse(line);
    if (!node) {
      // One bad line costs only itself: it leaves a note with its label and the reason, and
      // reading goes on.
      skipped.push_back(linkLabel(line) + "：" + node.error().message());
      continue;
    }
    sink(std::move(*node));
    ++count;
  }
  // Skipped lines are an error only when nothing else was read. With at least one node they are
  // just notes.
  if (count == 0) return noNodes(std::move(skipped));
  ContentSummary out;
  out.count = count;
  out.skipped = std::move(skipped);
  return out;
}

// Library texts may quote the body, and the body may hold credentials: a
// failure inside a library says only that the body could not be read.
common::Error unreadable() { return common::Error(T("无法识别的订阅内容")); }

// text is already clean; clashTree, when set, is its Clash tree.
ContentSummary parseContent(std::string text, const common::yaml::NodePtr& clashTree, const NodeSink& sink) {
  if (text.empty()) return failed(common::Error(T("内容为空")));

  if (text.starts_with('{')) {
    // The document form is tried first. Its error is dropped when it has no nodes, because the
    // text may still be a single outbound or, as YAML allows mappings in braces, a Clash document.
    ContentResult doc = parseSingBoxJSON(text);
    if (!doc.nodes.empty()) return handOn(std::move(doc.nodes), std::move(doc.skipped), std::move(doc.error), sink);
    if (auto node = singOutbound(text)) {
      sink(std::move(*node));
      ContentSummary out;
      out.count = 1;
      return out;
    }
  }

  // The prepared tree belongs to this text, so this is the one place it may be used.
  if (clash::looksClash(text)) return fromClash(clash::parseClash(text, clashTree), sink);

  // Base64 has no ":" in its alphabet, so a text with "://" is not an encoded body. A list of
  // snell lines has no "://" and needs its own check.
  if (text.find("://") == std::string::npos && !hasSurgeSnell(text)) {
    auto decoded = link::decodeBase64(text);
    if (!decoded) return failed(unreadable());
    // Cleaned again, since the first cleaning saw only the encoded form. A byte-order mark or
    // broken UTF-8 inside shows up only now.
    text = cleanText(*decoded);
    // Called without the tree, which was made from the text before decoding.
    if (clash::looksClash(text)) return fromClash(clash::parseClash(text), sink);
  }

  return readLines(text, sink);
}

// The nodes gathered in a list. A failure part way throws past the list, so
// the caller's error result carries no node.
ContentResult gathered(std::string text, const common::yaml::NodePtr& clashTree) {
  ContentResult out;
  // The sink writes into out by reference, which holds because parseContent has finished with it
  // when it returns.
  ContentSummary read =
      parseContent(std::move(text), clashTree, [&out](link::Node&& node) { out.nodes.push_back(std::move(node)); });
  out.skipped = std::move(read.skipped);
  out.error = std::move(read.error);
  return out;
}

}  // namespace

void writeJson(common::JsonWriter& w, const Classified& v) {
  w.beginObject();
  // kind is written in every case. The other keys are left out when empty, zero or false, so a
  // reader must take a missing key as that value.
  w.field("kind", v.kind);
  if (!v.url.empty()) w.field("url", v.url);
  if (!v.name.empty()) w.field("name", v.name);
  if (v.count != 0) w.field("count", v.count);
  if (v.named) w.field("named", v.named);
  if (v.likelyProxy) w.field("likelyProxy", v.likelyProxy);
  w.endObject();
}

Classified Classify(std::string_view input) {
  try {
    const std::string text = cleanText(input);
    Classified out;
    if (text.empty()) return out;
    // Only a single line can be a subscription address. Breaks at the end are trimmed already, so
    // a pasted address with a line break behind it still qualifies.
    if (text.find_first_of("\r\n") == std::string::npos) {
      if (auto sub = subscriptionURL(text)) {
        out.kind = kKindSubscription;
        out.url = std::move(sub->url);
        out.name = std::move(sub->name);
        out.named = sub->named;
        // An HTTP address may be a subscription or a proxy. The kind stays subscription and this
        // flag passes the doubt on to the caller.
        out.likelyProxy = likelyHTTPProxy(out.url);
        return out;
      }
    }
    // Only counted: no node is kept.
    ContentSummary read = parseContent(text, nullptr, [](link::Node&&) {});
    // A text that gives nodes together with an error keeps the default kind, as does one with no
    // nodes.
    if (!read.error && read.count > 0) {
      out.kind = kKindNodes;
      out.count = static_cast<std::int64_t>(read.count);
    }
    return out;
  } catch (const std::exception&) {
    return Classified{};
  }
}

ContentResult ParseContent(std::string_view text) {
  try {
    // The list is returned only when reading ran to its end. After an exception the result holds
    // the general error alone.
    return gathered(cleanText(text), nullptr);
  } catch (const std::exception&) {
    return ContentResult{.nodes = {}, .skipped = {}, .error = unreadable()};
  }
}

// Nodes may have reached the sink before a failure and can't be called back, so a caller who wants
// all or nothing must hold them until the summary shows no error.
ContentSummary ParseContent(std::string_view text, const NodeSink& sink) {
  try {
    return parseContent(cleanText(text), nullptr, sink);
  } catch (const std::exception&) {
    return failed(unreadable());
  }
}

Body ReadBody(std::string_view input) {
  Body out;
  try {
    out.text = cleanText(input);
    out.looksClash = clash::looksClash(out.text);
    if (out.looksClash) {
      // When the YAML can't be parsed, looksClash stays true and the tree stays null. The later
      // read then parses the text itself and reports the cause.
      if (auto tree = common::yaml::parse(out.text)) out.clash = std::move(*tree);
    }
  } catch (const std::exception&) {
    out.clash = nullptr;  // the readers parse again and report what failed
  }
  return out;
}

ContentResult ParseContent(const Body& body) {
  try {
    // The text is copied, so one Body can be read more than once. It is taken as clean, which
    // holds for a Body from ReadBody.
    return gathered(body.text, body.clash);
  } catch (const std::exception&) {
    return ContentResult{.nodes = {}, .skipped = {}, .error = unreadable()};
  }
}

// ---- Subscription addresses ------------------------------------------------

namespace {

constexpr std::array<std::string_view, 6> kInstallSchemes = {"clash://",   "clashmeta://", "sing-box://",
                                                             "hiddify://", "mihomo://",    "stash://"};

// Turns away addresses that parse but name no server, such as a scheme with only a path.
bool hasHost(const common::Result<common::Url>& u) { return u.has_value() && !u->host.empty(); }

// address serves only to find a name. url is what gets stored, and may differ from it by a removed
// fragment.
std::optional<SubscriptionLink> accepted(const common::Url& address, std::string url, std::string_view candidate) {
  GroupName n = nameFromURL(address, candidate);
  return SubscriptionLink{std::move(url), std::move(n.name), n.named};
}

std::optional<SubscriptionLink> fromBase64(std::string_view line) {
  // The caller has checked the prefix in lower case. The cut is made on the line as written,
  // because Base64 depends on case.
  std::string_view rest = line.substr(6);  // after "sub://"
  std::string_view fragment;
  bool hasFragment = false;
  // Split off before decoding, as "#" is not a Base64 character. The part after it is the name.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    hasFragment = true;
  }
  using common::base64::Encoding;
  // Decoding without an error does not settle the variant. The result must also be an HTTP address
  // with a host, otherwise the next one is tried.
  for (Encoding enc : {Encoding::Std, Encoding::RawStd, Encoding::URL, Encoding::RawURL}) {
    auto decoded = common::base64::decode(rest, enc);
    if (!decoded) continue;
    const std::string address = common::sanitizeUtf8(common::trimSpace(*decoded));
    auto u = common::parseUrl(address);
    if (!hasHost(u) || !u->scheme.starts_with("http")) continue;
    std::string candidate;
    if (hasFragment) {
      // A fragment with broken escapes gives no candidate, and the name then comes from the host.
      if (auto name = common::pathUnescape(fragment)) candidate = common::sanitizeUtf8(*name);
    }
    return accepted(*u, address, candidate);
  }
  return std::nullopt;
}

}  // namespace

std::optional<SubscriptionLink> subscriptionURL(std::string_view line) {
  // Used for comparing schemes only. Everything kept is taken from the line itself, since paths
  // and tokens depend on case.
  const std::string lower = common::toLower(line);
  if (lower.starts_with("http://") || lower.starts_with("https://")) {
    auto u = common::parseUrl(line);
    if (!hasHost(u)) return std::nullopt;
    // Without a fragment the address is kept exactly as typed. With one it is put together again
    // without it: "/a#Home" at the end becomes "/a" and the name Home.
    if (u->fragment.empty()) return accepted(*u, std::string(line), {});
    const std::string candidate = u->fragment;
    common::Url bare = *u;
    // The fragment is held both decoded and raw. Both are cleared so that toString has neither to
    // write.
    bare.fragment.clear();
    bare.rawFragment.clear();
    return accepted(*u, bare.toString(), candidate);
  }
  // These links wrap the real address in the query value url. Once a scheme matches the answer is
  // final: a missing or unusable inner address gives nullopt and no other form is tried.
  for (std::string_view scheme : kInstallSchemes) {
    if (!lower.starts_with(scheme)) continue;
    auto u = common::parseUrl(line);
    if (!u) return std::nullopt;
    const common::Query query = common::parseQuery(u->rawQuery);
    const std::string inner = query.get("url");
    if (!inner.starts_with("http://") && !inner.starts_with("https://")) return std::nullopt;
    auto address = common::parseUrl(inner);
    if (!hasHost(address)) return std::nullopt;
    // The query's name goes before the fragment, and nameFromURL falls back to the inner address's
    // host when both are empty.
    std::string candidate = query.get("name");
    if (candidate.empty()) candidate = u->fragment;
    return accepted(*address, inner, candidate);
  }
  if (lower.starts_with("sub://")) return fromBase64(line);
  return std::nullopt;
}

GroupName nameFromURL(const common::Url& url, std::string_view candidate) {
  if (std::string_view name = common::trimSpace(candidate); !name.empty()) return {std::string(name), true};
  std::string host = url.hostname();
  if (host.starts_with("www.")) host.erase(0, 4);
  return {std::move(host), false};
}

bool likelyHTTPProxy(std::string_view address) {
  auto u = common::parseUrl(address);
  if (!u) return false;
  // A path or query points to a subscription. Host and port alone give true, the same with "/sub"
  // behind them gives false, and a bare host without port or user gives false too.
  if (!u->path.empty() && u->path != "/") return false;
  if (!u->rawQuery.empty()) return false;
  return u->user.has_value() || !u->port().empty();
}

// ---- Lines -----------------------------------------------------------------

std::string linkLabel(std::string_view line) {
  const std::string_view trimmed = common::trimSpace(line);
  // Snell lines come first because they have no scheme to show. The first group of the pattern is
  // the entry's name.
  if (auto m = link::surgeSnellPattern().findSubmatch(trimmed)) {
    return "snell「" + std::string(common::trimSpace((*m)[1])) + "」";
  }
  std::string_view scheme = line;
  std::string_view rest;
  if (auto sep = line.find("://"); sep != std::string_view::npos) {
    scheme = line.substr(0, sep);
    rest = line.substr(sep + 3);
  }
  if (auto hash = rest.find('#'); hash != std::string_view::npos && hash + 1 < rest.size()) {
    const std::string_view fragment = rest.substr(hash + 1);
    auto name = common::pathUnescape(fragment);
    // A fragment that can't be unescaped is shown as written.
    return std::string(scheme) + "「" + common::sanitizeUtf8(name ? *name : std::string(fragment)) + "」";
  }
  return std::string(scheme) + T(" 链接");
}

// ---- sing-box --------------------------------------------------------------

ContentResult parseSingBoxJSON(std::string_view text) {
  ContentResult out;
  auto doc = common::parseJson(text);
  if (!doc) {
    out.error = doc.error();
    return out;
  }
  if (!doc->is_object()) {
    out.error = common::unmarshalError(*doc, "a document");
    return out;
  }
  std::vector<common::json> outbounds;
  if (auto s = common::readKey(*doc, "outbounds", outbounds); !s) {
    out.error = s.error();
    return out;
  }
  for (const json& outbound : outbounds) {
    // An element of the wrong type rejects the whole document, including nodes already read. null
    // is let through as an empty object and, having no type, ends as a skipped note.
    if (!outbound.is_object() && !outbound.is_null()) {
      out.error = common::unmarshalError(outbound, "an outbound");
      out.skipped.clear();
      out.nodes.clear();
      return out;
    }
    const json obj = outbound.is_object() ? outbound : json::object();
    const std::string type = textMember(obj, "type");
    if (isProxyType(type)) {
      out.nodes.push_back(nodeFromOutbound(obj));
    } else if (!isPassedOver(type)) {
      // Only types on neither list are reported, so the groups and built-in outbounds of a usual
      // document leave no notes.
      out.skipped.push_back(textMember(obj, "tag") + T("：不支持的出站类型 ") + type);
    }
  }
  // Set beside the skipped notes. parseContent goes by the empty node list and then tries the text
  // in its other forms.
  if (out.nodes.empty()) out.error = common::Error(T("没有找到可用的节点"));
  return out;
}

// For text that is one outbound and not a document. The same type list applies, so a lone selector
// or direct outbound is no node.
std::optional<link::Node> singOutbound(std::string_view text) {
  auto doc = common::parseJson(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  if (!isProxyType(textMember(*doc, "type"))) return std::nullopt;
  return nodeFromOutbound(*doc);
}

// ---- Surge snell lines -----------------------------------------------------

bool isSurgeSnell(std::string_view trimmedLine) { return link::surgeSnellPattern().match(trimmedLine); }

bool hasSurgeSnell(std::string_view text) {
  // Every such line names "snell"; most bodies never do.
  if (text.find("snell") == std::string_view::npos) return false;
  // parseSurgeSnell cleans its line the same way before matching, so both judge the same
  // characters.
  const std::string valid = common::sanitizeUtf8(text);
  for (const std::string& line : common::split(valid, "\n")) {
    if (isSurgeSnell(common::trimSpace(line))) return true;
  }
  return false;
}

common::Result<link::Node> parseSurgeSnell(std::string_view input) {
  const std::string line(common::sanitizeUtf8(common::trimSpace(input)));
  auto m = link::surgeSnellPattern().findSubmatch(line);
  if (!m) return common::fail(T("无法识别的链接"));
  // The second group holds the comma-separated rest: server and port by position, then settings as
  // key=value in any order.
  const std::vector<std::string> fields = common::split((*m)[2], ",");
  if (fields.size() < 2) return common::fail(T("缺少服务器信息"));
  const std::string server(common::trimSpace(fields[0]));
  const common::IntParse port = common::atoi(common::trimSpace(fields[1]));
  // One message covers an empty server, a port that is not a number and a port outside 1 to 65535.
  if (server.empty() || !port.ok() || port.value < 1 || port.value > 65535) {
    return common::fail(T("缺少服务器信息"));
  }

  std::map<std::string, std::string> params;
  for (std::size_t i = 2; i < fields.size(); ++i) {
    const auto eq = fields[i].find('=');
    if (eq == std::string::npos) continue;
    // Split at the first "=", so a key such as "abc==" keeps its padding. Names are matched
    // without case, a repeated one takes its last value, and a field without "=" is ignored.
    params[common::toLower(common::trimSpace(std::string_view(fields[i]).substr(0, eq)))] =
        std::string(common::trimSpace(std::string_view(fields[i]).substr(eq + 1)));
  }
  // A missing setting and an empty one look the same to the checks below.
  const auto param = [&](std::string_view key) -> std::string {
    auto it = params.find(std::string(key));
    return it == params.end() ? std::string() : it->second;
  };

  const common::IntParse asked = common::atoi(param("version"));
  // A missing or unreadable version is passed on as 0, and snellVersion decides what that means or
  // refuses it.
  auto version = clash::snellVersion(asked.ok() ? asked.value : 0);
  if (!version) return common::fail(version.error());

  json out = json::object();
  out["type"] = "snell";
  out["server"] = server;
  out["server_port"] = port.value;
  out["version"] = *version;
  out["psk"] = param("psk");
  if (*version == 4) {
    const std::string obfs = param("obfs");
    if (!obfs.empty() && obfs != "none" && obfs != "off") {
      out["obfs_mode"] = obfs;
      if (std::string host = param("obfs-host"); !host.empty()) out["obfs_host"] = std::move(host);
    }
  }
  if (param("reuse") == "true") out["reuse"] = true;
  // Checked after the version, so a line with both wrong reports the version. The key set above is
  // then discarded with the rest.
  if (param("psk").empty()) return common::fail(T("缺少 psk"));

  // Goes through ForCore like the sing-box nodes, so both sources give outbounds in the same form.
  return link::Node{std::string(common::trimSpace((*m)[1])),
                    link::ForCore(std::make_shared<const json>(std::move(out)))};
}

}  // namespace corvane::content
