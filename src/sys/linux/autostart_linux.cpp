// The autostart entries' system parts on Linux, which has neither a Run
// key nor a task scheduler: the registry stand-in (platform/registry.h), a
// folder of task documents for the tool, and the user as DOMAIN\user.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/files.h"
#include "common/linux/os_error.h"
#include "common/linux/unique_fd.h"
#include "common/text.h"
#include "common/utf8.h"
#include "platform/linux/data_home.h"
#include "sys/autostart.h"
#include "sys/task_tool_standin.h"

namespace corvane::sys::detail {
namespace {

class HeldTempFile final : public HeldFile {
 public:
  HeldTempFile(std::filesystem::path path, common::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  ~HeldTempFile() override {
    fd_.reset();
    ::unlink(path_.c_str());
  }
  const std::filesystem::path& path() const override { return path_; }
  int fd() const { return fd_.get(); }

 private:
  std::filesystem::path path_;
  common::UniqueFd fd_;
};

}  // namespace

TaskTool& systemTaskTool() {
  // $CORVANE_TASKS_DIR when it is an absolute path, else the data folder's
  // "tasks"; a folder that cannot be found makes every task call fail.
  static FolderTaskTool tool([] {
    if (const char* dir = std::getenv("CORVANE_TASKS_DIR"); dir && dir[0] == '/') return std::filesystem::path(dir);
    auto data = platform::detail::corvaneDataHome();
    return data ? *data / "tasks" : std::filesystem::path("/nonexistent/corvane-tasks");
  }());
  return tool;
}

common::Result<std::string> systemCurrentUser() {
  const passwd* pw = ::getpwuid(::geteuid());
  if (!pw || !pw->pw_name) return common::fail("user: unknown user id " + std::to_string(::geteuid()));
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
  return common::toUpper(std::string(host)) + "\\" + pw->pw_name;
}

std::filesystem::path systemTempDir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

bool systemRemovableDrive(std::string_view) { return false; }

common::Result<std::unique_ptr<HeldFile>> systemHoldNewFile(const std::filesystem::path& dir, std::string_view bytes) {
  for (int attempt = 0;; ++attempt) {
    auto name = newTaskFileName();
    if (!name) return std::unexpected(std::move(name.error()));
    const std::filesystem::path path = dir / *name;
    common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST && attempt < 10) continue;
      return common::fail(common::detail::pathError("open", path, errno));
    }
    auto held = std::make_unique<HeldTempFile>(path, std::move(fd));
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(held->fd(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        return common::fail(common::detail::pathError("write", path, n < 0 ? errno : EIO));  // deletes the file
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::unique_ptr<HeldFile>(std::move(held));
  }
}

std::string systemDecodeOem(std::string_view bytes) {
  // Linux has no console code page; the bytes read as Latin-1.
  std::string out;
  for (unsigned char c : bytes) common::appendRune(out, c);
  return out;
}

}  // namespace corvane::sys::detail
