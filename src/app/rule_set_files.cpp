/*
 * Puts rule-set files on disk and keeps them current. ensureRuleSets, UpdateRuleSets and
 * refreshAdList pass tags to fetchRuleSetsLocked, which chooses between a list URL, a carried copy
 * and a mirror; CheckRuleSetURL goes straight to fetchURLRuleSet. Downloads and compiler output
 * are written to a side file that replaces the target once it is complete. Writers share ruleSetMu
 * and release it before they restart the core, because the connect hook calls ensureRuleSets,
 * which takes the same mutex. The stop token of life_ reaches the downloads and compilations, so
 * stop() can end them.
 */
#include "app/rule_set_files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "app/connection.h"
#include "app/lifecycle.h"
#include "clash/provider_source.h"
#include "common/files.h"
#include "common/format.h"
#include "common/text.h"
#include "config/rule_sets.h"
#include "core/command.h"
#include "core/context.h"
#include "i18n/i18n.h"
#include "ruleset/missing.h"
#include "ruleset/tags.h"
#include "store/routing.h"
#include "store/store.h"

namespace corvane::app {

using i18n::T;
namespace fs = std::filesystem;

namespace {

// Appends to the file name instead of adding a path component, so "geosite-x.srs" becomes
// "geosite-x.srs.download" in the same folder, where it can be moved over the target.
fs::path withSuffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += common::pathFromUtf8(suffix);
  return out;
}

// Drops the error: callers either have an earlier failure to report or expect that the file may
// already be gone.
void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The file exists and is not empty.
bool present(const fs::path& p) {
  std::error_code ec;
  // file_size reports a failure as the largest value, which passes the > 0 test, so ec has to be
  // checked last.
  return fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0 && !ec;
}

common::Status createFolder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return common::fail("mkdir " + common::pathToUtf8(dir) + ": " + ec.message());
  // Sets mode 0755, also on a folder that already existed. ec is not read afterwards, so a refused
  // change does not fail the call.
  fs::permissions(dir,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  ec);
  return {};
}

// The last line of the trimmed text.
std::string lastLine(std::string_view text) {
  // Trimming comes first because output usually ends in a newline: "a\nb\n" gives "b", not an
  // empty line. Blank text gives an empty string.
  text = common::trimSpace(text);
  auto nl = text.rfind('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

}  // namespace

// ---- The steps -------------------------------------------------------------------

common::Status downloadFile(std::stop_token stop, const common::http::Proxied& client, std::string_view url,
                            const fs::path& path) {
  const fs::path part = withSuffix(path, ".download");
  std::ofstream out;
  bool writeFailed = false;
  common::http::Request req = client.get(std::string(url));
  // The client stops at the limit and marks a longer body truncated.
  req.maxBody = kMaxRuleSetDownload;
  // The side file is opened only after a 200 has been seen, so any other status leaves nothing on
  // disk to remove. Returning false ends the transfer.
  req.onHead = [&](const common::http::Response& head) {
    if (head.status != 200) return false;
    out.open(part, std::ios::binary | std::ios::trunc);
    return out.is_open();
  };
  // A failed write stops the transfer early; writeFailed carries the reason past send, whose
  // result need not show it.
  req.onBody = [&](std::string_view chunk) -> common::Result<bool> {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) {
      writeFailed = true;
      return false;
    }
    return true;
  };
  auto resp = client.client.send(req, stop);
  // Remembered before closing, since is_open() is false afterwards. Closing flushes the last
  // buffered bytes and releases the file before it is moved or removed.
  const bool opened = out.is_open();
  if (opened) out.close();
  if (!resp) {
    if (opened) removeQuietly(part);
    return common::fail(resp.error());
  }
  // Tested before the open check: with another status the file was never opened, and "HTTP 404" is
  // the real reason, not a failed create.
  if (resp->status != 200) return common::fail(common::sprintf("HTTP %d", resp->status));
  if (!opened) return common::fail("create " + common::pathToUtf8(part) + ": " + std::strerror(errno));
  // Cutting a long list short would store a broken rule set: it is refused.
  if (resp->truncated) {
    removeQuietly(part);
    return common::fail(common::sprintf(T("下载的文件超过 %d MiB"), static_cast<int>(kMaxRuleSetDownload >> 20)));
  }
  // out.fail() also catches a close that could not flush, for instance on a full disk, when each
  // earlier write had seemed to succeed.
  if (writeFailed || out.fail()) {
    removeQuietly(part);
    return common::fail("write " + common::pathToUtf8(part) + ": " + std::strerror(errno));
  }
  // The first moment path is touched; each failure above leaves the earlier file as it was.
  if (auto moved = common::replaceFile(part, path); !moved) {
    removeQuietly(part);
    return moved;
  }
  return {};
}

