#pragma once
// A test fixture for the page's operations without a core: App in a
// temporary folder on the fake clock, its events recorded, over the store of
// its data folder; and what tests read from the application log.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "app/app.h"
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

class OpsFixture : public ::testing::Test {
 protected:
  // App with its events recorded and the store of its data folder open;
  // the test fills the store, then hands it over with app_->setStore.
  void openApp() {
    AppOptions o;
    o.baseDir = dir_.path();
    o.clock = &clock_;
    app_ = std::make_unique<App>(std::move(o));
    events_ = std::make_shared<RecordingSink>();
    app_->setEvents(events_);
    auto st = store::Store::Open(app_->dataDir());
    ASSERT_TRUE(st) << st.error().message();
    store_ = *st;
  }

  corvane::testing::TempDir dir_;
  corvane::testing::FakeClock clock_;
  std::unique_ptr<App> app_;
  std::shared_ptr<RecordingSink> events_;
  std::shared_ptr<store::Store> store_;
};

}  // namespace corvane::app::testing
