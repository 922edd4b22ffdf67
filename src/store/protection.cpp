// Unlocking a password-sealed node file and changing its protection.
#include <utility>

#include "common/utf8.h"
#include "i18n/i18n.h"
#include "store/document.h"
#include "store/store.h"

namespace corvane::store {

namespace {

constexpr std::size_t kMinPasswordLength = 6;  // code points

common::Error lockedError() { return common::Error(i18n::T("配置已锁定")); }

}  // namespace

common::Status Store::Unlock(std::string_view password) {
  // The key derivation takes a noticeable time; it runs on a copy of the
  // envelope without the lock, so that test results and traffic are not
  // held up. Only Unlock clears the envelope, and a store never locks again.
  vault::Envelope sealed;
  {
    auto s = state_.read();
    if (!s->locked) return common::ok();
    if (!s->sealed) return common::fail(lockedError());
    sealed = *s->sealed;
  }
  auto opened = vault::Decrypt(password, sealed);
  if (!opened) {
    if (opened.error().is(vault::kErrWrongPassword)) {
      return common::fail(common::Error(i18n::T("密码错误"), std::string(vault::kErrWrongPassword)));
    }
    return std::unexpected(opened.error());
  }
  Data data;
  if (auto st = decodeData(opened->plain, data); !st) return st;
  raiseNextID(data);
  if (auto st = ensureGroupLocked(data); !st) return st;
  fixCurrentGroupLocked(data);

  auto s = state_.write();
  // Another caller may have unlocked it meanwhile.
  if (!s->locked) return common::ok();
  // Whatever was done to the stand-in document while locked is dropped;
  // nothing is written until the next change seals the real one again.
  s->data = std::move(data);
  s->key = std::move(opened->key);
  s->locked = false;
  s->sealed.reset();
  return common::ok();
}

common::Status Store::SetEncryption(std::string_view mode, std::string_view password) {
  // A store that is locked stays so until Unlock; once open it never locks
  // again, so this check holds for the rest of the call.
  if (state_.read()->locked) return common::fail(lockedError());

  std::optional<vault::PasswordKey> key;
  if (mode == kEncryptionPassword) {
    if (common::runeCount(password) < kMinPasswordLength) return common::fail(i18n::T("密码至少 6 位"));
    // A new salt on every call, also for the password already in force. The
    // derivation runs before the lock is taken.
    auto derived = vault::NewPasswordKey(password);
    if (!derived) return std::unexpected(derived.error());
    key = std::move(*derived);
  } else if (mode != kEncryptionNone && mode != kEncryptionWindows) {
    return common::fail(i18n::T("未知的加密方式"));
  }

  auto s = state_.write();
  if (s->locked) return common::fail(lockedError());
  std::string oldMode = std::exchange(s->encryption, std::string(mode));
  std::optional<vault::PasswordKey> oldKey = std::exchange(s->key, std::move(key));
  auto st = saveDataLocked(*s);
  if (!st) {
    // The file keeps its previous form, and so do the following writes.
    s->encryption = std::move(oldMode);
    s->key = std::move(oldKey);
  }
  return st;
}

}  // namespace corvane::store
