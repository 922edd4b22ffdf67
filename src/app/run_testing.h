#pragma once
// A test fixture for the parts of the application that act on a running
// core: App in a program folder whose core is the stand-in, with a store of
// SOCKS nodes (each its own forward proxy) and a loopback web server, and
// helpers to call operations and read events the way the page does.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/app_testing.h"
#include "common/json.h"
#include "core/process.h"
#include "store/store.h"
#include "testing/forward_proxy.h"
#include "testing/http_server.h"

namespace corvane::app::testing {

class RunFixture : public ::testing::Test {
 protected:
  // App with one group of `nodes` SOCKS nodes, the first selected; edit
  // changes the settings before App sees the store. The core is written
  // with coreEnv first.
  void makeApp(const std::function<void(store::Settings&)>& edit = {}, int nodes = 1,
               const std::vector<std::string>& coreEnv = {}) {
    folder_.writeCore(coreEnv);
    openApp(folder_.options(), edit, nodes);
  }

  // The same with these options and the core already written.
  void openApp(AppOptions options, const std::function<void(store::Settings&)>& edit, int nodes) {
    app_ = std::make_unique<App>(std::move(options));
    events_ = std::make_shared<RecordingSink>();
    app_->setEvents(events_);
    auto st = store::Store::Open(app_->dataDir());
    ASSERT_TRUE(st) << st.error().message();
    store_ = *st;
    auto port = core::FreePort();
    ASSERT_TRUE(port);
    mixedPort_ = *port;
    ASSERT_TRUE(store_->UpdateSettings([&](store::Settings& s) -> common::Status {
      s.listenAddress = "127.0.0.1";
      s.mixedPort = mixedPort_;
      s.routeMode = "global";
      s.systemProxy = false;
      if (edit) edit(s);
      return {};
    }));
    groupId_ = store_->Groups().front().id;
    std::vector<store::Profile> list;
    for (int i = 0; i < nodes; ++i) {
      proxies_.push_back(std::make_unique<corvane::testing::ForwardProxy>());
      list.push_back(socksNode("Node " + std::to_string(i + 1), proxies_.back()->port()));
    }
    auto added = store_->AddProfiles(groupId_, list);
    ASSERT_TRUE(added.ok());
    for (std::int64_t id : added.value) ids_.push_back(id);
    if (!ids_.empty()) {
      ASSERT_TRUE(store_->SetSelected(ids_[0]));
    }
    app_->setStore(store_);
  }

  Reply call(std::string_view op, std::string_view args = "[]") { return app_->ops().callText(op, args); }
  common::json result(std::string_view op, std::string_view args = "[]") {
    Reply r = call(op, args);
    EXPECT_TRUE(r) << op << ": " << (r ? "" : r.error().message());
    return r ? *common::parseJson(*r) : common::json();
  }
  // The payloads of the events with this name, parsed.
  std::vector<common::json> eventsNamed(std::string_view name) const {
    std::vector<common::json> out;
    for (const auto& p : events_->payloads(name)) out.push_back(*common::parseJson(p));
    return out;
  }
  bool logged(std::string_view text) { return corvane::app::testing::logged(*app_, text); }

  ProgramFolder folder_;
  corvane::testing::HttpServer web_;
  std::vector<std::unique_ptr<corvane::testing::ForwardProxy>> proxies_;
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<App> app_;
  std::shared_ptr<RecordingSink> events_;
  int mixedPort_ = 0;
  std::int64_t groupId_ = 0;
  std::vector<std::int64_t> ids_;
};

}  // namespace corvane::app::testing
