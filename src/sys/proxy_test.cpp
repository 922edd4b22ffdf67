#include "sys/proxy.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/files.h"
#include "platform/registry.h"
#include "sys/recording_inet.h"
#include "testing/temp_dir.h"

namespace corvane::sys {
namespace {

using CallKind = RecordingInet::CallKind;
using Settings = RecordingInet::Settings;
using platform::Hive;
using platform::RegAccess;

constexpr char kAddr[] = "127.0.0.1:2080";
const Connection kLan = std::nullopt;

// Builds what setConnOptions sends, in its order: flags carry a number and no text, the other two
// a text and the number 0. Comparing whole vectors therefore checks order as well as values.
std::vector<PerConnOption> threeOptions(std::uint32_t flags, std::string server, std::string bypass) {
  return {{kPerConnFlags, flags, {}},
          {kPerConnProxyServer, 0, std::move(server)},
          {kPerConnProxyBypass, 0, std::move(bypass)}};
}

// Member order matters: the registry needs the folder, and proxy keeps references to registry and
// inet, so they are built before it and destroyed after it.
struct Fixture : ::testing::Test {
  testing::TempDir dir;
  platform::JsonFileRegistry registry{dir.path()};
  RecordingInet inet;
  SystemProxy proxy{inet, registry,
                    [] { return common::Result<std::filesystem::path>("C:\\Program Files\\Corvane\\corvane.exe"); }};

  // The value of the Internet Settings key, or the error's code.
  std::string internetSetting(std::string_view name, bool number = false) {
    // A missing key and a missing value both read as "<not-exist>", so a test can expect that text
    // whether or not the operation created the key.
    auto key = registry.OpenKey(Hive::CurrentUser, platform::kInternetSettingsKey, RegAccess::Read);
    if (!key) return "<" + key.error().code() + ">";
    if (number) {
      auto v = (*key)->GetDword(name);
      return v ? std::to_string(*v) : "<" + v.error().code() + ">";
    }
    auto v = (*key)->GetString(name);
    return v ? *v : "<" + v.error().code() + ">";
  }

  std::vector<std::uint32_t> notifications() {
    std::vector<std::uint32_t> out;
    // Keeps the order of the calls, so the tests can require settings-changed before refresh.
    for (const auto& c : inet.Calls(CallKind::Notify)) out.push_back(c.option);
    return out;
  }
};

TEST(BypassList, HasEveryEntryInOrder) {
  EXPECT_EQ(bypassList(),
            "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;"
            "172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*;<local>");
  // Starts at 1 because a list has one separator fewer than entries: 20 semicolons make 21 parts.
  std::size_t parts = 1;
  for (char c : bypassList()) parts += c == ';';
  EXPECT_EQ(parts, 21u);
}

using SetProxy = Fixture;

TEST_F(SetProxy, LanOnlyGetsTheThreeOptionsInOrderThenTheNotifications) {
  // Bit 8 is planted to see it survive: 1 | 8 goes in, and 1 | 2 | 8 = 11 must come out.
  inet.Put(kLan, {kProxyTypeDirect | 8, "", ""});
  ASSERT_TRUE(proxy.SetSystemProxy(kAddr));
  auto sets = inet.Calls(CallKind::Set);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].conn, kLan);
  // The automatic-detection bit stays as the user set it.
  EXPECT_EQ(sets[0].options, threeOptions(1 | 2 | 8, kAddr, bypassList()));
  // The flags were read through the UI option.
  auto queries = inet.Calls(CallKind::Query);
  // One query is enough because there are no phone-book entries and switching on reads nothing but
  // the LAN's flags.
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].options[0].option, kPerConnFlagsUI);
  EXPECT_EQ(notifications(), (std::vector<std::uint32_t>{kOptionSettingsChanged, kOptionRefresh}));
  // A working per-connection call leaves the registry values alone.
  EXPECT_EQ(internetSetting("ProxyServer"), "<not-exist>");
}

