// Data protection stand-in for Linux: AES-256-GCM under a per-user random
// key file. The file's permissions play the part of the user account: a
// blob opens only with the key file it was sealed with.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/linux/unique_fd.h"

#include <cerrno>
#include <system_error>

#include "common/files.h"
#include "common/hex.h"
#include "platform/crypto.h"
#include "platform/dataprotect.h"
#include "platform/linux/data_home.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKeySize = 32;
// Blob: magic and version, then the nonce, then the AES-GCM output.
constexpr std::string_view kMagic = "CVDP\x01";

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

common::Error fileError(std::string_view what, const fs::path& p, int err) {
  return common::Error("data protection: " + std::string(what) + " " + common::pathToUtf8(p) + ": " + errnoText(err));
}

struct KeyRead {
  std::string key;
  bool missing = false;
};

// Reads the key, refusing a file that another account owns or could read:
// such a key no longer stands for this user alone.
[[nodiscard]] common::Result<KeyRead> readKey(const fs::path& p) {
  common::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return KeyRead{{}, true};
    return common::fail(fileError("cannot open the key file", p, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return common::fail(fileError("cannot read the key file", p, errno));
  if (!S_ISREG(st.st_mode)) {
    return common::fail("data protection: the key file " + common::pathToUtf8(p) + " is not a regular file");
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return common::fail("data protection: the key file " + common::pathToUtf8(p) +
                        " must belong to this user and be readable by nobody else");
  }
  if (st.st_size != static_cast<off_t>(kKeySize)) {
    return common::fail("data protection: the key file " + common::pathToUtf8(p) + " is damaged");
  }
  std::string key(kKeySize, '\0');
  std::size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = ::read(fd.get(), key.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::fail(fileError("cannot read the key file", p, errno));
    if (n == 0) return common::fail("data protection: the key file " + common::pathToUtf8(p) + " is damaged");
    got += static_cast<std::size_t>(n);
  }
  return KeyRead{std::move(key), false};
}

// 0 or the errno of the failed write.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Makes a new key file. The key is written in full to a private temporary
// file first and then linked to its name, which fails if the name exists:
// so the key file appears exclusively and never half written, and of two
// processes racing here both end up with the same key.
[[nodiscard]] common::Status createKey(const fs::path& p) {
  const fs::path dir = p.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (ec) return common::fail(fileError("cannot create the folder of", p, ec.value()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return common::fail(fileError("cannot create the folder of", p, errno));
    }
  }
  auto key = crypto::randomBytes(kKeySize);
  if (!key) return std::unexpected(key.error());
  auto suffix = crypto::randomBytes(8);
  if (!suffix) return std::unexpected(suffix.error());
  const std::string name = p.filename().string() + "." + common::hexLower(*suffix);
  const fs::path tmp = p.parent_path() / (name + ".tmp");

  common::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return common::fail(fileError("cannot create the key file", p, errno));
  auto failed = [&](int err) {
    ::unlink(tmp.c_str());
    return common::fail(fileError("cannot write the key file", p, err));
  };
  if (::fchmod(fd.get(), 0600) != 0) return failed(errno);
  if (int err = writeAll(fd.get(), *key); err != 0) return failed(err);
  if (::fsync(fd.get()) != 0) return failed(errno);
  if (fd.close() != 0) return failed(errno);
  if (::link(tmp.c_str(), p.c_str()) != 0 && errno != EEXIST) return failed(errno);
  ::unlink(tmp.c_str());
  if (!dir.empty()) {
    // Make the new name durable; a failure here does not lose the key.
    common::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() >= 0) ::fsync(d.get());
  }
  return common::ok();
}

[[nodiscard]] common::Result<std::string> keyFor(const fs::path& p, bool create) {
  if (p.empty()) return common::fail("data protection: no key file");
  auto read = readKey(p);
  if (!read) return std::unexpected(read.error());
  if (!read->missing) return std::move(read->key);
  if (!create) {
    return common::fail("data protection: the data was sealed for another user (no key file " + common::pathToUtf8(p) +
                        ")");
  }
  if (auto c = createKey(p); !c) return std::unexpected(c.error());
  read = readKey(p);
  if (!read) return std::unexpected(read.error());
  if (read->missing) return common::fail(fileError("cannot create the key file", p, ENOENT));
  return std::move(read->key);
}

// The current user's protection: the default key file, found on first use.
class UserProtection final : public DataProtection {
 public:
  common::Result<std::string> Protect(std::string_view plain) const override {
    auto p = KeyFileDataProtection::defaultKeyFile();
    if (!p) return std::unexpected(p.error());
    return KeyFileDataProtection(*p).Protect(plain);
  }
  common::Result<std::string> Unprotect(std::string_view blob) const override {
    auto p = KeyFileDataProtection::defaultKeyFile();
    if (!p) return std::unexpected(p.error());
    return KeyFileDataProtection(*p).Unprotect(blob);
  }
};

}  // namespace

KeyFileDataProtection::KeyFileDataProtection(std::filesystem::path keyFile, std::string entropy)
    : keyFile_(std::move(keyFile)), entropy_(std::move(entropy)) {}

common::Result<std::filesystem::path> KeyFileDataProtection::defaultKeyFile() {
  auto data = detail::corvaneDataHome();
  if (!data) return common::fail(common::Error("data protection: " + data.error().message(), data.error()));
  return *data / "dataprotect.key";
}

common::Result<std::string> KeyFileDataProtection::Protect(std::string_view plain) const {
  auto key = keyFor(keyFile_, true);
  if (!key) return std::unexpected(key.error());
  auto nonce = crypto::randomBytes(crypto::kGcmNonceSize);
  if (!nonce) return std::unexpected(nonce.error());
  auto sealed = crypto::aesGcmSeal(*key, *nonce, plain, entropy_);
  if (!sealed) return std::unexpected(sealed.error());
  std::string blob;
  blob.reserve(kMagic.size() + nonce->size() + sealed->size());
  blob.append(kMagic).append(*nonce).append(*sealed);
  return blob;
}

common::Result<std::string> KeyFileDataProtection::Unprotect(std::string_view blob) const {
  if (blob.size() < kMagic.size() + crypto::kGcmNonceSize + crypto::kGcmTagSize ||
      blob.substr(0, kMagic.size()) != kMagic) {
    return common::fail("data protection: the data is damaged");
  }
  auto key = keyFor(keyFile_, false);
  if (!key) return std::unexpected(key.error());
  const std::string_view nonce = blob.substr(kMagic.size(), crypto::kGcmNonceSize);
  auto plain = crypto::aesGcmOpen(*key, nonce, blob.substr(kMagic.size() + crypto::kGcmNonceSize), entropy_);
  if (!plain) {
    if (plain.error().is(crypto::kAuthFailedCode)) {
      return common::fail("data protection: the data was sealed for another user or is damaged");
    }
    return std::unexpected(plain.error());
  }
  return plain;
}

const DataProtection& userDataProtection() {
  static const UserProtection protection;
  return protection;
}

}  // namespace corvane::platform
