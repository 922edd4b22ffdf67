/*
 * Takes a store through sealing, unlocking and changes of protection, and checks the outcome in
 * the node file as well as in the store's own answers. Tests put a document on disk, act on the
 * store, then read the file back through envelopeOnDisk and openedWith, so a mode that is merely
 * reported is not taken for one that was written. Files sealed by the fixture use 1000 iterations,
 * while SetEncryption derives keys at vault::kIterations. Failed writes are provoked by a
 * directory at the temporary path, which must be removed before a write can succeed again.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/base64.h"
#include "i18n/i18n.h"
#include "platform/dataprotect.h"
#include "store/store.h"
#include "store/store_testing.h"
#include "vault/envelope.h"

namespace corvane::store {
namespace {

namespace fs = std::filesystem;
using namespace corvane::store::testing;

constexpr char kPassword[] = "correct horse";

// Has two faults that Unlock repairs: the counter is below 8, the highest id in use, and the
// current group does not exist. LockCycle counts on both, expecting 9 as the next id and 1 as the
// current group.
Data sample() {
  Data d;
  d.nextId = 3;  // behind the ids below
  d.groups = {group(1, "mine"), group(7, "sub", "https://sub.example")};
  d.profiles = {node(8, 7, "secret-node")};
  d.currentGroupId = 99;  // names no group
  return d;
}

// What the node file on disk says of itself.
vault::Envelope envelopeOnDisk(const fs::path& path) {
  // A value-returning function cannot use ASSERT, so a plain file marks the test failed and the
  // envelope is still returned to the caller.
  auto parsed = vault::Parse(readText(path));
  EXPECT_TRUE(parsed.isEnvelope);
  return parsed.envelope;
}

// Decodes the file's content without a store. Unlock makes its repairs after decodeData, so none
// of them happen here and fields such as nextId are exactly what the file holds.
Data openedWith(const vault::Envelope& e, std::string_view password) {
  Data d;
  auto opened = vault::Decrypt(password, e);
  // The message is read only on failure, because a result that holds a value has no error to read.
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
  if (opened) {
    EXPECT_TRUE(decodeData(opened->plain, d).has_value());
  }
  return d;
}

// Tests that start from a sealed file use openSealed; the others open a plain store and seal it
// through SetEncryption.
class StoreProtection : public StoreTest {
 protected:
  // Seals d as a password-protected node file (few iterations, to keep the
  // test quick) and opens the store on it.
  std::shared_ptr<Store> openSealed(const Data& d, std::string_view password = kPassword) {
    // The fixed salt and iteration count are stored in the envelope, so Unlock can derive the same
    // key from the password alone.
    const std::string salt = "0123456789abcdef";
    auto key = vault::Key(password, salt, 1000);
    EXPECT_TRUE(key);
    auto sealed = vault::PasswordKey{key.value_or(""), salt, 1000}.Seal(documentText(d));
    EXPECT_TRUE(sealed);
    writeText(profilesPath(), sealed.value_or(""));
    // The file must be in place before this call: the store finds out on opening that it is
    // locked.
    return open();
  }

  // The source text goes through the same i18n::T as in the store, so the check does not depend on
  // the language in force. A failed ASSERT leaves only this helper, not the calling test.
  void expectMessage(const common::Status& st, const char* source) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), i18n::T(source));
  }
};

TEST_F(StoreProtection, LockCycle) {
  auto store = openSealed(sample());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Locked());
  const std::string sealed = readText(profilesPath());
  const vault::Envelope before = envelopeOnDisk(profilesPath());

  // Locked: the backup operations and protection changes are refused.
  expectMessage(store->SetEncryption("", ""), "配置已锁定");
  // "short" has five characters and would be refused for its length too; the message shows that
  // the lock is checked first.
  expectMessage(store->SetEncryption("password", "short"), "配置已锁定");
  auto exported = store->ExportData();
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().message(), i18n::T("配置已锁定"));
  expectMessage(store->ImportData(R"({"groups": []})", true).status, "配置已锁定");

  // A change made while locked is dropped by Unlock.
  ASSERT_TRUE(store->AddGroup(group(0, "while locked")).ok());

  auto wrong = store->Unlock("wrong password");
  expectMessage(wrong, "密码错误");
  EXPECT_TRUE(wrong.error().is(vault::kErrWrongPassword));
  EXPECT_TRUE(store->Locked());
  EXPECT_EQ(store->Groups().size(), 1u);

  ASSERT_TRUE(store->Unlock(kPassword));
  EXPECT_FALSE(store->Locked());
  EXPECT_EQ(store->Encryption(), "password");
  const auto groups = store->Groups();
  // The two groups of the sealed document; the one added while locked is gone.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1].name, "sub");
  // 99 names no group, so fixCurrentGroupLocked has fallen back to group 1.
  EXPECT_EQ(store->CurrentGroupID(), 1);
  ASSERT_EQ(store->Profiles(7).size(), 1u);
  // Unlocking wrote nothing.
  EXPECT_EQ(readText(profilesPath()), sealed);
  // Unlocking again is no error and changes nothing.
  ASSERT_TRUE(store->Unlock("anything"));

  // The next write seals with the same salt and iterations, a new nonce.
  auto added = store->AddGroup(group(0, "after"));
  ASSERT_TRUE(added.ok()) << added.status.error().message();
  // The highest id, 8, belongs to a node, so groups and nodes draw their ids from one counter.
  EXPECT_EQ(added.value.id, 9);  // the counter was raised past the ids
  const vault::Envelope after = envelopeOnDisk(profilesPath());
  EXPECT_EQ(after.kdf, vault::kKdfPassword);
  // Salt and count match because Unlock keeps the key that Decrypt returned; a newly derived key
  // would carry a new salt and vault::kIterations.
  EXPECT_EQ(after.salt, before.salt);
  EXPECT_EQ(after.iterations, 1000);
  EXPECT_NE(after.iv, before.iv);
  EXPECT_EQ(readText(profilesPath()).find("secret-node"), std::string::npos);
  const Data d = openedWith(after, kPassword);
  ASSERT_EQ(d.groups.size(), 3u);
  EXPECT_EQ(d.groups[2].name, "after");
  // nextId holds the last id given out, not the one to come.
  EXPECT_EQ(d.nextId, 9);
}

// With no ids in the document the counter stays at 41, so the group made by ensureGroupLocked gets
// 42. The current group is fixed after that step and can therefore point to the new group.
TEST_F(StoreProtection, UnlockedDocumentWithoutGroupsGetsTheDefaultGroup) {
  Data d;
  d.nextId = 41;
  auto store = openSealed(d);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Unlock(kPassword));
  const auto groups = store->Groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].id, 42);
  EXPECT_TRUE(groups[0].isDefault);
  EXPECT_EQ(store->CurrentGroupID(), 42);
}

// Each file is recognised as sealed on opening and fails only in Unlock: the first three in
// Decrypt, the last in decodeData, after the password was accepted. Unlock replaces the document
// only once every step has succeeded, so the store stays locked.
TEST_F(StoreProtection, DamagedEnvelopesKeepTheStoreLocked) {
  auto key = vault::Key(kPassword, "0123456789abcdef", 1000);
  ASSERT_TRUE(key);
  // Same password, salt and count as Unlock will use, so this envelope decrypts and only its
  // content is unusable.
  const vault::PasswordKey pk{*key, "0123456789abcdef", 1000};
  auto notJson = pk.Seal("{not json");
  ASSERT_TRUE(notJson);
  struct Case {
    const char* name;
    std::string file;
    // Empty where the failure matters but not its text.
    std::string message;
  };
  const Case cases[] = {
      {"too many iterations",
       R"({"encrypted": true, "kdf": "PBKDF2-HMAC-SHA256", "iterations": 9999999, "salt": "AAAA", "iv": "AAAA", "data": "AAAA"})",
       i18n::T("文件已损坏")},
      {"bad base64",
       R"({"encrypted": true, "kdf": "PBKDF2-HMAC-SHA256", "iterations": 1000, "salt": "!!", "iv": "AAAA", "data": "AAAA"})",
       i18n::T("文件已损坏")},
      {"unknown method", R"({"encrypted": true, "kdf": "scrypt", "data": "AAAA"})",
       i18n::T("不支持的加密方式：") + "scrypt"},
      {"opened bytes are no document", *notJson, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(profilesPath(), c.file);
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Locked());
    auto st = store->Unlock(kPassword);
    ASSERT_FALSE(st);
    if (!c.message.empty()) {
      EXPECT_EQ(st.error().message(), c.message);
    }
    EXPECT_FALSE(st.error().is(vault::kErrWrongPassword));
    EXPECT_TRUE(store->Locked());
    EXPECT_TRUE(store->Flush());
    EXPECT_EQ(readText(profilesPath()), c.file);
  }
}

TEST_F(StoreProtection, PasswordLengthCountsCharactersNotBytes) {
  struct Case {
    const char* password;
    bool ok;
  };
  // The five-character Chinese password takes 15 bytes and would pass a limit of 6 counted in
  // bytes.
  const Case cases[] = {
      {"12345", false}, {"五个汉字码", false},                          // 15 bytes
      {"", false},      {"abcdef", true},      {"六个汉字密码", true},  // 18 bytes
  };
  auto store = open();
  ASSERT_TRUE(store);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    // With the file gone, its presence after the call tells whether SetEncryption wrote it.
    // Removing a file that does not exist is no error.
    fs::remove(profilesPath());
    auto st = store->SetEncryption("password", c.password);
    if (!c.ok) {
      expectMessage(st, "密码至少 6 位");
      EXPECT_EQ(store->Encryption(), "");
      EXPECT_FALSE(fs::exists(profilesPath()));
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(store->Encryption(), "password");
    EXPECT_EQ(openedWith(envelopeOnDisk(profilesPath()), c.password).groups, store->Groups());
    // Back to plain, so that a refused case placed after this one would still find the mode empty.
    ASSERT_TRUE(store->SetEncryption("", ""));
  }
}

TEST_F(StoreProtection, UnknownModeChangesNothing) {
  auto store = openWith(sample());
  ASSERT_TRUE(store);
  const std::string before = readText(profilesPath());
  expectMessage(store->SetEncryption("aes", "long enough"), "未知的加密方式");
  // Mode names are compared exactly; a capital letter makes the mode unknown.
  expectMessage(store->SetEncryption("Password", "long enough"), "未知的加密方式");
  EXPECT_EQ(store->Encryption(), "");
  EXPECT_EQ(readText(profilesPath()), before);
}

// SetEncryption has no shortcut for a mode already in force: it goes on to write the file, and for
// a password it derives a new key first.
TEST_F(StoreProtection, ModeInForceIsWrittenAgain) {
  auto store = open();
  ASSERT_TRUE(store);
  // Plain, no file yet: the file is written.
  ASSERT_TRUE(store->SetEncryption("", "ignored"));
  EXPECT_FALSE(vault::Parse(readText(profilesPath())).isEnvelope);
  EXPECT_EQ(onDisk().groups, store->Groups());

  // The same password again: a new salt.
  ASSERT_TRUE(store->SetEncryption("password", kPassword));
  const vault::Envelope first = envelopeOnDisk(profilesPath());
  ASSERT_TRUE(store->SetEncryption("password", kPassword));
  const vault::Envelope second = envelopeOnDisk(profilesPath());
  EXPECT_NE(first.salt, second.salt);
  EXPECT_EQ(second.iterations, vault::kIterations);

  // A new password replaces the old one.
  ASSERT_TRUE(store->SetEncryption("password", "another secret"));
  auto old = vault::Decrypt(kPassword, envelopeOnDisk(profilesPath()));
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().is(vault::kErrWrongPassword));

  // Reopened, it is locked until the new password is given.
  const auto groups = store->Groups();
  // Gives up this reference before another store opens the same directory; the groups to compare
  // were fetched beforehand.
  store.reset();
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->Locked());
  ASSERT_TRUE(reopened->Unlock("another secret"));
  EXPECT_EQ(reopened->Groups(), groups);
}

TEST_F(StoreProtection, FailedWriteRestoresTheOldModeAndKey) {
  auto store = openWith(sample());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SetEncryption("password", kPassword));
  const std::string sealed = readText(profilesPath());
  const vault::Envelope before = envelopeOnDisk(profilesPath());

  // A folder in the way of the temporary file makes every write fail.
  const fs::path tmp = common::atomicTempPath(profilesPath());
  fs::create_directory(tmp);
  EXPECT_FALSE(store->SetEncryption("", ""));
  EXPECT_EQ(store->Encryption(), "password");
  // The mode is the same before and after, so a key that was not restored would show only in the
  // salt and decryption checks below.
  EXPECT_FALSE(store->SetEncryption("password", "another secret"));
  EXPECT_FALSE(store->SetEncryption("windows", ""));
  EXPECT_EQ(store->Encryption(), "password");
  EXPECT_EQ(readText(profilesPath()), sealed);

  // The following writes still seal under the old password and salt.
  fs::remove(tmp);
  ASSERT_TRUE(store->Flush());
  const vault::Envelope after = envelopeOnDisk(profilesPath());
  EXPECT_EQ(after.salt, before.salt);
  EXPECT_EQ(openedWith(after, kPassword).groups, store->Groups());

  // From plain, a failed change leaves the file plain.
  ASSERT_TRUE(store->SetEncryption("", ""));
  fs::create_directory(tmp);
  // The old key is empty here, so restoring means having no key again as well as the old mode.
  EXPECT_FALSE(store->SetEncryption("password", kPassword));
  EXPECT_EQ(store->Encryption(), "");
  fs::remove(tmp);
  ASSERT_TRUE(store->Flush());
  EXPECT_FALSE(vault::Parse(readText(profilesPath())).isEnvelope);
}

TEST_F(StoreProtection, WindowsModeOpensSilently) {
  corvane::testing::TempDir keys;
  auto userAccount = accountProtection(keys.path(), "user");
  // Both stores are given this object, so it is declared before them and outlives them.
  const platform::DataProtection& user = *userAccount;
  {
    // The inner scope releases the first store before the second one opens the same directory.
    auto opened = Store::Open(dir_.path(), user);
    ASSERT_TRUE(opened);
    ASSERT_TRUE((*opened)->AddGroup(group(0, "kept")).ok());
    // The password is read only in the "password" mode, so the text given here has no effect.
    ASSERT_TRUE((*opened)->SetEncryption("windows", "ignored"));
    EXPECT_EQ(envelopeOnDisk(profilesPath()).kdf, vault::kKdfWindows);
    EXPECT_EQ(readText(profilesPath()).find("kept"), std::string::npos);
  }
  auto reopened = Store::Open(dir_.path(), user);
  ASSERT_TRUE(reopened);
  auto store = *reopened;
  // No Unlock comes before this: opening with the same account's protection was enough.
  EXPECT_EQ(store->Encryption(), "windows");
  EXPECT_FALSE(store->Locked());
  ASSERT_EQ(store->Groups().size(), 1u);
  EXPECT_EQ(store->Groups()[0].name, "kept");

  ASSERT_TRUE(store->SetEncryption("", ""));
  EXPECT_EQ(onDisk().groups, store->Groups());
}

}  // namespace
}  // namespace corvane::store
