#pragma once
// A test fixture for the page's operations without a core: App in a
// temporary folder on the fake clock, its events recorded, over the store of
// its data folder; and what tests read from the application log.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/lifecycle.h"
#include "common/json.h"
#include "store/store.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace corvane::app::testing {

// Lines of the application log that contain text.
inline std::size_t loggedTimes(App& app, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : app.logs().Snapshot().lines) n += line.find(text) != std::string::npos;
  return n;
}
// Whether a line of the application log contains text.
inline bool logged(App& app, std::string_view text) { return loggedTimes(app, text) > 0; }

// A SOCKS5 node at 127.0.0.1:port.
inline store::Profile socksNode(const std::string& name, std::uint16_t port) {
  store::Profile p;
  p.name = name;
  p.type = "socks";
  p.outbound = std::make_shared<const common::json>(
      common::json{{"type", "socks"}, {"server", "127.0.0.1"}, {"server_port", port}, {"version", "5"}});
  return p;
}

class OpsFixture : public ::testing::Test {
 protected:
  // App with its events recorded and the store of its data folder open;
  // the test fills the store, then hands it over with app_->setStore.
  void openApp() {
    AppOptions o;
    o.baseDir = dir_.path();
    o.clock = &clock_;
    app_ = std::make_unique<App>(std::move(o));
    // Whatever looks into the temporary folder (the update clean-up, the
    // store's fallback) looks into one of the test's own.
    if (auto* life = app_->find<Lifecycle>()) life->hooks().tempDir = [dir = dir_.path() / "tmp"] { return dir; };
    events_ = std::make_shared<RecordingSink>();
    app_->setEvents(events_);
    auto st = store::Store::Open(app_->dataDir());
    ASSERT_TRUE(st) << st.error().message();
    store_ = *st;
  }

  // The reply of an operation called as the page calls it.
  Reply call(std::string_view op, const common::json& args) { return app_->ops().call(op, args); }
  // The result of an operation that must succeed.
  common::json ok(std::string_view op, const common::json& args) {
    Reply r = call(op, args);
    EXPECT_TRUE(r) << op << ": " << r.error().message();
    return r ? *common::parseJson(*r) : common::json();
  }
  // The error text of an operation that must fail.
  std::string refused(std::string_view op, const common::json& args) {
    Reply r = call(op, args);
    EXPECT_FALSE(r) << op << " " << args.dump() << " gave " << (r ? *r : "");
    return r ? std::string() : r.error().message();
  }
  // The names of the events sent so far, in order.
  std::vector<std::string> eventNames() const {
    std::vector<std::string> out;
    for (const auto& e : events_->events()) out.push_back(e.name);
    return out;
  }

  // A group added to the store; an address makes it a subscription.
  std::int64_t addGroup(std::string name, std::string url = "") {
    auto g = store_->AddGroup(store::Group{.name = std::move(name), .url = std::move(url)});
    EXPECT_TRUE(g.ok());
    return g.value.id;
  }
  // The id of the group with this name, 0 when none.
  std::int64_t groupNamed(std::string_view name) const {
    for (const auto& g : store_->Groups()) {
      if (g.name == name) return g.id;
    }
    return 0;
  }
  // The names of the group's nodes in stored order.
  std::vector<std::string> names(std::int64_t group) const {
    std::vector<std::string> out;
    for (const auto& p : store_->Profiles(group)) out.push_back(p.name);
    return out;
  }

  corvane::testing::TempDir dir_;
  corvane::testing::FakeClock clock_;
  std::unique_ptr<App> app_;
  std::shared_ptr<RecordingSink> events_;
  std::shared_ptr<store::Store> store_;
};

}  // namespace corvane::app::testing
