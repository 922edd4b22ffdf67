/*
 * Checks the entry in three parts: parsing alone against a table, the choice of job through
 * recording hooks, and the TCP probe against a real loopback listener. The hook tests start no
 * service, update or window: the hooks append to one list, so comparing that list proves both
 * which jobs ran and in what order. The exit code is checked beside it.
 */
#include "app/entry.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

namespace corvane::app {
namespace {

using Args = std::vector<std::string>;

TEST(CommandLine, Table) {
  struct Case {
    Args args;
    CommandLine want;
  };
  // Starts from a default CommandLine, so a case names only the fields that differ. The whole
  // struct is compared, so a field set by mistake fails the case too.
  auto cl = [](auto fill) {
    CommandLine c;
    fill(c);
    return c;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"--minimized"}, cl([](CommandLine& c) { c.minimized = true; })},
      {{"--reconnect", "--minimized"}, cl([](CommandLine& c) { c.minimized = c.reconnect = true; })},
      // The service switches win anywhere, whatever else is there.
      {{"--minimized", "--service-uninstall", "--restore-proxy=127.0.0.1:2030"}, cl([](CommandLine& c) {
         c.serviceHelper = true;
         c.minimized = true;
         c.restoreProxy = "127.0.0.1:2030";
       })},
      {{"--wait-parent=4242", "--wait-parent=17"}, cl([](CommandLine& c) {
         c.waitPids = {4242, 17};
         // The two readings differ here: the walk collects both ids in order, the updater takes
         // only the first.
         c.updateWaitPid = 4242;
       })},
      // Only plain decimal process ids are waited for.
      {{"--wait-parent=abc", "--wait-parent=+5", "--wait-parent=-5", "--wait-parent=", "--wait-parent=0",
        "--wait-parent=0x10", "--wait-parent=2147483648", "--wait-parent=99999999999", "--wait-parent= 7"},
       {}},
      {{"--wait-parent=2147483647"}, cl([](CommandLine& c) {
         c.waitPids = {2147483647};
         c.updateWaitPid = 2147483647;
       })},
      // --restore-proxy= ends the walk: later switches are not read.
      {{"--reconnect", "--restore-proxy=127.0.0.1:2030", "--minimized", "--wait-parent=5"}, cl([](CommandLine& c) {
         c.reconnect = true;
         c.restoreProxy = "127.0.0.1:2030";
         // The updater's id is searched for in all the arguments, so the 5 after the switch is
         // found, while waitPids stays empty because its walk has ended.
         c.updateWaitPid = 5;
       })},
      {{"--install-dir=C:\\Corvane", "--apply-update=C:\\t\\pkg.zip", "--old-version=2.6.3", "--wait-parent=x",
        "--apply-update=other"},
       cl([](CommandLine& c) {
         // The package is the first --apply-update=, and its companions are found on either side
         // of it.
         c.applyUpdate = UpdateApply{"C:\\t\\pkg.zip", "C:\\Corvane", "2.6.3"};
       })},
      {{"--apply-update="}, cl([](CommandLine& c) { c.applyUpdate = UpdateApply{}; })},
      {{"--minimized=1", "-minimized", "--MINIMIZED"}, {}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(parseCommandLine(c.args), c.want) << joined;
  }
}

// What the entry did, in order.
struct Recorder {
  std::vector<std::string> did;
  // Neither 0 nor 1, the codes the other jobs give here, so a 7 can only come from this hook.
  int serviceCode = 7;
  bool updateOK = true;
  // The hooks point back at this Recorder, which must stay in place while they are in use.
  EntryHooks hooks() {
    EntryHooks h;
    h.serviceHelper = [this](const Args& a) {
      did.push_back("service " + std::to_string(a.size()));
      return serviceCode;
    };
    h.applyUpdate = [this](const UpdateApply& job, const std::function<void()>& wait) -> common::Status {
      // Called before the update is noted, so the wait appears first in the list.
      wait();
      did.push_back("update " + job.package);
      if (!updateOK) return common::fail("bad package");
      return {};
    };
    h.waitPid = [this](int pid) { did.push_back("wait " + std::to_string(pid)); };
    h.restoreProxy = [this](std::string_view addr) { did.push_back("restore " + std::string(addr)); };
    h.runDesktop = [this](const CommandLine& cl) {
      did.push_back(std::string("desktop") + (cl.minimized ? " minimized" : "") + (cl.reconnect ? " reconnect" : ""));
      return 0;
    };
    return h;
  }
};

TEST(Entry, OneJobRunsAndEnds) {
  {
    Recorder r;
    EXPECT_EQ(runEntry({"--apply-update=p", "--service-install", "--user=S-1"}, r.hooks()), 7);
    EXPECT_EQ(r.did, (std::vector<std::string>{"service 3"}));
  }
  {
    Recorder r;
    EXPECT_EQ(runEntry({"--wait-parent=12", "--apply-update=p.zip", "--wait-parent=13"}, r.hooks()), 0);
    EXPECT_EQ(r.did, (std::vector<std::string>{"wait 12", "update p.zip"}));
    r.updateOK = false;
    r.did.clear();
    // No --wait-parent= here, so wait() adds no line; the failed Status becomes exit code 1.
    EXPECT_EQ(runEntry({"--apply-update=p.zip"}, r.hooks()), 1);
    EXPECT_EQ(r.did, (std::vector<std::string>{"update p.zip"}));
  }
  {
    Recorder r;
    EXPECT_EQ(runEntry({"--wait-parent=12", "--restore-proxy=127.0.0.1:2030", "--wait-parent=13"}, r.hooks()), 0);
    EXPECT_EQ(r.did, (std::vector<std::string>{"wait 12", "restore 127.0.0.1:2030"}));
  }
  {
    Recorder r;
    EXPECT_EQ(runEntry({"--wait-parent=letters", "--minimized", "--wait-parent=9"}, r.hooks()), 0);
    EXPECT_EQ(r.did, (std::vector<std::string>{"wait 9", "desktop minimized"}));
  }
}

TEST(Entry, TcpListening) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back below.
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = listener.local_endpoint().port();
  EXPECT_TRUE(tcpListening("127.0.0.1:" + std::to_string(port), kRestoreProbe));
  EXPECT_TRUE(tcpListening("localhost:" + std::to_string(port), kRestoreProbe));
  listener.close();
  EXPECT_FALSE(tcpListening("127.0.0.1:" + std::to_string(port), kRestoreProbe));
  // An address without a usable port gives false rather than an exception.
  EXPECT_FALSE(tcpListening("127.0.0.1", kRestoreProbe));
  EXPECT_FALSE(tcpListening("127.0.0.1:0", kRestoreProbe));
  EXPECT_FALSE(tcpListening("127.0.0.1:x", kRestoreProbe));
}

}  // namespace
}  // namespace corvane::app
