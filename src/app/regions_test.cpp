// Server regions: the country database is fetched from loopback servers,
// server names resolve through a resolver of the test's own, and the
// freshness of stored countries is measured on the fake clock.
#include "app/regions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "app/app_testing.h"
#include "common/files.h"
#include "store/store.h"
#include "testing/http_server.h"
#include "testing/test_paths.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using corvane::testing::HttpReply;

std::filesystem::path testDB(const char* name) { return std::filesystem::path(corvane::testing::kGeoTestDbDir) / name; }

// Uses EXPECT because a function that returns a value cannot contain ASSERT. If the file cannot be
// read, the reply has an empty body and the test is already marked as failed.
HttpReply fileReply(const char* name) {
  auto bytes = common::readFile(testDB(name));
  EXPECT_TRUE(bytes);
  return HttpReply::text(bytes ? *bytes : std::string());
}

// A node whose server is the given text.
store::Profile serverNode(const std::string& name, const std::string& server) {
  store::Profile p;
  p.name = name;
  p.type = "socks";
  p.outbound =
      std::make_shared<const common::json>(common::json{{"type", "socks"}, {"server", server}, {"server_port", 1080}});
  return p;
}

class RegionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<App>(folder_.options());
    events_ = std::make_shared<RecordingSink>();
    app_->setEvents(events_);
    auto st = store::Store::Open(app_->dataDir());
    ASSERT_TRUE(st) << st.error().message();
    store_ = *st;
    // Without this source a look-up returns at once, so it is set for every test here and changed
    // back by the one that needs it.
    ASSERT_TRUE(store_->UpdateSettings([](store::Settings& s) -> common::Status {
      s.countrySource = "server";
      return {};
    }));
    groupId_ = store_->Groups().front().id;
    app_->setStore(store_);
    regions_ = app_->find<Regions>();
    ASSERT_NE(regions_, nullptr);
    // Both locations lead to the loopback server. A test decides what each one answers, and one
    // with no answer set stands for a failed download.
    regions_->hooks().dbLocations = {web_.url("/first/geoip.db"), web_.url("/second/geoip.db")};
    // Addresses stand for themselves, names "<a>-<b>-<c>.test" for 10.a.b.c.
    regions_->hooks().resolve = [this](const core::Context&, std::string_view host) -> common::Result<common::IpAddr> {
      // Counts every call, also those that fail below, so it tells how many servers were tried and
      // not how many were found.
      ++resolved_;
      if (auto literal = common::parseAddr(host)) return *literal;
      std::string text(host);
      if (!text.ends_with(".test")) return common::fail("lookup " + text + ": no such host");
      // For "3-249-1.test" the last five characters go, "10." is put in front and the dashes
      // become dots, giving 10.3.249.1.
      text = "10." + text.substr(0, text.size() - 5);
      std::replace(text.begin(), text.end(), '-', '.');
      auto ip = common::parseAddr(text);
      if (!ip) return common::fail("bad test name");
      return *ip;
    };
  }

  // Returns the new ids in the order the store gave them, so ids[0] belongs to the first node
  // passed in.
  std::vector<std::int64_t> add(const std::vector<store::Profile>& nodes) {
    auto added = store_->AddProfiles(groupId_, nodes);
    EXPECT_TRUE(added.ok());
    std::vector<std::int64_t> ids;
    for (std::int64_t id : added.value) ids.push_back(id);
    return ids;
  }

  // Members are destroyed in reverse order, so the app goes while its folder and the web server
  // still exist.
  testing::ProgramFolder folder_;
  corvane::testing::HttpServer web_;
  std::unique_ptr<App> app_;
  std::shared_ptr<RecordingSink> events_;
  std::shared_ptr<store::Store> store_;
  Regions* regions_ = nullptr;
  std::int64_t groupId_ = 0;
  std::atomic<int> resolved_{0};
};