TEST_F(SetProxy, EveryPhoneBookEntryComesFirstAndItsFailuresDoNotCount) {
  inet.AddEntry("VPN one", {kProxyTypeDirect | 4, "", ""});
  inet.AddEntry("Dial-up");
  // The failing entry stands between a working one and the LAN, so the test shows that the loop
  // goes on and the result stays a success.
  inet.FailSet(std::string("Dial-up"));
  ASSERT_TRUE(proxy.SetSystemProxy(kAddr));
  auto sets = inet.Calls(CallKind::Set);
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0].conn, Connection("VPN one"));
  // Bit 4 survives next to the two bits switched on: 1 | 2 | 4 = 7.
  EXPECT_EQ(sets[0].options, threeOptions(1 | 2 | 4, kAddr, bypassList()));
  EXPECT_EQ(sets[1].conn, Connection("Dial-up"));
  EXPECT_EQ(sets[2].conn, kLan);
  EXPECT_EQ(inet.Get(std::string("VPN one")).server, kAddr);
  EXPECT_EQ(inet.Get(kLan), (Settings{3, kAddr, bypassList()}));
}

// With the LAN's call failing, the three registry values are the only place the proxy can land,
// and programs must still be notified.
TEST_F(SetProxy, FailedLanCallFallsBackToTheRegistryInOrder) {
  inet.FailSet(kLan);
  ASSERT_TRUE(proxy.SetSystemProxy(kAddr));
  EXPECT_EQ(internetSetting("ProxyServer"), kAddr);
  EXPECT_EQ(internetSetting("ProxyOverride"), bypassList());
  EXPECT_EQ(internetSetting("ProxyEnable", true), "1");
  EXPECT_EQ(notifications(), (std::vector<std::uint32_t>{kOptionSettingsChanged, kOptionRefresh}));
}

TEST_F(SetProxy, FailsWithoutNotifyingOnlyWhenTheFallbackFailsToo) {
  inet.FailSet(kLan);
  // A registry folder that cannot be made: a file stands where it should be.
  ASSERT_TRUE(common::writeFile(dir.file("blocked"), "x"));
  // The folder's parent is a plain file, so creating the key fails and SetSystemProxy returns
  // before its notification.
  platform::JsonFileRegistry broken(dir.file("blocked") / "registry");
  SystemProxy p(inet, broken);
  EXPECT_FALSE(p.SetSystemProxy(kAddr));
  EXPECT_TRUE(notifications().empty());
}

// Here reading flags, listing entries and setting options all fail, so success can come from the
// registry alone.
TEST_F(SetProxy, MissingEntryPointsFailTheLanAndUseTheFallback) {
  inet.SetMissingEntryPoints(true);
  ASSERT_TRUE(proxy.SetSystemProxy(kAddr));
  EXPECT_EQ(internetSetting("ProxyEnable", true), "1");
  // The enumeration answered the look-up error: no phone-book entries.
  auto sets = inet.Calls(CallKind::Set);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].conn, kLan);
  // connFlags gives the direct bit alone when it cannot read.
  EXPECT_EQ(sets[0].options[0].number, 3u);
}

using PhoneBook = Fixture;

TEST_F(PhoneBook, EnumerationCallsAndRoomFor0To3Entries) {
  struct Case {
    int entries;
    std::vector<std::size_t> rooms;
  };
  // One entry fits the first room of 1, so there is no second call. Two entries are too many, and
  // the retry asks for 2 + 1 = 3; three entries ask for 4.
  const Case cases[] = {{0, {1}}, {1, {1}}, {2, {1, 3}}, {3, {1, 4}}};
  for (const auto& c : cases) {
    // A recorder for each case, so the calls and entries of one count do not reach the next.
    RecordingInet local;
    for (int i = 0; i < c.entries; ++i) local.AddEntry("entry " + std::to_string(i));
    SystemProxy p(local, registry);
    ASSERT_TRUE(p.SetSystemProxy(kAddr));
    std::vector<std::size_t> rooms;
    for (const auto& call : local.Calls(CallKind::Enum)) rooms.push_back(call.room);
    EXPECT_EQ(rooms, c.rooms) << c.entries << " entries";
    auto sets = local.Calls(CallKind::Set);
    // One write for each entry and one for the LAN, which comes last.
    ASSERT_EQ(sets.size(), static_cast<std::size_t>(c.entries + 1));
    for (int i = 0; i < c.entries; ++i) EXPECT_EQ(sets[i].conn, Connection("entry " + std::to_string(i)));
    EXPECT_EQ(sets.back().conn, kLan);
  }
}

