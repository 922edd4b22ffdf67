/*
 * Turns text and files from outside into stored nodes, and writes the Clash extras of a group into
 * the store. A file is first classified by its content. A configuration then becomes a new group,
 * while pasted text and link files are appended to an existing one. Extras found in a
 * configuration are handed to Subscriptions under the new group's id, where the preview and the
 * apply step ask for them. Applying stores the switches in the group first and writes the routing
 * after that, so the second step works on the group as updated.
 */
#include "app/imports.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "app/regions.h"
#include "app/subscriptions.h"
#include "common/files.h"
#include "common/format.h"
#include "common/json_fields.h"
#include "common/text.h"
#include "i18n/i18n.h"
#include "store/sorting.h"
#include "store/store.h"
#include "sub/reader.h"
#include "vault/envelope.h"

namespace corvane::app {

using common::json;
using i18n::T;

namespace {

// Only a configuration sets count, so it is marked to be left out when empty; the other four
// fields are written for each kind of file.
constexpr auto kDroppedFileFields = std::tuple{
    common::field("kind", &DroppedFile::kind),
    common::field("path", &DroppedFile::path),
    common::field("name", &DroppedFile::name),
    common::field("link", &DroppedFile::link),
    common::field("count", &DroppedFile::count, common::Omit::Empty),
};

constexpr auto kClashInfoFields = std::tuple{
    common::field("nodes", &ClashInfo::nodes),
    common::field("preview", &ClashInfo::preview),
    common::field("current", &ClashInfo::current),
};

// The UTF-8 byte order mark. It has to go before the tests on the text, since jsonObject looks for
// "{" as the very first byte.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// What an import of Clash extras may change in the routing, compared before
// and after by its JSON encoding.
struct RoutingState {
  std::vector<store::Rule> rules;
  std::vector<store::DNSOverride> dnsOverrides;
  std::vector<store::Policy> policies;
  std::map<std::int64_t, store::GroupDNS> groupDns;
};

// Writes the state as one array in a fixed order of parts, used only for comparing. The DNS map
// becomes a list of pairs, so {3: d} is written as [[3, d]]. Since std::map iterates by ascending
// id, equal maps give the same sequence whatever order they were filled in.
void writeJson(common::JsonWriter& w, const RoutingState& v) {
  w.beginArray();
  common::writeJson(w, v.rules);
  common::writeJson(w, v.dnsOverrides);
  common::writeJson(w, v.policies);
  w.beginArray();
  for (const auto& [id, dns] : v.groupDns) {
    w.beginArray();
    w.integer(id);
    store::writeJson(w, dns);
    w.endArray();
  }
  w.endArray();
  w.endArray();
}

// Takes a snapshot that later changes to the store don't touch. The rules and overrides are moved
// out of the local settings object, not out of the store.
RoutingState routingState(const store::Store& st) {
  store::Settings s = st.Settings();
  return RoutingState{std::move(s.rules), std::move(s.dnsOverrides), st.Policies(), st.GroupDNS()};
}

// The JSON object the text is, or none.
std::optional<json> jsonObject(std::string_view text) {
  // The first byte is tested before parsing, so a long list of links or a YAML file costs no JSON
  // parse. Leading whitespace also gives none, which is why inspect trims the text beforehand.
  if (!text.starts_with('{')) return std::nullopt;
  auto v = common::parseJson(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// "nextId" is enough by itself, whatever its value. "app" must be tested for being a string first,
// because get_ref on another JSON type is an error and not a mismatch.
bool backupObject(const json& obj) {
  if (obj.contains("nextId")) return true;
  auto app = obj.find("app");
  return app != obj.end() && app->is_string() && common::equalFold(app->get_ref<const std::string&>(), "Corvane");
}

// A missing key or a value that is not an array counts as 0, so callers can add up several lists
// without testing each.
std::size_t listSize(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? it->size() : 0;
}

bool configText(std::string_view text, const std::optional<json>& obj) {
  // A leading "{" settles that the text is JSON, so a broken object is refused here and never
  // searched for YAML lines. An object with "outbounds": [] and no endpoints sums to 0 and is no
  // configuration.
  if (text.starts_with('{')) return obj && listSize(*obj, "outbounds") + listSize(*obj, "endpoints") > 0;
  while (!text.empty()) {
    // The last line may lack a newline; find then gives npos and both min calls clamp to the size.
    // For "a\nb" the first pass cuts 2 characters, the second cuts the remaining 1, and the loop
    // ends.
    const std::size_t end = std::min(text.find('\n'), text.size());
    // Trimming lets an indented "proxies:" count too. This is only a hint about the format;
    // whether there are nodes is left to the parser.
    if (common::hasPrefix(common::trimSpace(text.substr(0, end)), "proxies:")) return true;
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return false;
}

// The mark goes before the trimming, so that whitespace following it is at the front and gets
// trimmed as well.
std::string withoutBom(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return std::string(common::trimSpace(text));
}

}  // namespace

void writeJson(common::JsonWriter& w, const DroppedFile& v) { common::writeFields(w, v, kDroppedFileFields); }
void writeJson(common::JsonWriter& w, const ClashInfo& v) { common::writeFields(w, v, kClashInfoFields); }

// Trailing separators are dropped before the cut: "/a/b/" becomes "/a/b" and then "b". A path of
// separators alone shrinks to one and is returned as that one, and an empty path stays empty.
std::string fileBase(std::string_view path) {
#ifdef _WIN32
  constexpr std::string_view kSeparators = "/\\";
#else
  constexpr std::string_view kSeparators = "/";
#endif
  while (path.size() > 1 && kSeparators.find(path.back()) != std::string_view::npos) path.remove_suffix(1);
  if (auto cut = path.find_last_of(kSeparators); cut != std::string_view::npos && path.size() > 1) {
    path.remove_prefix(cut + 1);
  }
  return std::string(path);
}

// "notes.tar.gz" gives ".gz", and a name without a dot gives an empty string. It expects the
// result of fileBase, since a dot in a folder name would otherwise be taken for the start of the
// extension.
std::string fileExt(std::string_view base) {
  auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
}

TextRecords readTextRecords(std::string_view text) {
  TextRecords out;
  content::ContentSummary read =
      content::ParseContent(text, [&out](link::Node&& node) { out.records.push_back(nodeRecord(std::move(node))); });
  // A reading that failed part way keeps nothing, as the list form does.
  if (read.error) out.records.clear();
  // The skipped entries are kept even when the reading failed, because ImportText passes them to
  // skipNote in that case too.
  out.skipped = std::move(read.skipped);
  out.error = std::move(read.error);
  return out;
}

// Judges the text as it stands: the caller strips a byte order mark and leading whitespace first,
// as inspect does.
bool isBackup(std::string_view text) {
  auto obj = jsonObject(text);
  return obj && backupObject(*obj);
}

bool isConfig(std::string_view text) { return configText(text, jsonObject(text)); }

// The registered lambdas hold this, so the registry must not call them once the object is gone.
// The names are listed in the order of the lambda's parameters.
Imports::Imports(App& app) : app_(app) {
  Registry& ops = app.ops();
  ops.add("ClassifyText", {"text"}, [this](const std::string& text) { return ClassifyText(text); });
  ops.add("ImportText", {"text", "groupId"},
          [this](const std::string& text, std::int64_t groupId) { return ImportText(text, groupId); });
  ops.add("ImportLinksFile", {"path", "groupId"},
          [this](const std::string& path, std::int64_t groupId) { return ImportLinksFile(path, groupId); });
  ops.add("InspectFile", {"path"}, [this](const std::string& path) { return InspectFile(path); });
  ops.add("ImportConfigFile", {"path"}, [this](const std::string& path) { return ImportConfigFile(path); });
  ops.add("ClashPreview", {"groupId", "refetch"},
          [this](std::int64_t groupId, bool refetch) { return ClashPreview(groupId, refetch); });
  ops.add("ApplyClash", {"groupId", "switches"},
          [this](std::int64_t groupId, const store::ClashImport& on) { return ApplyClash(groupId, on); });
}

Imports::~Imports() = default;

// ---- Text and files of links ----------------------------------------------------------

content::Classified Imports::ClassifyText(const std::string& text) const { return content::Classify(text); }

common::Result<std::string> Imports::ImportText(const std::string& text, std::int64_t groupId) {
  TextRecords parsed = readTextRecords(text);
  // The text is read before the store is waited for, so unusable input is refused without needing
  // an open store. The general message stands in only when the reading gave no error of its own.
  if (parsed.records.empty()) {
    (void)app_.skipNote(parsed.skipped);
    return common::fail(parsed.error.value_or(common::Error(T("没有找到可用的节点"))));
  }
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  // The count is taken here because the next statement moves the records away.
  const std::size_t count = parsed.records.size();
  auto added = (*st)->AddProfiles(groupId, std::move(parsed.records));
  if (!added.ok()) return common::fail(added.status.error());
  app_.emitProfiles(groupId);
  // Regions may not be registered; the import is complete without it. It gets what AddProfiles
  // returned, as only stored nodes have ids.
  if (auto* regions = app_.find<Regions>()) regions->startLocateServers(added.value);
  return common::sprintf(T("已导入 %d 个节点"), count) + app_.skipNote(parsed.skipped);
}

common::Result<std::string> Imports::ImportLinksFile(const std::string& path, std::int64_t groupId) {
  auto bytes = readImportFile(path);
  if (!bytes) return common::fail(bytes.error());
  return ImportText(*bytes, groupId);
}

common::Result<std::string> Imports::readImportFile(const std::string& path) const {
  auto bytes = common::readDataFile(common::pathFromUtf8(path), kMaxImportFile);
  // Only the size error is reworded, with the file's name in it. Other read errors go to the
  // caller unchanged.
  if (!bytes && bytes.error().is(common::kTooLargeCode)) {
    return common::fail(common::sprintf(T("“%s”超过 20 MB，不是 Corvane 能导入的文件"), fileBase(path)));
  }
  return bytes;
}

// ---- Dropped files ---------------------------------------------------------------------

common::Result<DroppedFile> Imports::InspectFile(const std::string& path) const {
  DroppedFile out;
  if (auto st = inspect(path, out); !st) return common::fail(st.error());
  return out;
}

// The order of the tests decides the kind: sealed backup, plain backup, configuration, then links.
// The kind is set only on success, so a refused file still has its path and name in out while kind
// keeps its default.
common::Status Imports::inspect(const std::string& path, DroppedFile& out) const {
  const std::string base = fileBase(path);
  // For "s.json" this takes 6 - 5 = 1 character, "s". For ".yaml" it takes 5 - 5 = 0, so the name
  // is empty and ImportConfigFile falls back to the full file name.
  out = DroppedFile{.path = path, .name = base.substr(0, base.size() - fileExt(base).size())};

  std::error_code ec;
  const auto fsPath = common::pathFromUtf8(path);
  const auto status = std::filesystem::status(fsPath, ec);
  if (ec) return common::fail(common::sprintf("%s: %s", base, ec.message()));
  // Tested before the reading, so that a folder gets its own message instead of a read error.
  if (std::filesystem::is_directory(status)) return common::fail(common::sprintf(T("“%s”是文件夹，请拖入文件"), base));
  auto bytes = readImportFile(path);
  if (!bytes) return common::fail(bytes.error());

  // The envelope is looked for in the raw bytes, before any trimming. Recognising one needs no
  // password here.
  if (vault::Parse(*bytes).isEnvelope) {
    out.kind = kDroppedBackup;
    return {};
  }
  const std::string text = withoutBom(*bytes);
  // Parsed once and used by both tests below. The backup test comes first, so an object with
  // "nextId" is a backup even if it also lists outbounds.
  const auto obj = jsonObject(text);
  if (obj && backupObject(*obj)) {
    out.kind = kDroppedBackup;
    return {};
  }
  if (configText(text, obj)) {
    // Looking like a configuration is not enough: an indented "proxies:" that yields no nodes is
    // refused here and does not fall through to the link test.
    content::ContentResult parsed = content::ParseContent(text);
    if (parsed.nodes.empty()) return common::fail(common::sprintf(T("“%s”里没有可以导入的节点"), base));
    out.kind = kDroppedConfig;
    out.count = static_cast<std::int64_t>(parsed.nodes.size());
    return {};
  }
  out.link = content::Classify(text);
  // Any other kind that Classify may report is refused. The classification stays in out.link
  // either way.
  if (out.link.kind != content::kKindSubscription && out.link.kind != content::kKindNodes) {
    return common::fail(common::sprintf(T("“%s”不是 Corvane 能导入的文件"), base));
  }
  out.kind = out.link.kind;
  return {};
}

// The file is inspected first and then read again, so the second reading can meet errors of its
// own. No group is made until the body has been parsed and the store is open.
common::Result<std::string> Imports::ImportConfigFile(const std::string& path) {
  DroppedFile found;
  if (auto inspected = inspect(path, found); !inspected) return common::fail(inspected.error());
  if (found.kind != kDroppedConfig) return common::fail(T("不是 Clash 或 sing-box 配置文件"));
  auto bytes = readImportFile(path);
  if (!bytes) return common::fail(bytes.error());
  // One reading of the body serves the nodes and the extras.
  const auto doc = sub::ProgramReader().read(*bytes);
  sub::Parsed parsed = doc->parse();
  if (parsed.error) return common::fail(std::move(*parsed.error));

  const std::vector<store::Profile> all = nodeRecords(std::move(parsed.nodes));
  const std::vector<store::Profile> nodes = store::DedupeList(all);
  // The full list is kept beside the deduplicated one just for this number: 3 nodes read and 2
  // left give 1 in the message.
  const std::size_t dupes = all.size() - nodes.size();

  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  const std::string base = fileBase(path);
  // A file named only by its extension (".yaml") still gives the group a
  // name the user can see.
  auto g = (*st)->AddGroup(store::Group{.name = found.name.empty() ? base : found.name});
  if (!g.ok()) return common::fail(g.status.error());
  auto added = (*st)->AddProfiles(g.value.id, nodes);
  if (!added.ok()) return common::fail(added.status.error());

  // The extras are only parked under the new group's id; nothing in the routing changes here.
  // Without the Subscriptions component they are dropped.
  if (auto extras = doc->extras()) {
    if (auto* subs = app_.find<Subscriptions>()) subs->setClashExtras(g.value.id, std::move(extras));
  }

  // The result is examined only after the events and the region lookup. The group and its nodes
  // are stored by now, so the page must hear of them even if selecting the group failed.
  auto current = (*st)->SetCurrentGroup(g.value.id);
  app_.emitState();
  app_.emitProfiles(g.value.id);
  if (auto* regions = app_.find<Regions>()) regions->startLocateServers(added.value);
  if (!current) return common::fail(current.error());

  std::string message = common::sprintf(T("已从“%s”导入 %d 个节点"), base, added.value.size());
  if (dupes > 0) message += common::sprintf(T("（去掉了 %d 个重复节点）"), dupes);
  message += app_.skipNote(parsed.skipped);
  app_.log(message);
  return message;
}

// ---- Clash extras ------------------------------------------------------------------------

common::Result<std::optional<ClashInfo>> Imports::ClashPreview(std::int64_t groupId, bool refetch) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  auto g = (*st)->Group(groupId);
  if (!g) return common::fail(T("分组不存在"));
  auto* subs = app_.find<Subscriptions>();
  // Missing Subscriptions and a group without extras both succeed with null; only a failed lookup
  // is an error. The three exits keep "nothing to import" apart from "could not find out".
  if (!subs) return std::optional<ClashInfo>();
  auto extras = subs->clashExtrasOf(refetch, *g);
  if (!extras) return common::fail(extras.error());
  if (!*extras) return std::optional<ClashInfo>();
  const auto nodes = (*st)->Profiles(groupId);
  return std::optional<ClashInfo>(ClashInfo{
      .nodes = static_cast<std::int64_t>(nodes.size()), .preview = (*extras)->Preview(nodes), .current = g->clash});
}

common::Result<std::string> Imports::ApplyClash(std::int64_t groupId, const store::ClashImport& on) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  auto g = (*st)->Group(groupId);
  if (!g) return common::fail(T("分组不存在"));
  // The extras are fetched before anything is stored, so a failed fetch leaves the group's
  // switches as they were.
  clash::ExtrasPtr extras;
  if (auto* subs = app_.find<Subscriptions>()) {
    auto found = subs->clashExtrasOf(true, *g);
    if (!found) return common::fail(found.error());
    extras = std::move(*found);
  }

  // In one step, so that an edit of the group meanwhile stays.
  auto stored = (*st)->UpdateGroupWith(groupId, [&on](store::Group& group) -> common::Status {
    // Looks at the old switches, so this must run before they are overwritten. The group's DNS is
    // cleared only when a subscription DNS switch was on and both are now off; a group that had
    // neither on keeps its DNS.
    const bool hadSubDNS = group.clash && (group.clash->subDns || group.clash->subRemote);
    if (hadSubDNS && !on.subDns && !on.subRemote) group.dns.reset();
    group.clash = on;
    return {};
  });
  if (!stored) return common::fail(stored.error());
  // Without extras the switches are still stored, and the empty string tells the page that nothing
  // was imported.
  if (!extras) return std::string();

  // Read again because g predates the update and still holds the old switches and DNS.
  auto updated = (*st)->Group(groupId);
  if (!updated) return common::fail(T("分组不存在"));
  auto summary = applyClash(*extras, on, *updated);
  if (!summary) return common::fail(summary.error());
  app_.emitState();
  return summary->String();
}

common::Result<clash::Summary> Imports::applyClash(const clash::Extras& extras, const store::ClashImport& on,
                                                   const store::Group& g) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  // Has to be taken before clash::Apply writes to the store; afterwards there would be nothing to
  // compare with.
  const RoutingState before = routingState(**st);
  auto summary = clash::Apply(**st, extras, on, g);
  if (!summary) return common::fail(summary.error());
  // Importing the same extras twice gives equal states, so the second time neither logs nor
  // interrupts the connection. The summary is returned in both cases.
  if (!sameJSON(before, routingState(**st))) {
    app_.log(summary->String());
    if (auto restarted = app_.restartIfRunning(); !restarted) app_.log(restarted.error().message());
  }
  return summary;
}

}  // namespace corvane::app