common::Status compileRuleSet(std::stop_token stop, const fs::path& core, const fs::path& source,
                              const fs::path& target) {
  // The compiler writes to a side file, so a run that fails or exceeds kRuleSetCompileLimit cannot
  // damage the current target.
  const fs::path compiled = withSuffix(target, ".compiled");
  auto out =
      core::RunCommand(core::Context(std::move(stop)), core,
                       {"rule-set", "compile", "--output", common::pathToUtf8(compiled), common::pathToUtf8(source)},
                       kRuleSetCompileLimit);
  if (!out.status) {
    removeQuietly(compiled);
    std::string line = lastLine(out.output);
    // The compiler's last output line becomes the message and the run's own error stays attached
    // as its cause. With no output, the run's error is returned alone.
    return common::fail(line.empty() ? out.status.error() : common::Error(line, out.status.error()));
  }
  if (auto moved = common::replaceFile(compiled, target); !moved) {
    removeQuietly(compiled);
    return moved;
  }
  return {};
}

common::Status fetchURLRuleSet(std::stop_token stop, const common::http::Proxied& client, const fs::path& core,
                               std::string_view url, const fs::path& path) {
  const fs::path src = withSuffix(path, ".src");
  if (auto got = downloadFile(stop, client, url, src); !got) return got;
  // Declared after the download succeeded, so src exists from here on and each return below
  // removes it. After a successful move there is nothing left to remove, which removeQuietly
  // ignores.
  struct RemoveSource {
    fs::path p;
    ~RemoveSource() { removeQuietly(p); }
  } cleanup{src};

  std::string magic(3, '\0');
  {
    std::ifstream in(src, std::ios::binary);
    in.read(magic.data(), 3);
    // Shrinks to the bytes really read, so a file shorter than three bytes cannot match the magic.
    magic.resize(static_cast<std::size_t>(in.gcount()));
  }
  if (magic == "SRS") return common::replaceFile(src, path);

  // Tried before the Clash conversion. Its error is kept in first, and notRuleSet reports that one
  // even when a later step is what failed.
  auto first = compileRuleSet(stop, core, src, path);
  if (first) return {};
  const auto notRuleSet = [&] {
    return common::fail(common::Error(
        T("不是 sing-box 规则集（.srs 或 .json），也不是 Clash 规则源: ") + first.error().message(), first.error()));
  };
  // A Clash rule provider: its payload becomes the core's source format.
  auto text = common::readDataFile(src, kMaxRuleSetDownload);
  if (!text) return notRuleSet();
  // A web page (an error or login page served with status 200) would read
  // as a list of odd domains; no rule provider starts with markup.
  if (common::trimSpace(*text).starts_with('<')) return notRuleSet();
  auto converted = clash::ProviderToSource(*text);
  if (!converted) return notRuleSet();
  // Overwrites the download with the converted source, so the second compilation reads the same
  // path and cleanup still covers it.
  if (!common::writeFile(src, *converted, 0644)) return notRuleSet();
  if (!compileRuleSet(stop, core, src, path)) return notRuleSet();
  return {};
}

// ---- The component ---------------------------------------------------------------

RuleSetFiles::RuleSetFiles(App& app) : app_(app) {
  tasks_.setFaultFunc([&app](const char* what) { app.log(common::sprintf(T("后台任务出错：%s"), what)); });
  Registry& ops = app.ops();
  ops.add("UpdateRuleSets", [this] { return UpdateRuleSets(); });
  ops.add("CheckRuleSetURL", {"url"}, [this](std::string url) { return CheckRuleSetURL(std::move(url)); });
  ops.add("AdBlockSources", [this] { return AdBlockSources(); });

  // The connection calls back into this component: ensureRuleSets gives it the tags it must do
  // without, and refreshAdList runs once connected. The hooks capture this, so they must not be
  // called after this object is gone.
  if (auto* conn = app.find<Connection>()) {
    conn->hooks().ensureRuleSets = [this] { return ensureRuleSets(); };
    conn->hooks().afterConnect = [this] { refreshAdList(); };
  }
  if (auto* life = app.find<Lifecycle>()) {
    // The task's own stop token is unused; the downloads inside follow life_ instead.
    life->hooks().startTasks.push_back([this](std::stop_token) { (void)ensureRuleSets(); });
  }
}