TEST_F(PhoneBook, GrowingBetweenTheCallsOrFailingGivesNoEntriesButTheLanIsSet) {
  inet.AddEntry("a");
  inet.AddEntry("b");
  // Two entries lead to a retry with room for three, but by then there are four. The result is
  // dropped whole, so neither "a" nor "b" is written, and there is no third attempt.
  inet.SetGrowAfterTooSmall(2);
  ASSERT_TRUE(proxy.SetSystemProxy(kAddr));
  auto sets = inet.Calls(CallKind::Set);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].conn, kLan);
  EXPECT_EQ(inet.Calls(CallKind::Enum).size(), 2u);

  RecordingInet failing;
  failing.AddEntry("a");
  // Any status but "too small" ends the listing at once, hence a single enumeration call below.
  failing.SetEnumStatus(5);
  SystemProxy p(failing, registry);
  ASSERT_TRUE(p.SetSystemProxy(kAddr));
  ASSERT_EQ(failing.Calls(CallKind::Set).size(), 1u);
  EXPECT_EQ(failing.Calls(CallKind::Enum).size(), 1u);
}

using ClearProxy = Fixture;

// The two connections have different servers, and neither is the program's own, to show that an
// empty address skips the comparison.
TEST_F(ClearProxy, EmptyAddressSwitchesEveryConnectionOff) {
  inet.AddEntry("VPN", {3, "10.0.0.1:8080", "x"});
  inet.Put(kLan, {3 | 8, "192.168.1.1:3128", "y"});
  ASSERT_TRUE(proxy.ClearSystemProxy(""));
  auto sets = inet.Calls(CallKind::Set);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].conn, Connection("VPN"));
  EXPECT_EQ(sets[0].options, threeOptions(1, "", ""));
  EXPECT_EQ(sets[1].conn, kLan);
  // Only the proxy bit goes; the direct bit comes; detection stays.
  EXPECT_EQ(sets[1].options, threeOptions(1 | 8, "", ""));
  EXPECT_EQ(notifications(), (std::vector<std::uint32_t>{kOptionSettingsChanged, kOptionRefresh}));
  // The per-connection call worked: the registry values are left alone.
  EXPECT_EQ(internetSetting("ProxyEnable", true), "<not-exist>");
}

TEST_F(ClearProxy, OnlyConnectionsAtTheAddressAreTouchedAndTheLanIsResynced) {
  inet.AddEntry("ours", {3, kAddr, bypassList()});
  inet.AddEntry("theirs", {3, "10.0.0.1:8080", "x"});
  // The direct bit is left out on purpose, so that the write-back shows it being added: 2 | 4
  // becomes 7.
  inet.Put(kLan, {2 | 4, "192.168.1.1:3128", "corp.local"});
  ASSERT_TRUE(proxy.ClearSystemProxy(kAddr));
  auto sets = inet.Calls(CallKind::Set);
  // One write for "ours" and one for the LAN; "theirs" gets none because its server differs.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].conn, Connection("ours"));
  EXPECT_EQ(sets[0].options, threeOptions(1, "", ""));
  // The LAN points elsewhere: its own values are written back once, with
  // the direct bit added.
  EXPECT_EQ(sets[1].conn, kLan);
  EXPECT_EQ(sets[1].options, threeOptions(2 | 4 | 1, "192.168.1.1:3128", "corp.local"));
  EXPECT_EQ(inet.Get(std::string("theirs")).server, "10.0.0.1:8080");
}

// With no entry cleared there is no reason to write the LAN back either, so the set calls stay
// empty.
TEST_F(ClearProxy, NothingAtTheAddressMeansNoWritesButStillANotification) {
  inet.AddEntry("theirs", {3, "10.0.0.1:8080", "x"});
  inet.Put(kLan, {3, "10.0.0.1:8080", "x"});
  ASSERT_TRUE(proxy.ClearSystemProxy(kAddr));
  EXPECT_TRUE(inet.Calls(CallKind::Set).empty());
  EXPECT_EQ(notifications(), (std::vector<std::uint32_t>{kOptionSettingsChanged, kOptionRefresh}));
}

