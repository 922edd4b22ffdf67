/*
 * Starts, switches and stops the proxy core. connect() takes opMu and calls startLocked(), which
 * ends the old run, builds a configuration from the store, launches the core directly or through
 * the service, points its main selector at the node or policy group and records the run in the
 * shared RunState. SelectProfile() first tries switchNode(), which moves the selector inside the
 * live core, and asks for a restart only if that fails. watch() clears the record when a core ends
 * by itself. opMu is taken before the state lock, and late tasks recognise their own run by
 * comparing process pointers.
 */
#include "app/connection.h"
#include "app/lifecycle.h"

#include "autotest/scheduler.h"

#include <algorithm>
#include <set>
#include <utility>

#include "common/files.h"
#include "common/format.h"
#include "common/text.h"
#include "config/build.h"
#include "config/expand.h"
#include "config/rules.h"
#include "config/tags.h"
#include "config/test_config.h"
#include "core/context.h"
#include "i18n/i18n.h"
#include "platform/exe_path.h"
#include "platform/process.h"
#include "service/client.h"
#include "store/store.h"
#include "sys/proxy.h"

namespace corvane::app {

using i18n::T;

namespace {

// Other nodes of the selected node's group loaded into a run, so that a
// switch among them needs no restart (with the node itself, 200 outbounds).
constexpr std::size_t kMaxOtherNodes = 199;
// startLocked and switchNode both address the selector by this tag, so it has to match the one in
// the built configuration.
constexpr std::string_view kMainSelector = "proxy";
constexpr std::string_view kProbeUser = "corvane";

// The JSON text of a stored outbound map (an absent map is null).
std::string outboundText(const common::CompactJson& o) { return o ? std::string(o.text()) : std::string("null"); }

}  // namespace

// ---- Free helpers -------------------------------------------------------------

bool nodeConfigError(const common::Error& e) {
  // Judges by the wording alone, in any letter case: startLocked uses the answer to decide whether
  // a second try without the group's other nodes may help.
  const std::string text = common::toLower(e.message());
  return text.find("outbound") != std::string::npos || text.find("endpoint") != std::string::npos;
}

// A text that changes whenever the node's effective outbound does. startLocked keeps it for each
// loaded node and switchNode compares it with a fresh one, so a node edited since the start is
// noticed. A chain's own outbound says nothing, so its hops are joined instead: two hops give
// "[{...},{...}]", and a change in either hop changes the key.
std::string outboundKey(const store::Store& st, const store::Profile& p) {
  if (!p.IsChain()) return outboundText(p.outbound);
  std::string key = "[";
  bool first = true;
  for (const auto& m : st.Members(p)) {
    if (!first) key += ',';
    first = false;
    key += outboundText(m.outbound);
  }
  return key + "]";
}

// Expands the chain as a trial and throws the result away; only the error is of interest. Nodes
// that are not chains have none.
std::optional<common::Error> chainError(const store::Store& st, const store::Profile& p) {
  if (!p.IsChain()) return std::nullopt;
  config::MemberLookup member = [&st](std::int64_t id) { return st.Profile(id); };
  auto expanded = config::Expand("check", member, nullptr, p);
  if (expanded) return std::nullopt;
  return expanded.error().error();
}

common::Error serviceError(const common::Error& e) {
  if (e.is(service::kErrNotRunning)) return common::Error(T("Corvane 服务没有运行"), e);
  if (e.is(service::kErrOtherUser)) return common::Error(T("Corvane 服务是另一个 Windows 账户安装的"), e);
  return common::Error(T("Corvane 服务: ") + e.message(), e);
}

// ---- The component ---------------------------------------------------------------

Connection::Connection(App& app) : app_(app) {
  tasks_.setFaultFunc([&app](const char* what) { app.log(common::sprintf(T("后台任务出错：%s"), what)); });
  // Passes true, so a restart request that arrives when nothing is running does not start a core.
  app.setRestart([this] { return connect(true); });

  Registry& ops = app.ops();
  ops.add("Connect", [this] { return Connect(); });
  ops.add("Disconnect", [this] { return Disconnect(); });
  ops.add("SelectProfile", {"id"}, [this](std::int64_t id) { return SelectProfile(id); });
  ops.add("Restart", [this] { return Restart(); });
}

Connection::~Connection() { stop(); }

void Connection::stop() {
  // Calls to the core carry this source's token, so it is cancelled before the tasks are stopped.
  // The core itself is not stopped here; that is the work of stopLocked.
  life_.request_stop();
  tasks_.stopAll();
}

common::Status Connection::Connect() { return connect(false); }

common::Status Connection::connect(bool onlyIfRunning) {
  common::Status result;
  {
    std::lock_guard op(app_.opMu());
    // Checked again under opMu: a restart that raced a Disconnect must not
    // connect again.
    if (onlyIfRunning && !app_.isRunning()) return {};
    result = startLocked();
    // Sent after a failed start as well, because startLocked has ended the previous run by then.
    app_.emitState();
  }
  // The hook runs as a task and after opMu is released, so it may itself call operations that take
  // opMu.
  if (result && hooks_.afterConnect) {
    tasks_.spawn([fn = hooks_.afterConnect](std::stop_token) { fn(); });
  }
  return result;
}

common::Status Connection::Disconnect() {
  std::lock_guard op(app_.opMu());
  stopLocked();
  app_.emitState();
  return {};
}

common::Status Connection::SelectProfile(std::int64_t id) {
  auto st = app_.waitStore();
  if (!st) return common::fail(st.error());
  // Stored before the switch is tried: if the core has to be restarted, startLocked reads the node
  // to use from the store.
  if (auto s = (*st)->SetSelected(id); !s) return s;
  if (switchNode(id)) {
    app_.emitState();
    return {};
  }
  app_.emitState();
  return app_.restartIfRunning();
}

common::Status Connection::Restart() {
  auto exe = hooks_.executable ? hooks_.executable() : platform::ExecutablePath();
  if (!exe) return common::fail(exe.error());
  // With process id 1234 and a running core the new copy gets "--wait-parent=1234 --reconnect".
  std::vector<std::string> args{"--wait-parent=" + std::to_string(platform::CurrentPid())};
  if (app_.isRunning()) args.emplace_back("--reconnect");
  const auto dir = exe->parent_path();
  auto started = hooks_.startCopy ? hooks_.startCopy(*exe, args, dir) : platform::StartProgram(*exe, args, dir);
  // Quit comes only after the copy has started, so a failed start leaves this program running.
  if (!started) return started;
  if (auto* life = app_.find<Lifecycle>()) life->Quit();
  return {};
}

// ---- Start ----------------------------------------------------------------------

common::Status Connection::startLocked() {
  // The old run ends before anything is checked, so each error return below leaves no core
  // running.
  stopLocked();

  auto stored = app_.waitStore();
  if (!stored) return common::fail(stored.error());
  const std::shared_ptr<store::Store> st = *stored;

  // Settings, and whether the run goes through the service.
  const store::Settings settings = st->Settings();
  // TUN with an elevated program, or no TUN at all, runs the core directly; only TUN without
  // elevation needs the service.
  const bool viaService = settings.tunEnabled && !app_.elevated();
  if (viaService && hooks_.serviceUsable) {
    if (auto usable = hooks_.serviceUsable(); !usable) return usable;
  }

  // The node, and the policy group.
  std::optional<store::Profile> node;
  // No selection, or an id that is no longer stored, leaves node empty. Without a policy group to
  // supply one, the run is then in direct mode.
  if (std::int64_t sel = st->SelectedID(); sel != 0) node = st->Profile(sel);
  config::PolicyInput policy;
  if (hooks_.policyForConnect) {
    auto p = hooks_.policyForConnect();
    if (!p) return common::fail(p.error());
    policy = std::move(*p);
  }
  const bool hasPolicy = policy.Policy.id != 0;
  // A policy group can run with no node selected: its first member stands in, so that the blocks
  // below that need a node still apply.
  if (hasPolicy && !node && !policy.Members.empty()) node = policy.Members.front();

  // The control interface.
  auto apiPort = core::FreePort();
  if (!apiPort) return common::fail(apiPort.error());
  auto secret = core::RandomSecret();
  if (!secret) return common::fail(secret.error());
  const std::string apiAddr = "127.0.0.1:" + std::to_string(*apiPort);
  auto api = core::NewAPI(apiAddr, *secret);

  // Rule sets.
  if (hooks_.ensureRuleSets) {
    if (auto missing = hooks_.ensureRuleSets(); !missing.empty()) {
      app_.log(T("规则集不可用，已暂时跳过相关规则: ") + common::join(missing, ", "));
    }
  }

  config::Input in;
  in.Settings = settings;
  in.Node = node;
  // Holds its own reference to the store, so the lookup stays usable in copies of the input that
  // outlive this function.
  in.Member = [st](std::int64_t id) { return st->Profile(id); };
  in.ClashAPI = apiAddr;
  in.Secret = *secret;
  in.RuleSetDir = common::pathToUtf8(app_.ruleSetDir());
  in.SkipMissingRuleSets = true;
  in.GroupDNS = st->GroupDNS();

  // The probe inbound; a run without a free port has none.
  if (auto probePort = core::FreePort()) {
    if (auto password = core::RandomSecret()) {
      in.Probe = config::Probe{*probePort, std::string(kProbeUser), *password};
    }
  }

  if (node) {
    if (hooks_.policyInputs) in.Policies = hooks_.policyInputs(settings);
    in.Pinned = config::PinnedNodes(in.Member, settings);
    if (hasPolicy) {
      in.Main = policy.Policy.id;
      const bool listed = std::any_of(in.Policies.begin(), in.Policies.end(),
                                      [&](const config::PolicyInput& p) { return p.Policy.id == policy.Policy.id; });
      // The main policy group must be in the list to get a tag; it is added only if missing, so it
      // does not appear twice.
      if (!listed) in.Policies.push_back(policy);
    }
    for (const auto& p : st->Profiles(node->groupId)) {
      if (in.Nodes.size() >= kMaxOtherNodes) break;
      // The current node is already in in.Node, and a chain that cannot be expanded is left out by
      // itself. Neither counts toward the limit, which looks only at nodes added.
      if (p.id == node->id || chainError(*st, p)) continue;
      in.Nodes.push_back(p);
    }
  }

  auto doc = config::Build(in);
  if (!doc) return common::fail(doc.error());
  if (hooks_.watchLookups) hooks_.watchLookups(in);

  if (hasPolicy) {
    app_.log(T("正在连接分组代理: ") + policy.Policy.name);
  } else if (node) {
    app_.log(T("正在连接: ") + node->name);
  } else {
    app_.log(T("正在启动直连模式"));
  }
  if (viaService) app_.log(T("TUN 模式由 Corvane 服务运行内核"));

  auto proc = startCore(*doc, api, viaService);
  // One more try, under three conditions: there are other nodes to drop, the core did not merely
  // fail to become ready, and the message speaks of an outbound or endpoint.
  if (!proc && !in.Nodes.empty() && !proc.error().is(core::kNotReadyError) && nodeConfigError(proc.error())) {
    app_.log(T("内核未能加载分组里的全部节点，改为只加载当前节点（切换节点时会重启内核）"));
    // Changed in place, so the tags and switchable nodes worked out from the input further down
    // describe the smaller configuration that is really running.
    in.Nodes.clear();
    doc = config::Build(in);
    if (!doc) return common::fail(doc.error());
    proc = startCore(*doc, api, viaService);
  }
  if (!proc) {
    app_.log(proc.error().message());
    return common::fail(proc.error());
  }
  std::shared_ptr<core::Process> process = *proc;

  // Tags and the selection.
  std::map<std::int64_t, LoadedNode> loaded;
  config::InputTags tags;
  std::int64_t runningPolicy = 0;
  if (node) {
    tags = config::Tags(in);
    // Collects the nodes that can be reached without a restart. The key is taken now, so that
    // switchNode can tell a later edit.
    for (const auto& p : config::Switchable(in)) {
      auto tag = tags.nodes.find(p.id);
      if (tag == tags.nodes.end() || loaded.contains(p.id)) continue;
      loaded.emplace(p.id, LoadedNode{tag->second, outboundKey(*st, p)});
    }
    std::string mainTag = tags.nodes[node->id];
    // With a policy group the main selector points at the group and not at the node. If node 5 is
    // selected and group 2 is connected, the tag of group 2 is used and runningPolicy becomes 2;
    // if the group has no tag, node 5 is used directly.
    if (hasPolicy) {
      if (auto pt = tags.policies.find(policy.Policy.id); pt != tags.policies.end()) {
        mainTag = pt->second;
        runningPolicy = policy.Policy.id;
      }
    }
    const core::Context ctx(life_.get_token());
    if (auto sel = process->API().SelectProxy(ctx, kMainSelector, mainTag); !sel) {
      // The process is not in RunState yet, so stopLocked could not find it; it has to be stopped
      // here.
      process->Stop();
      app_.log(sel.error().message());
      return sel;
    }
    for (const auto& p : in.Policies) {
      if (p.Policy.mode != "select" || p.Policy.selected == 0) continue;
      auto pt = tags.policies.find(p.Policy.id);
      auto nt = tags.nodes.find(p.Policy.selected);
      if (pt == tags.policies.end() || nt == tags.nodes.end()) continue;
      (void)process->API().SelectProxy(ctx, pt->second, nt->second);  // a stale pick only leaves the default
    }
  }

  // The timed tests of the run's policy groups.
  std::shared_ptr<autotest::Clock> autoTest;
  if (hooks_.startAutoTest) {
    autoTest = hooks_.startAutoTest(process, config::AutoTestGroups(*doc, in), settings.testTimeout);
  }

  // Record the run.
  std::stop_source runStop;
  {
    // The whole run is entered in one write section, so readers see either no run or a complete
    // one.
    auto s = app_.state().write();
    s->proc = process;
    s->probe = in.Probe;
    s->runningID = node ? node->id : 0;
    s->loaded = std::move(loaded);
    s->nodeTags = std::move(tags.nodes);
    s->policyTags = std::move(tags.policies);
    s->runningPolicy = runningPolicy;
    s->routeRules = settings.rules;
    s->tunActive = settings.tunEnabled;
    s->startedAt = app_.clock().now();
    s->liveUp = s->liveDown = s->sessionUp = s->sessionDown = 0;
    // Copies of a stop source share one state, so calling this ends every task started with this
    // run's token.
    s->stopTraffic = [runStop]() mutable { runStop.request_stop(); };
    s->autoTest = std::move(autoTest);
  }

  // Comes after the core is up, so programs are not sent to a port that is not served yet, and
  // after the write section, because applySystemProxy takes the same lock. A failure is logged and
  // the run goes on.
  if (settings.systemProxy && !settings.tunEnabled) {
    if (auto set = applySystemProxy(true, settings); !set) {
      app_.log(T("设置系统代理失败: ") + set.error().message());
    }
  }

  // The run must be recorded first: the traffic samples and the watch compare RunState's process
  // with their own and would take this run for an old one.
  startRunTasks(RunContext{runStop.get_token(), process}, runStop);
  app_.log(common::sprintf(T("内核已启动，混合代理端口 %d"), settings.mixedPort));
  return {};
}

common::Result<std::shared_ptr<core::Process>> Connection::startCore(const common::json& config,
                                                                     std::shared_ptr<const core::API> api,
                                                                     bool viaService) {
  core::Options opts;
  opts.ReadyTimeout = app_.timings().coreReady;
  if (app_.autoStarted() && app_.clock().now() - app_.bootTime() < app_.timings().bootWindow) {
    opts.ReadyTimeout = app_.timings().coreReadyAfterBoot;
  }
  if (hooks_.coreLog) {
    opts.OnLog = hooks_.coreLog;
  } else {
    opts.OnLog = [&app = app_](std::string_view line) { app.logs().Append(std::string(line)); };
  }
  opts.Clock = &app_.clock();
  const core::Context ctx(life_.get_token());

  if (!viaService) return core::Start(ctx, app_.corePath(), app_.runDir(), config, std::move(api), std::move(opts));

  // The service gets the configuration and the rule-set files it names.
  if (auto text = common::toJson(config); !text) return common::fail(text.error());
  // Keyed by the bare file name: a set at "rules/ads.srs" is sent as "ads.srs". Entries without a
  // path are skipped, while a named file that cannot be read fails the start.
  service::RuleSetFiles files;
  if (auto route = config.find("route"); route != config.end() && route->is_object()) {
    if (auto sets = route->find("rule_set"); sets != route->end() && sets->is_array()) {
      for (const auto& set : *sets) {
        if (!set.is_object()) continue;
        auto path = set.find("path");
        if (path == set.end() || !path->is_string()) continue;
        const auto file = common::pathFromUtf8(path->get<std::string>());
        auto bytes = common::readFile(file);
        if (!bytes) return common::fail(bytes.error());
        files[common::pathToUtf8(file.filename())] = std::move(*bytes);
      }
    }
  }
  const service::Client& client = app_.serviceClient();
  // The lambda captures the context, configuration and files by reference, so it is valid only
  // until this function returns.
  return core::Attach(ctx, std::move(api), std::move(opts),
                      [&](core::LineFunc onLine) -> common::Result<std::shared_ptr<core::Backend>> {
                        auto remote = client.StartCore(ctx, config, files, std::move(onLine));
                        if (!remote) return common::fail(serviceError(remote.error()));
                        return std::shared_ptr<core::Backend>(std::move(*remote));
                      });
}

// ---- Stop ------------------------------------------------------------------------

void Connection::stopLocked() {
  // Called with opMu held. Everything is moved out of RunState in one write section and stopped
  // after it; with nothing running the function ends quietly at the check of proc.
  std::shared_ptr<core::Process> proc;
  std::function<void()> stopTraffic;
  std::shared_ptr<autotest::Clock> autoTest;
  {
    auto s = app_.state().write();
    proc = std::move(s->proc);
    s->proc.reset();
    s->runningID = 0;
    s->runningPolicy = 0;
    s->loaded.clear();
    s->nodeTags.clear();
    s->policyTags.clear();
    stopTraffic = std::exchange(s->stopTraffic, nullptr);
    autoTest = std::exchange(s->autoTest, nullptr);
  }
  // Outside mu: stopping cancels the running tests, whose callbacks take it.
  if (autoTest) autoTest->Stop();
  if (stopTraffic) stopTraffic();
  if (!proc) return;

  // The settings are not read: only a proxy this program set is cleared.
  if (auto off = applySystemProxy(false, {}); !off) app_.log(off.error().message());
  // The proxy setting is cleared before this, so programs are not left pointing at a closed port.
  // RunState has already let go of the process, so watch takes this end as intended and reports no
  // error.
  proc->Stop();
  app_.systemProxy().FlushDNSCache();
  if (auto st = app_.storeIfOpen()) {
    if (auto flushed = st->Flush(); !flushed) app_.log(flushed.error().message());
  }
  app_.log(T("内核已停止"));
}

// ---- System proxy -------------------------------------------------------------------

common::Status Connection::applySystemProxy(bool on, const store::Settings& s) {
  // Takes the state lock for callers that do not hold it. watch already does and must call the
  // Locked form directly.
  auto state = app_.state().write();
  return applySystemProxyLocked(*state, on, s);
}

common::Status Connection::applySystemProxyLocked(RunState& s, bool on, const store::Settings& settings) {
  sys::SystemProxy& proxy = app_.systemProxy();
  if (on) {
    const std::string addr = proxyAddr(settings);
    if (auto set = proxy.SetSystemProxy(addr); !set) return set;
    // Remembered only once the setting succeeded; this address is what later marks the proxy as
    // ours to clear.
    s.sysProxyAddr = addr;
    if (auto cleanup = proxy.SetProxyCleanup(addr); !cleanup) app_.log(cleanup.error().message());
    return {};
  }
  if (s.sysProxyAddr.empty()) return {};
  auto cleared = proxy.ClearSystemProxy(s.sysProxyAddr);
  // Forgotten even if clearing failed, so a later stop does not try again.
  s.sysProxyAddr.clear();
  (void)proxy.SetProxyCleanup("");  // a leftover entry only finds nothing to clear at the next log-on
  return cleared;
}

// ---- Switching -------------------------------------------------------------------------

bool Connection::switchNode(std::int64_t id) {
  // Returns false whenever the running core cannot take the node, which makes SelectProfile ask
  // for a restart. opMu keeps starts and stops out for the whole switch.
  std::lock_guard op(app_.opMu());
  auto st = app_.storeIfOpen();
  if (!st) return false;
  auto node = st->Profile(id);
  if (!node) return false;

  bool already = false;
  std::shared_ptr<core::Process> proc;
  std::optional<LoadedNode> entry;
  {
    auto s = app_.state().read();
    // If node 5 runs by way of policy group 2, choosing node 5 is still a change: the selector has
    // to move from the group to the node.
    already = id == s->runningID && s->runningPolicy == 0;
    proc = s->proc;
    if (auto it = s->loaded.find(id); it != s->loaded.end()) entry = it->second;
  }
  // Tested before the early success below, so a running node whose outbound was edited also leads
  // to a restart.
  if (!proc || !entry || entry->outbound != outboundKey(*st, *node)) return false;
  if (already) return true;

  if (auto sel = proc->API().SelectProxy(core::Context(life_.get_token()), kMainSelector, entry->tag); !sel) {
    app_.log(T("切换节点失败，将重启内核: ") + sel.error().message());
    return false;
  }
  {
    auto s = app_.state().write();
    // watch does not take opMu and may have cleared the run during the call to the core; the ids
    // are then left at zero.
    if (s->proc == proc) {
      s->runningID = id;
      s->runningPolicy = 0;
    }
  }
  app_.log(T("已切换到节点: ") + node->name);
  // opMu is still held here, so the hook is run as a task.
  if (hooks_.afterSwitch) tasks_.spawn([fn = hooks_.afterSwitch](std::stop_token) { fn(); });
  return true;
}

// ---- The run's tasks ----------------------------------------------------------------------

void Connection::startRunTasks(const RunContext& run, std::stop_source runStop) {
  // Every run task also ends with the program: the task's own stop token
  // stops the run's.
  auto spawnRunTask = [this, runStop](std::function<void(const RunContext&)> fn, RunContext ctx) {
    tasks_.spawn([runStop, fn = std::move(fn), ctx = std::move(ctx)](std::stop_token own) mutable {
      // Lives as long as fn runs. If the task was already asked to stop, the callback fires at
      // once and fn starts with a stopped run.
      std::stop_callback forward(own, [runStop]() mutable { runStop.request_stop(); });
      fn(ctx);
    });
  };
  spawnRunTask([this](const RunContext& ctx) { trafficLoop(ctx); }, run);
  for (const auto& fn : hooks_.runTasks) spawnRunTask(fn, run);
  // The watch is not tied to the run: it ends with its core.
  tasks_.spawn([this, proc = run.proc](std::stop_token own) { watch(proc, own); });
}

// Cleans up after a core that ended by itself. It works without opMu, so the write section decides
// between it and stopLocked: whichever enters first takes the process out, and the other finds
// nothing of this run left.
void Connection::watch(std::shared_ptr<core::Process> proc, std::stop_token stop) {
  if (!proc->Done()->wait(stop)) return;  // the program ends
  std::function<void()> stopTraffic;
  std::shared_ptr<autotest::Clock> autoTest;
  {
    auto s = app_.state().write();
    if (s->proc != proc) return;  // stopped on purpose, or an old run
    s->proc.reset();
    s->runningID = 0;
    s->runningPolicy = 0;
    s->loaded.clear();
    stopTraffic = std::exchange(s->stopTraffic, nullptr);
    autoTest = std::exchange(s->autoTest, nullptr);
    // Cleared in the same section that found this core current, so a newer
    // run's proxy is never taken away by an old core's end.
    if (auto off = applySystemProxyLocked(*s, false, {}); !off) app_.log(off.error().message());
  }
  if (autoTest) autoTest->Stop();
  if (stopTraffic) stopTraffic();
  app_.systemProxy().FlushDNSCache();
  std::string message = T("内核意外退出");
  if (auto err = proc->ExitErr()) message += ": " + err->message();
  app_.log(message);
  app_.emitState();
  app_.emitError(message);
}

// Reads the core's traffic stream for as long as the run lasts and opens it again whenever it
// breaks off.
void Connection::trafficLoop(const RunContext& run) {
  const core::Context ctx(run.stop);
  auto sample = [this, &run](std::int64_t up, std::int64_t down) {
    common::JsonWriter w;
    w.beginObject();
    w.field("up", up);
    w.field("down", down);
    w.endObject();
    if (auto text = std::move(w).result()) app_.emit("traffic", std::move(*text));
    std::int64_t runningID = 0;
    {
      auto s = app_.state().write();
      // A late sample of an old run must not be added to the totals of a newer one.
      if (s->proc != run.proc) return;
      s->liveUp = up;
      s->liveDown = down;
      // Each sample counts as new traffic: after up values of 100 and 250, liveUp is 250 and
      // sessionUp is 350.
      s->sessionUp += up;
      s->sessionDown += down;
      // Read with each sample, so after a switch the traffic goes to the new node. It is copied
      // out so that the hook and the store are called without the state lock.
      runningID = s->runningID;
    }
    if (hooks_.onTraffic) hooks_.onTraffic(up, down);
    // In direct mode the id is 0 and there is no node to credit.
    if (runningID != 0 && up + down > 0) {
      if (auto st = app_.storeIfOpen()) st->AddTraffic(runningID, up, down);
    }
  };
  while (!run.stop.stop_requested()) {
    (void)run.proc->API().StreamTraffic(ctx, sample);  // ends with the core, the run, or a broken stream
    // Wait before opening the stream again: the pause, the core's end or
    // the run's end, whichever comes first.
    std::stop_source wake;
    std::stop_callback onRunEnd(run.stop, [wake]() mutable { wake.request_stop(); });
    // The timer is kept in a local so that it lasts through the wait below.
    auto timer = app_.clock().afterFunc(app_.timings().trafficRetry, [wake]() mutable { wake.request_stop(); });
    // True means the core has ended, and so does the loop. After the pause or the run's end the
    // wait gives false, and the loop condition tells those two apart.
    if (run.proc->Done()->wait(wake.get_token())) return;
  }
}

}  // namespace corvane::app