TEST_F(RegionsTest, ThousandServersAreLookedUpSixteenAtATimeAndFreshCountriesAreKept) {
  web_.on("/first/geoip.db", fileReply("sing-geoip.mmdb"));
  std::vector<store::Profile> nodes;
  for (int i = 0; i < 1000; ++i) {
    nodes.push_back(
        serverNode("n" + std::to_string(i), std::to_string(i / 250) + "-" + std::to_string(i % 250) + "-1.test"));
  }
  const auto ids = add(nodes);

  // The first sixteen look-ups wait until all sixteen run at once; no
  // more than sixteen ever do.
  struct Gate {
    // The mutex guards the three counts: look-ups inside now, the highest that number has been,
    // and how many have come in so far.
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0, most = 0, arrived = 0;
  };
  auto gate = std::make_shared<Gate>();
  // The fixture's resolver is kept and called from the new one, so names still resolve and
  // resolved_ still counts.
  auto inner = regions_->hooks().resolve;
  regions_->hooks().resolve = [gate, inner](const core::Context& ctx, std::string_view host) {
    {
      std::unique_lock l(gate->mu);
      ++gate->inside;
      gate->most = std::max(gate->most, gate->inside);
      // The sixteenth arrival wakes the fifteen waiting and finds its own condition already true.
      // From the seventeenth on nobody waits.
      if (++gate->arrived <= Regions::kRegionWorkers) {
        gate->cv.notify_all();
        // The give-up only matters to a build that runs fewer at once.
        gate->cv.wait_for(l, 60s, [&] { return gate->arrived >= Regions::kRegionWorkers; });
      }
    }
    // Called with the mutex released by the block above. Holding it here would make the look-ups
    // take turns.
    auto ip = inner(ctx, host);
    std::lock_guard l(gate->mu);
    --gate->inside;
    return ip;
  };

  // An empty list means all nodes. The call runs on this thread and returns when the work is done,
  // so the checks need no waiting.
  regions_->locateServers({});
  EXPECT_EQ(gate->most, Regions::kRegionWorkers);
  EXPECT_EQ(resolved_.load(), 1000);
  for (const auto& p : store_->ProfilesByIDs(ids)) {
    ASSERT_EQ(p.country, "DE") << p.name;
    EXPECT_EQ(p.countrySource, "server");
    EXPECT_TRUE(p.countryIp.starts_with("10.")) << p.countryIp;
  }
  // A thousand nodes changed but all are in one group, which makes one event with that group's id.
  EXPECT_EQ(events_->payloads("profiles"), std::vector<std::string>{std::to_string(groupId_)});
  EXPECT_EQ(web_.count("/first/geoip.db"), 1u);
  // Written to the node file at the end.
  auto reopened = common::readFile(app_->dataDir() / "profiles.json");
  ASSERT_TRUE(reopened);
  EXPECT_NE(reopened->find("\"countrySource\": \"server\""), std::string::npos);

  // Countries under a week old are kept; the database on disk is used.
  folder_.clock().advance(24h * 3);
  // Three days after the first look-up all thousand are still fresh and the count stays. Five more
  // days make eight, past the limit of seven, so the two nodes listed next are looked up again.
  regions_->locateServers({});
  EXPECT_EQ(resolved_.load(), 1000);
  folder_.clock().advance(24h * 5);
  regions_->locateServers({ids[0], ids[1]});
  EXPECT_EQ(resolved_.load(), 1002);
  regions_->locateServers({ids[2]}, true);
  EXPECT_EQ(resolved_.load(), 1003);
  EXPECT_EQ(web_.count("/first/geoip.db"), 1u);
}