RuleSetFiles::~RuleSetFiles() { stop(); }

void RuleSetFiles::stop() {
  // Requested before stopAll so that a running download or compilation is told to end first. The
  // request is permanent: later fetches start with a stopped token. The destructor calls this
  // again, which is harmless to the stop source.
  life_.request_stop();
  tasks_.stopAll();
}

const ruleset::BuiltinRuleSets& RuleSetFiles::builtin() const {
  return hooks_.builtin ? *hooks_.builtin : ruleset::builtinRuleSets();
}

const common::http::Client& RuleSetFiles::http() const {
  return hooks_.http ? *hooks_.http : common::http::defaultClient();
}

std::string RuleSetFiles::runningProxy(const store::Settings& s) const {
  // An empty string means a direct connection to the code that builds the Proxied client.
  return app_.isRunning() ? "http://" + proxyAddr(s) : std::string();
}

std::vector<config::AdBlockSource> RuleSetFiles::AdBlockSources() const {
  return {config::adBlockSources.begin(), config::adBlockSources.end()};
}

std::vector<std::string> RuleSetFiles::ensureRuleSets() {
  auto st = app_.waitStore();
  if (!st) return {};
  // Held from the check to the recheck, so files written by an earlier holder count as present and
  // are not fetched twice.
  std::lock_guard lock(app_.ruleSetMu());
  const store::Settings s = (*st)->Settings();
  // The ad-block list is fetched after the connect instead (refreshAdList).
  const auto tags = ruleset::WithoutTag(config::RequiredRuleSets(s), config::AdBlockTag(s));
  const std::string dir = common::pathToUtf8(app_.ruleSetDir());
  const auto missing = ruleset::MissingRuleSets(dir, tags);
  if (missing.empty()) return {};
  (void)fetchRuleSetsLocked(missing, "");  // every failure is logged there
  // Looks at the folder again instead of trusting the fetch result, and only for the tags missing
  // before. An empty result also comes back when there is no store.
  return ruleset::MissingRuleSets(dir, missing);
}

common::Status RuleSetFiles::fetchRuleSetsLocked(const std::vector<std::string>& tags, const std::string& proxy) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  const store::Settings s = (*st)->Settings();
  const fs::path dir = app_.ruleSetDir();
  if (auto made = createFolder(dir); !made) {
    app_.log(T("规则集获取失败: ") + made.error().message());
    return made;
  }
  const common::http::Proxied client{http(), proxy, kRuleSetRequestLimit};
  const auto urls = config::URLRuleSets(s);
  const std::string dirText = common::pathToUtf8(dir);
  const std::stop_token stop = life_.get_token();
  std::vector<std::string> errors;
  // One failing tag does not end the loop: its message is collected and the remaining tags are
  // still tried.
  for (const auto& tag : tags) {
    // Tags become file names and parts of addresses.
    if (!ruleset::isSafeTag(tag)) {
      std::string e = common::sprintf(T("无效的规则集名称 %q"), tag);
      app_.log(T("规则集获取失败: ") + e);
      errors.push_back(std::move(e));
      continue;
    }
    const fs::path target = ruleset::ruleSetFile(dirText, tag);
    if (ruleset::IsURLRuleSet(tag)) {
      auto url = urls.find(tag);
      // The settings no longer name a URL for this tag, so there is nothing to fetch; it is
      // skipped without an error.
      if (url == urls.end()) continue;
      if (auto got = fetchURLRuleSet(stop, client, app_.corePath(), url->second, target); !got) {
        auto e = common::errorf(T("下载规则集 %s 失败: %w"), url->second, got.error());
        app_.log(e.message());
        errors.push_back(e.message());
      } else {
        app_.log(T("规则集已下载: ") + url->second);
      }
      continue;
    }
    if (s.ruleSetMirror == "local" && builtin().Has(tag)) {
      if (auto done = builtin().Install(tag, target); !done) {
        app_.log(T("规则集获取失败: ") + done.error().message());
        errors.push_back(done.error().message());
      } else {
        app_.log(T("已加载内置规则集: ") + tag);
      }
      continue;
    }
    // "local" reaches this line only for lists the program does not carry, which then use the
    // default template.
    const std::string mirror = s.ruleSetMirror == "local" ? hooks_.defaultMirror : s.ruleSetMirror;
    auto got = downloadFile(stop, client, ruleset::RuleSetURL(mirror, tag), target);
    if (got) {
      app_.log(T("规则集已下载: ") + tag);
      continue;
    }
    auto e = common::errorf(T("下载规则集 %s 失败: %w（可在设置中更换镜像）"), tag, got.error());
    app_.log(e.message());
    // The carried copy steps in only where no usable file exists; an earlier download is kept and
    // the failure reported. After a successful install the tag does not count as failed.
    if (!present(target) && builtin().Has(tag)) {
      if (builtin().Install(tag, target)) {
        app_.log(T("已改用内置规则集: ") + tag);
        continue;
      }
    }
    errors.push_back(e.message());
  }
  if (errors.empty()) return {};
  return common::fail(common::join(errors, "\n"));
}

