/*
 * Answers questions about log-on sessions from a JSON file and starts programs as a session's
 * user. Each query goes through readSessions, which reads the file afresh, so an edit shows at the
 * next call and nothing is cached in between. userToken turns a session into a StandinToken
 * holding its uid, and startAs takes such a token back, casts it to the concrete type and hands
 * the program to spawnDetached.
 */
#include "service/linux/sessions_linux.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "common/files.h"
#include "common/json.h"
#include "service/linux/spawn_detached.h"
#include "service/linux/standin_manager.h"
#include "service/linux/unix_socket.h"

namespace corvane::service {
namespace {

struct StandinSession {
  std::int64_t id = 0;
  bool active = false;
  std::optional<std::int64_t> uid{};
  std::int64_t logonId = 0;
  bool shell = true;
};

common::Status readValue(const common::json& v, StandinSession& out) {
  if (!v.is_object()) return common::fail("session: not an object");
  // The braces run all five reads, left to right, before the loop looks at a result, so the error
  // returned is the first in key order and out may be partly filled by then.
  for (auto s :
       {common::readKey(v, "id", out.id), common::readKey(v, "active", out.active), common::readKey(v, "uid", out.uid),
        common::readKey(v, "logonId", out.logonId), common::readKey(v, "shell", out.shell)}) {
    if (!s) return s;
  }
  return {};
}

common::Result<std::vector<StandinSession>> readSessions(const std::filesystem::path& root) {
  const auto file = root / std::string(kSessionsFile);
  auto text = common::readFile(file);
  if (!text) return std::unexpected(std::move(text.error()));
  auto v = common::parseJson(*text);
  if (!v) return std::unexpected(std::move(v.error()));
  std::vector<StandinSession> list;
  if (auto s = common::readKey(*v, "sessions", list); !s) return std::unexpected(std::move(s.error()));
  return list;
}

class StandinToken final : public UserToken {
 public:
  StandinToken(uid_t uid, std::uint64_t logon) : uid_(uid), logon_(logon) {}
  common::Result<std::string> sid() const override { return sidOfUid(uid_); }
  std::uint64_t logonID() const override { return logon_; }
  uid_t uid() const { return uid_; }

 private:
  uid_t uid_;
  std::uint64_t logon_;
};

}  // namespace

common::Result<std::vector<SessionInfo>> StandinSessions::sessions() {
  auto list = readSessions(root_);
  if (!list) return std::unexpected(std::move(list.error()));
  std::vector<SessionInfo> out;
  for (const auto& s : *list) out.push_back(SessionInfo{static_cast<std::uint32_t>(s.id), s.active});
  return out;
}

common::Result<std::unique_ptr<UserToken>> StandinSessions::userToken(std::uint32_t session) {
  auto list = readSessions(root_);
  if (!list) return std::unexpected(std::move(list.error()));
  for (const auto& s : *list) {
    if (s.id != session) continue;
    // An entry without a uid ends the search, so its session gives the same failure as an unknown
    // id.
    if (!s.uid) break;
    return std::unique_ptr<UserToken>(
        new StandinToken(static_cast<uid_t>(*s.uid), static_cast<std::uint64_t>(s.logonId)));
  }
  return common::fail("no user is logged on in session " + std::to_string(session));
}

// An unreadable file and an unlisted session both count as having a shell; only an entry whose
// shell is false makes the answer false.
bool StandinSessions::explorerIn(std::uint32_t session) {
  auto list = readSessions(root_);
  if (!list) return true;
  for (const auto& s : *list) {
    if (s.id == session) return s.shell;
  }
  return true;
}

common::Status StandinSessions::startAs(const UserToken& token, const std::filesystem::path& program,
                                        std::string_view args) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) {
    return common::fail("stat " + common::pathToUtf8(program) + ": " + std::generic_category().message(errno));
  }
  // The cast is unchecked, so the token must be one made by userToken above.
  const auto& user = static_cast<const StandinToken&>(token);
  DetachedCommand cmd{.program = program.string(), .dir = program.parent_path()};
  if (!args.empty()) cmd.args.emplace_back(args);
  // For the process's own user neither uid nor gid is set, so spawnDetached changes no identity
  // and root is not needed.
  if (user.uid() != ::geteuid()) {
    cmd.uid = user.uid();
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    // A uid with no passwd entry falls back to the group of the same number: uid 1000 gets gid
    // 1000.
    cmd.gid = ::getpwuid_r(user.uid(), &pw, buf, sizeof buf, &found) == 0 && found ? found->pw_gid : user.uid();
  }
  return spawnDetached(cmd);
}

std::shared_ptr<SessionProvider> defaultSessionProvider() { return std::make_shared<StandinSessions>(standinRoot()); }

}  // namespace corvane::service