TEST_F(RegionsTest, ChainTakesItsLastHopsCountryAndUnresolvedServersKeepTheirs) {
  web_.on("/first/geoip.db", fileReply("sing-geoip.mmdb"));
  const auto ids = add({serverNode("entry", "192.0.2.1"), serverNode("exit", "2001:db8::1"),
                        serverNode("lost", "nowhere.example"), serverNode("unknown", "203.0.113.5")});
  // These two get a country beforehand so that there is something to keep when their look-ups
  // bring no result.
  store_->SetCountry(ids[2], "US", "", "server", 1);
  store_->SetCountry(ids[3], "FR", "", "server", 1);
  store::Profile chain;
  chain.name = "chain";
  chain.type = "chain";
  chain.groupId = groupId_;
  // The hops have different countries, JP for the entry and SG for the exit, so the result shows
  // which of them was used.
  chain.chain = {ids[0], ids[1]};
  auto saved = store_->SaveProfile(chain);
  ASSERT_TRUE(saved.ok());

  regions_->locateServers({});
  auto byId = [&](std::int64_t id) { return *store_->Profile(id); };
  EXPECT_EQ(byId(ids[0]).country, "JP");
  EXPECT_EQ(byId(ids[1]).country, "SG");
  EXPECT_EQ(byId(saved.value.id).country, "SG");
  // The address stored with the chain is that of its last hop too, matching the country.
  EXPECT_EQ(byId(saved.value.id).countryIp, "2001:db8::1");
  EXPECT_EQ(byId(ids[2]).country, "US");  // does not resolve
  EXPECT_EQ(byId(ids[3]).country, "FR");  // not a country in the database
}

TEST_F(RegionsTest, NothingHappensWhenCountriesComeFromTheExit) {
  ASSERT_TRUE(store_->UpdateSettings([](store::Settings& s) -> common::Status {
    s.countrySource = "exit";
    return {};
  }));
  add({serverNode("a", "192.0.2.1")});
  regions_->locateServers({});
  // The source is checked before anything else, so no name is resolved and the database is not
  // even asked for.
  EXPECT_EQ(resolved_.load(), 0);
  EXPECT_TRUE(web_.requests().empty());
}

TEST_F(RegionsTest, DatabaseOfTheWrongTypeIsDeletedAndTheNextLocationTried) {
  web_.on("/first/geoip.db", fileReply("other-type.mmdb"));
  web_.on("/second/geoip.db", fileReply("sing-geoip.mmdb"));
  const auto ids = add({serverNode("a", "192.0.2.1")});
  // A database of another kind already in place counts as missing too.
  ASSERT_TRUE(common::writeFile(regions_->geoDBPath(), *common::readFile(testDB("other-type.mmdb"))));

  regions_->locateServers({});
  EXPECT_EQ(store_->Profile(ids[0])->country, "JP");
  // The first location answers with a file of the wrong type. It is asked once, its file is
  // removed and the second location is asked, all within one look-up.
  EXPECT_EQ(web_.count("/first/geoip.db"), 1u);
  EXPECT_EQ(web_.count("/second/geoip.db"), 1u);
  EXPECT_TRUE(testing::logged(*app_, "正在下载 IP 数据库"));
  EXPECT_TRUE(testing::logged(*app_, "IP 数据库已下载"));
  // The file from the second location is in place by now, so this opens it without another
  // download.
  EXPECT_TRUE(regions_->openGeoDB());

  // Later look-ups use the file.
  regions_->locateServers({}, true);
  // Force concerns the age of stored countries, not of the database: the node is looked up again,
  // but the file is not fetched again.
  EXPECT_EQ(web_.count("/second/geoip.db"), 1u);
}

TEST_F(RegionsTest, NoDatabaseAnywhereStopsTheLookupWithOneLine) {
  const auto ids = add({serverNode("a", "192.0.2.1")});
  // Neither location has an answer set, so both downloads fail and the look-up ends before any
  // name is resolved.
  regions_->locateServers({});
  EXPECT_TRUE(store_->Profile(ids[0])->country.empty());
  EXPECT_TRUE(testing::logged(*app_, "无法按服务器 IP 判断地区: "));
  // Failed downloads must leave no file behind, since the next look-up would try to open it first.
  EXPECT_FALSE(std::filesystem::exists(regions_->geoDBPath()));
}

}  // namespace
}  // namespace corvane::app