common::Result<std::string> RuleSetFiles::UpdateRuleSets() {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  const store::Settings s = (*st)->Settings();
  const auto tags = config::RequiredRuleSets(s);
  if (tags.empty()) return T("当前设置不需要规则集");
  const std::string proxy = runningProxy(s);
  {
    // The scope ends the lock before the restart is started. One failed list returns here without
    // a restart, though other lists may already have been replaced.
    std::lock_guard lock(app_.ruleSetMu());
    if (auto fetched = fetchRuleSetsLocked(tags, proxy); !fetched) return common::fail(fetched.error());
  }
  // Restarts in the background so the user's message does not wait for it; a failed restart
  // appears only in the log.
  tasks_.spawn([this](std::stop_token) {
    if (auto restarted = app_.restartIfRunning(); !restarted) app_.log(restarted.error().message());
  });
  return common::sprintf(T("已更新 %d 个规则集"), static_cast<int>(tags.size()));
}

common::Status RuleSetFiles::CheckRuleSetURL(std::string url) {
  const std::string normal = store::NormalizeValue("url", url);
  if (normal.empty()) return common::fail(T("请输入以 http:// 或 https:// 开头的规则集地址"));
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  const std::string proxy = runningProxy((*st)->Settings());
  std::lock_guard lock(app_.ruleSetMu());
  const fs::path dir = app_.ruleSetDir();
  if (auto made = createFolder(dir); !made) return made;
  const common::http::Proxied client{http(), proxy, kRuleSetRequestLimit};
  // The tag comes from the normalized URL. The list stays in the folder after the check, where a
  // later ensureRuleSets can find it under that tag.
  const fs::path target = ruleset::ruleSetFile(common::pathToUtf8(dir), ruleset::URLRuleSetTag(normal));
  return fetchURLRuleSet(life_.get_token(), client, app_.corePath(), normal, target);
}

void RuleSetFiles::refreshAdList() {
  auto st = app_.waitStore();
  if (!st) return;
  const store::Settings s = (*st)->Settings();
  if (!s.blockAds) return;
  const std::string adsTag = config::AdBlockTag(s);
  const std::string dirText = common::pathToUtf8(app_.ruleSetDir());
  for (const auto& [tag, url] : config::URLRuleSets(s)) {
    if (!ruleset::isSafeTag(tag)) continue;
    const fs::path file = ruleset::ruleSetFile(dirText, tag);
    std::error_code ec;
    // An error here is taken as "no file yet", which makes the list due at once whatever its age.
    const auto modified = fs::last_write_time(file, ec);
    const bool existed = !ec;
    if (existed) {
      const auto at = std::chrono::file_clock::to_sys(modified);
      if (app_.clock().now() - at < kAdListMaxAge) continue;
    }
    bool arrived = false;
    {
      std::lock_guard lock(app_.ruleSetMu());
      (void)fetchRuleSetsLocked({tag}, runningProxy(s));  // failures are logged there
      // Only a first arrival of the ad-block list asks for a restart; replacing an older copy does
      // not. The refresh after that restart finds a file younger than kAdListMaxAge and skips it,
      // so the restarts do not repeat.
      arrived = tag == adsTag && !existed && fs::exists(file, ec);
    }
    // The connect had to leave the ad-blocking step out.
    if (arrived) {
      if (auto restarted = app_.restartIfRunning(); !restarted) app_.log(restarted.error().message());
    }
  }
}

}  // namespace corvane::app
