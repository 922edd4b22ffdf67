/*
 * Runs real Unix sockets in a temporary directory to check who each end takes its peer to be, how
 * blocked calls are woken, and what a failed dial reports. In the single-process tests dial
 * returns before accept is called, so one thread can hold both ends. The last test needs root: it
 * forks a server that changes to another user and serves a fixed number of connections, so its
 * steps must use up exactly that many.
 */
#include "service/linux/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "service/client.h"
#include "service/install.h"
#include "service/linux/service_testing.h"
#include "testing/temp_dir.h"

namespace corvane::service {
namespace {

constexpr uid_t kOtherUid = 65534;  // nobody

TEST(UnixSocketTest, EachEndSeesTheOthersProcessAndUser) {
  corvane::testing::TempDir dir;
  auto listener = UnixListener::listen(dir.file("pipe"));
  ASSERT_TRUE(listener) << listener.error().message();
  auto client = UnixTransport(dir.file("pipe")).dial({});
  ASSERT_TRUE(client) << client.error().message();
  auto server = (*listener)->accept();
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ((*client)->peerPid(), ::getpid());
  EXPECT_EQ((*server)->peerPid(), ::getpid());
  // The user travels as SID text built from the uid: uid 1000 reads "S-1-22-1-1000".
  // CurrentUserSID has to give the same form, or a program would not recognise its own user.
  EXPECT_EQ(*(*server)->peerSid(), "S-1-22-1-" + std::to_string(::getuid()));
  EXPECT_EQ(*(*server)->peerSid(), *CurrentUserSID());
}

TEST(UnixSocketTest, ShutdownWakesABlockedReadAndTheListenerCloses) {
  corvane::testing::TempDir dir;
  auto listener = UnixListener::listen(dir.file("pipe"));
  ASSERT_TRUE(listener);
  auto client = UnixTransport(dir.file("pipe")).dial({});
  ASSERT_TRUE(client);
  // The read may start before or after the shutdown. Both orders must end in a successful read of
  // 0 bytes, the end of the stream, and not in an error.
  std::jthread reader([&] {
    char buf[16];
    auto n = (*client)->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
  });
  (*client)->shutdown();
  reader.join();
  // The client dialled above was not accepted yet and still waits in the queue. Taking it out
  // first leaves the next accept nothing to return, so only close can end it.
  auto pending = (*listener)->accept();
  ASSERT_TRUE(pending) << pending.error().message();
  // Whether close comes before or during the wait, accept gives up.
  std::jthread acceptor([&] {
    auto none = (*listener)->accept();
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(UnixListener::kClosedCode));
  });
  (*listener)->close();
  acceptor.join();
  // A socket's file outlives its descriptor, so close has to remove it.
  EXPECT_FALSE(std::filesystem::exists(dir.file("pipe")));
}

TEST(UnixSocketTest, DialOfAMissingPipeSaysWhich) {
  corvane::testing::TempDir dir;
  auto c = UnixTransport(dir.file("none")).dial({});
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find(dir.file("none").string()), std::string::npos) << c.error().message();
}

// A pipe server run by another user, in a child process: it answers every
// connection with one status line. Only system calls after the fork.
pid_t serveAsOtherUser(const std::filesystem::path& path, int connections) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  // Address and reply are built before the fork, which leaves the child nothing but system calls.
  // The zeroed address and the copy of at most size - 1 bytes keep the path terminated.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  static const char kReply[] =
      R"({"status":{"version":"other","protocol":1,"dir":"","coreHash":"","running":false,"autostart":""}})"
      "\n";
  pid_t child = ::fork();
  if (child != 0) {
    ::close(ready[1]);
    char c = 0;
    // One byte means the child is listening. If it exits early, or the fork failed, no write end
    // is left open and read gives 0, so the result is -1. This depends on the parent having closed
    // its own write end.
    bool ok = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    return ok ? child : -1;
  }
  // The group goes first: without root's rights the process could no longer change it.
  if (::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 || ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
    ::_exit(10);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::_exit(11);
  }
  ::chmod(path.c_str(), 0666);
  [[maybe_unused]] auto w = ::write(ready[1], "x", 1);
  for (int i = 0; i < connections; ++i) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) ::_exit(12);
    char buf[256];
    // The request is not parsed; any input, or a client that leaves without writing, gets the
    // reply. MSG_NOSIGNAL below keeps a send to a departed client from killing the child, which
    // must exit with 0.
    [[maybe_unused]] auto r = ::read(c, buf, sizeof buf);
    [[maybe_unused]] auto s = ::send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
    ::close(c);
  }
  ::_exit(0);
}

TEST(UnixSocketTest, AServerOfAnotherUserIsTrustedOnlyAsTheServicesProcess) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the server runs as a second user (uid " << kOtherUid << ")";
  }
  corvane::testing::TempDir dir;
  // The child creates its socket here after giving up root, so the directory must be writable for
  // others.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const auto path = dir.file("pipe");
  // Three connections: the refused Hello, the plain dial and the accepted Hello. With fewer, the
  // waitpid below would not return.
  pid_t server = serveAsOtherUser(path, 3);
  ASSERT_GT(server, 0) << "the second user's server did not start";
  auto transport = std::make_shared<UnixTransport>(path);

  // The service manager names this process as the service: the other
  // user's pipe is refused before anything is written to it.
  auto refused = Client(std::make_shared<testing::FakeManager>(::getpid()), transport).Hello({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the pipe does not belong to the Corvane service");

  auto direct = transport->dial({});
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ((*direct)->peerPid(), server);
  EXPECT_EQ(*(*direct)->peerSid(), "S-1-22-1-" + std::to_string(kOtherUid));
  // The child serves one connection at a time and is blocked reading this one. Closing it lets the
  // child go on to the third.
  direct->reset();

  // Only the process id named by the manager differs from the refused call, so the pid decides
  // here, not the user.
  auto trusted = Client(std::make_shared<testing::FakeManager>(server), transport).Hello({});
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(trusted->version, "other");

  int status = 0;
  ASSERT_EQ(::waitpid(server, &status, 0), server);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace corvane::service