TEST_F(ClearProxy, FailedLanCallSwitchesTheRegistryOffAndDeletesItsValues) {
  // Makes the LAN's server equal to the address; without that, the clear would not take the LAN as
  // its own and would leave the registry alone.
  ASSERT_TRUE(proxy.SetSystemProxy(kAddr));
  inet.FailSet(kLan);
  {
    // Planted by hand, because the successful call above never touched the registry. ProxyOverride
    // stays out, so deleting it also tries the case of a missing value.
    auto key = registry.CreateKey(Hive::CurrentUser, platform::kInternetSettingsKey, RegAccess::Write);
    ASSERT_TRUE(key);
    ASSERT_TRUE((*key)->SetString("ProxyServer", kAddr));
    ASSERT_TRUE((*key)->SetDword("ProxyEnable", 1));
  }
  // Drops the notifications of the first call, so the comparison below sees only those of the
  // clear.
  inet.ClearCalls();
  ASSERT_TRUE(proxy.ClearSystemProxy(kAddr));
  EXPECT_EQ(internetSetting("ProxyEnable", true), "0");
  EXPECT_EQ(internetSetting("ProxyServer"), "<not-exist>");
  EXPECT_EQ(internetSetting("ProxyOverride"), "<not-exist>");
  EXPECT_EQ(notifications(), (std::vector<std::uint32_t>{kOptionSettingsChanged, kOptionRefresh}));
}

// The key is opened before the LAN is switched off, so the error comes from that step. Programs
// are notified all the same, unlike after a failed SetSystemProxy.
TEST_F(ClearProxy, RegistryFailureIsReturnedAfterTheNotification) {
  inet.FailSet(kLan);
  ASSERT_TRUE(common::writeFile(dir.file("blocked"), "x"));
  platform::JsonFileRegistry broken(dir.file("blocked") / "registry");
  SystemProxy p(inet, broken);
  EXPECT_FALSE(p.ClearSystemProxy(""));
  EXPECT_EQ(notifications(), (std::vector<std::uint32_t>{kOptionSettingsChanged, kOptionRefresh}));
}

using Cleanup = Fixture;

TEST_F(Cleanup, EntryQuotesTheExecutableAndNamesTheAddress) {
  ASSERT_TRUE(proxy.SetProxyCleanup(kAddr));
  auto key = registry.OpenKey(Hive::CurrentUser, platform::kRunOnceKey, RegAccess::Read);
  ASSERT_TRUE(key);
  auto text = (*key)->GetString(kCleanupValueName);
  ASSERT_TRUE(text);
  // The path has a space, so without the quotes it would split into two arguments.
  EXPECT_EQ(*text, "\"C:\\Program Files\\Corvane\\corvane.exe\" --restore-proxy=127.0.0.1:2080");

  ASSERT_TRUE(proxy.SetProxyCleanup(""));
  // Read through the key opened before the deletion, which must show the value gone.
  EXPECT_TRUE((*key)->GetString(kCleanupValueName).error().is(common::kNotExistCode));
  // Deleting what is not there is fine.
  EXPECT_TRUE(proxy.SetProxyCleanup(""));
}

TEST_F(Cleanup, AddressThatCouldChangeTheCommandIsRefusedBeforeAnyWrite) {
  // Each address breaks one rule. In "x:1;y" the port is "1;y"; 65536 has five digits and fails
  // only the range; "::1:2080" lacks its brackets; ":2080" has no host.
  for (std::string_view addr : {"127.0.0.1:2080 --evil", "127.0.0.1:2080\" & calc", "x:1;y", "127.0.0.1", "127.0.0.1:0",
                                "127.0.0.1:65536", "::1:2080", ":2080", "[::1]:20a0"}) {
    EXPECT_FALSE(proxy.SetProxyCleanup(addr)) << addr;
  }
  // The key itself must be missing: validation comes before CreateKey, which would have made it.
  EXPECT_FALSE(registry.OpenKey(Hive::CurrentUser, platform::kRunOnceKey, RegAccess::Read));
}

TEST(ProxyAddress, Validation) {
  // Holds both ends of the port range, 1 and 65535, and a host name with a hyphen and a dot.
  for (std::string_view good : {"127.0.0.1:2080", "localhost:7890", "[::1]:2080", "[fe80::1]:1", "my-pc.lan:65535"}) {
    EXPECT_TRUE(validateProxyAddress(good)) << good;
  }
  for (std::string_view bad : {"", ":", "127.0.0.1:", "127.0.0.1:080", "a b:1", "[::1:2080", "[]:1", "[1.2.3.4]:1",
                               "host:+1", "h\"t:1", "h%t:1", "h\n:1"}) {
    EXPECT_FALSE(validateProxyAddress(bad)) << bad;
  }
}

TEST(CleanupCommand, RefusesAnExecutablePathThatCannotBeQuoted) {
  // A space is fine inside the quotes, while a double quote would end them early, so the second
  // path is refused.
  EXPECT_EQ(cleanupCommand("/opt/cor vane/corvane", "[::1]:2080").value(),
            "\"/opt/cor vane/corvane\" --restore-proxy=[::1]:2080");
  EXPECT_FALSE(cleanupCommand("/opt/a\"b/corvane", "127.0.0.1:1"));
}

using Restore = Fixture;

TEST_F(Restore, EmptyOrBadAddressChangesNothing) {
  inet.Put(kLan, {3, "10.0.0.1:8080", "x"});
  for (std::string_view addr : {"", "junk", "127.0.0.1:1 x"}) {
    // The listener answers no, so the address check alone stands between these inputs and a clear.
    EXPECT_FALSE(RestoreProxy(proxy, addr, [](std::string_view) { return false; })) << addr;
  }
  // No call of any kind, not even a query or a notification.
  EXPECT_TRUE(inet.Calls().empty());
  EXPECT_EQ(inet.Get(kLan).server, "10.0.0.1:8080");
}

TEST_F(Restore, ClearsOnlyWhenNothingListens) {
  inet.Put(kLan, {3, kAddr, bypassList()});
  // With a listener present the call succeeds and leaves the LAN as planted; the same call without
  // one clears it, taking flags 3 to 1.
  ASSERT_TRUE(RestoreProxy(proxy, kAddr, [](std::string_view) { return true; }));
  EXPECT_EQ(inet.Get(kLan).server, kAddr);
  ASSERT_TRUE(RestoreProxy(proxy, kAddr, [](std::string_view) { return false; }));
  EXPECT_EQ(inet.Get(kLan), (Settings{1, "", ""}));
}

TEST(FlushDNSCache, ReachesTheLayer) {
  testing::TempDir dir;
  platform::JsonFileRegistry registry(dir.path());
  RecordingInet inet;
  SystemProxy(inet, registry).FlushDNSCache();
  EXPECT_EQ(inet.Calls(CallKind::Flush).size(), 1u);
  inet.SetMissingEntryPoints(true);
  SystemProxy(inet, registry).FlushDNSCache();
  // Still 1: without the entry point nothing is recorded, and the call has no error to report.
  EXPECT_EQ(inet.Calls(CallKind::Flush).size(), 1u);
}

#ifndef _WIN32
// Uses the inet layer shared by the process, so what it sets outlives the test; the clear leaves
// the LAN direct with empty strings. The registry is still a temporary one.
TEST(SystemProxyOnLinux, RecordsInsteadOfChangingTheDesktop) {
  testing::TempDir dir;
  platform::JsonFileRegistry registry(dir.path());
  SystemProxy proxy(systemInet(), registry);
  ASSERT_TRUE(proxy.SetSystemProxy(kAddr));
  EXPECT_EQ(standInInet().Get(kLan).server, kAddr);
  ASSERT_TRUE(proxy.ClearSystemProxy(kAddr));
  EXPECT_EQ(standInInet().Get(kLan), (Settings{1, "", ""}));
}
#endif

}  // namespace
}  // namespace corvane::sys
