/*
 * Runs the store against real temporary folders: how it opens good, old, damaged and sealed files,
 * how its writes replace files, how ids are given out and what the getters hand out. A typical
 * test puts a document on disk as text, opens the folder, calls the store and then compares the
 * bytes on disk with memory. Since an open store holds its folder's lock, a test that opens the
 * same folder again must first let go of every pointer to the earlier store. Files are often
 * compared byte for byte, because opening must write nothing and a failed or locked write must
 * leave the old content.
 */
#include "store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>

#include "i18n/i18n.h"
#include "platform/dataprotect.h"
#include "store/document.h"
#include "store/store_testing.h"
#include "testing/temp_dir.h"
#include "testing/test_paths.h"
#include "testing/wine.h"
#include "vault/envelope.h"

namespace corvane::store {
namespace {

namespace fs = std::filesystem;
using namespace corvane::store::testing;

// The files of the folder besides the open store's lock file.
std::vector<std::string> folderEntries(const fs::path& dir) {
  // Directory iteration has no fixed order, so the names are sorted before callers compare them
  // with an exact list.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != kLockFile) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The file's permission bits; Windows files have none, so there every file
// reads as having the mode asked for.
int fileMode(const fs::path& p, int expected) {
#ifdef _WIN32
  return fs::exists(p) ? expected : -1;
#else
  // A missing file gives -1, which equals no mode, so a comparison with 0600 fails instead of
  // passing by accident. The mask drops the file type bits: 0100600 & 0777 is 0600.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
#endif
}

using StoreOpen = StoreTest;

TEST_F(StoreOpen, NewFolderGetsDefaultsAndNoFile) {
  // Neither "a" nor "config" exists yet, so Open has to create both levels.
  const fs::path dir = dir_.path() / "a" / "config";
  auto opened = Store::Open(dir);
  ASSERT_TRUE(opened) << opened.error().message();
  auto store = *opened;

  EXPECT_TRUE(fs::is_directory(dir));
  // Empty although the store is open, because folderEntries leaves out store.lock; neither data
  // file is created until something is saved.
  EXPECT_TRUE(folderEntries(dir).empty());
  EXPECT_EQ(store->Dir(), dir);

  const Settings s = store->Settings();
  EXPECT_EQ(s.themeScale, 2);
  EXPECT_EQ(s.routeView, "cards");
  // A fresh installation does not run the level migration.
  EXPECT_EQ(s.lightLevel, DefaultSettings().lightLevel);

  const auto groups = store->Groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].id, 1);
  EXPECT_EQ(groups[0].name, "默认分组");
  EXPECT_TRUE(groups[0].isDefault);
  EXPECT_EQ(store->CurrentGroupID(), 1);
  EXPECT_EQ(store->Encryption(), "");
  EXPECT_FALSE(store->Locked());
  EXPECT_TRUE(store->Profiles(0).empty());
}

TEST_F(StoreOpen, LegacyFilesAreBroughtUpToDateInMemoryOnly) {
  // The fixtures are copied into the temporary folder because the write at the end of the test
  // changes profiles.json.
  const fs::path fixtures = fs::path(corvane::testing::kTestdataDir) / "legacy";
  fs::copy_file(fixtures / "settings.json", settingsPath());
  fs::copy_file(fixtures / "profiles.json", profilesPath());
  const std::string settingsBefore = readText(settingsPath());
  const std::string profilesBefore = readText(profilesPath());

  auto store = open();
  ASSERT_TRUE(store);

  // No themeScale in the file: the levels are converted once.
  const Settings s = store->Settings();
  EXPECT_EQ(s.themeScale, 2);
  EXPECT_EQ(s.lightLevel, 72);
  EXPECT_EQ(s.darkLevel, 28);
  EXPECT_EQ(s.mixedPort, 7890);
  EXPECT_EQ(s.routeView, "cards");  // "apps" is the old name of the card view

  const auto groups = store->Groups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].usageAt, 1700000000);  // taken from updatedAt
  EXPECT_EQ(groups[0].sortBy, "");           // the server sort is gone
  EXPECT_EQ(groups[0].sortDir, "");
  ASSERT_TRUE(groups[0].clash);
  EXPECT_TRUE(groups[0].clash->subRemote);
  EXPECT_EQ(groups[1].sortBy, "name");
  EXPECT_EQ(groups[1].sortDir, "asc");
  EXPECT_EQ(store->CurrentGroupID(), 1);  // 42 names no group

  // Opening wrote nothing.
  EXPECT_EQ(readText(settingsPath()), settingsBefore);
  EXPECT_EQ(readText(profilesPath()), profilesBefore);

  // The counter (3) was behind the stored ids (up to 9): new ids go on from
  // the largest one.
  auto added = store->AddGroup(group(0, "new"));
  ASSERT_TRUE(added.ok()) << added.status.error().message();
  EXPECT_EQ(added.value.id, 10);

  // The next write carries the upgrades.
  const Data d = onDisk();
  // nextId is the last id given out, not the next free one: the new group got 10 and 10 is what is
  // stored.
  EXPECT_EQ(d.nextId, 10);
  EXPECT_EQ(d.groups[0].usageAt, 1700000000);
  EXPECT_EQ(d.groups[0].sortBy, "");
  EXPECT_EQ(d.currentGroupId, 1);
  // AddGroup writes the node file alone, so the upgraded settings are still only in memory and
  // settings.json keeps its old text.
  EXPECT_EQ(readText(settingsPath()), settingsBefore);
}

TEST_F(StoreOpen, CorruptSettingsFailOpenEvenWithAGoodNodeFile) {
  // The node file is valid, so a failure below can only come from the settings.
  Data d;
  d.groups.push_back(group(1, "g"));
  writeText(profilesPath(), documentText(d));
  const std::string profilesBefore = readText(profilesPath());

  // One case each for broken syntax, a wrong top-level type, text where a number belongs and a
  // fraction where a whole number belongs. None may fall back to the defaults, since the next save
  // would then overwrite the user's file.
  for (const char* bad : {"{", "[]", R"({"mixedPort": "x"})", R"({"mixedPort": 1.5})"}) {
    SCOPED_TRACE(bad);
    writeText(settingsPath(), bad);
    auto opened = Store::Open(dir_.path());
    EXPECT_FALSE(opened);
    EXPECT_EQ(readText(settingsPath()), bad);
    EXPECT_EQ(readText(profilesPath()), profilesBefore);
  }
}

TEST_F(StoreOpen, CorruptNodeFileFailsBeforeSettingsAreRead) {
  // settings.json cannot even be read (it is a folder): the error that
  // comes back is the node file's.
  fs::create_directory(settingsPath());
  // The last case is a file that exists but has no content: it counts as damaged, unlike a missing
  // file, which starts an empty store.
  for (const char* bad : {"{\"groups\": [", "[1, 2]", R"({"groups": [{"id": "one"}]})", ""}) {
    SCOPED_TRACE(bad);
    writeText(profilesPath(), bad);
    auto opened = Store::Open(dir_.path());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message().find("settings.json"), std::string::npos) << opened.error().message();
    EXPECT_EQ(readText(profilesPath()), bad);
  }
  // With the folder out of the way and a node file of "{}", the same directory opens. This shows
  // that every key of the document may be absent and that the failed attempts left no lock behind.
  fs::remove(settingsPath());
  writeText(profilesPath(), "{}");
  EXPECT_TRUE(Store::Open(dir_.path()));
}

TEST_F(StoreOpen, UnusableFolderOrUnreadableNodeFileFailsAndWritesNothing) {
  // The folder's path names a file.
  const fs::path file = dir_.path() / "not-a-folder";
  writeText(file, "kept");
  // The path itself is a file here, and in the next call a file stands where a parent folder would
  // be needed; neither may be replaced by a folder.
  EXPECT_FALSE(Store::Open(file));
  EXPECT_FALSE(Store::Open(file / "config"));
  EXPECT_EQ(readText(file), "kept");

  // A node file that cannot be read is an error, not a fresh installation
  // whose first write would replace it.
  fs::create_directory(profilesPath());
  auto opened = Store::Open(dir_.path());
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message().find(kProfilesFile), std::string::npos) << opened.error().message();
  EXPECT_TRUE(fs::is_directory(profilesPath()));
  EXPECT_TRUE(fs::is_empty(profilesPath()));
  EXPECT_FALSE(fs::exists(settingsPath()));
}

TEST_F(StoreOpen, NodeFileWithoutSettingsFileStartsFreshSettings) {
  Data d;
  d.nextId = 3;
  d.groups.push_back(group(3, "mine"));
  d.currentGroupId = 3;
  auto store = openWith(d);
  ASSERT_TRUE(store);
  // With no settings file the defaults apply as they are. A file that exists but lacks themeScale
  // is treated differently: its levels are converted, as the legacy test shows.
  EXPECT_EQ(store->Settings().themeScale, 2);
  EXPECT_EQ(store->Settings().routeView, "cards");
  // The whole list is equal to the one stored, so no default group was added beside the existing
  // group.
  EXPECT_EQ(store->Groups(), d.groups);
  EXPECT_EQ(store->CurrentGroupID(), 3);
  EXPECT_FALSE(fs::exists(settingsPath()));
}

TEST_F(StoreOpen, NodeFileThatClaimsToBeSealedButIsNoEnvelopeIsCorrupt) {
  const std::string corrupted = i18n::T("文件已损坏");
  // The flag alone makes the claim, whatever else is in the document. The last case has readable
  // groups and spells the key in capitals, yet it must not be taken for a plain document, or the
  // next write would replace the file.
  for (const char* text : {
           R"({"app": "Corvane", "encrypted": true, "kdf": "DPAPI", "data": ""})",
           R"({"encrypted": true, "kdf": "PBKDF2-HMAC-SHA256"})",
           R"({"encrypted": true, "kdf": "PBKDF2-HMAC-SHA256", "iterations": "many", "data": "AAAA"})",
           R"({"nextId": 4, "groups": [], "ENCRYPTED": true})",
       }) {
    SCOPED_TRACE(text);
    writeText(profilesPath(), text);
    auto opened = Store::Open(dir_.path());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), corrupted);
    EXPECT_EQ(readText(profilesPath()), text);
  }
}

// The counterpart of the test above: with the flag false the remaining envelope keys are ignored.
// The document then has no groups, so it gets the default one.
TEST_F(StoreOpen, EnvelopeShapeWithEncryptedFalseIsAPlainDocument) {
  writeText(profilesPath(), R"({"app": "Corvane", "encrypted": false, "kdf": "DPAPI", "data": "AAAA"})");
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Encryption(), "");
  ASSERT_EQ(store->Groups().size(), 1u);
  EXPECT_TRUE(store->Groups()[0].isDefault);
}

TEST_F(StoreOpen, WindowsSealedNodeFileOpensAndIsSealedAgain) {
  corvane::testing::TempDir keys;
  // Both protections are declared before the store because the store keeps a pointer to the one it
  // was given. Locals are destroyed in reverse order, so the store goes first, also when an ASSERT
  // leaves the test early.
  auto userAccount = accountProtection(keys.path(), "user");
  auto otherAccount = accountProtection(keys.path(), "other");
  const platform::DataProtection& user = *userAccount;
  const platform::DataProtection& other = *otherAccount;

  Data d;
  d.nextId = 2;
  d.groups.push_back(group(1, "g"));
  d.profiles.push_back(node(2, 1, "secret-node"));
  d.currentGroupId = 1;
  // Sealed through the vault directly, so that opening is tested on a file the store did not write
  // itself.
  auto sealed = vault::SealWindows(documentText(d), user);
  ASSERT_TRUE(sealed) << sealed.error().message();
  writeText(profilesPath(), *sealed);

  auto opened = Store::Open(dir_.path(), user);
  ASSERT_TRUE(opened) << opened.error().message();
  auto store = *opened;
  EXPECT_EQ(store->Encryption(), "windows");
  // Locked is about passwords only; a Windows-sealed file is opened during Open or fails there.
  EXPECT_FALSE(store->Locked());
  ASSERT_EQ(store->Profiles(1).size(), 1u);

  ASSERT_TRUE(store->Flush());
  const std::string written = readText(profilesPath());
  EXPECT_EQ(written.find("secret-node"), std::string::npos);
  auto parsed = vault::Parse(written);
  ASSERT_TRUE(parsed.isEnvelope);
  EXPECT_EQ(parsed.envelope.kdf, "DPAPI");
  auto plain = vault::OpenWindows(parsed.envelope, user);
  ASSERT_TRUE(plain);
  // The sealed content is the original document to the byte, so neither opening nor sealing again
  // changed anything in it.
  EXPECT_EQ(*plain, documentText(d));

  // Another account cannot open it, and the file stays as it was.
  store.reset();
  *opened = nullptr;
  // Both shared pointers, store and the one inside opened, had to be released first. Otherwise the
  // folder lock would refuse this call and the test would never reach the decryption error it
  // looks for.
  auto foreign = Store::Open(dir_.path(), other);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().message().find(i18n::T("无法解密：")), std::string::npos);
  EXPECT_EQ(readText(profilesPath()), written);
}

TEST_F(StoreOpen, PasswordSealedStoreIsLockedAndItsWritesChangeNoByte) {
  Data d;
  d.nextId = 5;
  d.groups.push_back(group(5, "hidden"));
  const std::string salt = "0123456789abcdef";
  // The same salt and iteration count go into the key and into the PasswordKey that seals, because
  // the envelope must carry the values the key was derived with for Unlock to derive it again.
  auto key = vault::Key("secret password", salt, 1000);
  ASSERT_TRUE(key);
  auto sealed = vault::PasswordKey{*key, salt, 1000}.Seal(documentText(d));
  ASSERT_TRUE(sealed);
  writeText(profilesPath(), *sealed);

  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Locked());
  EXPECT_EQ(store->Encryption(), "password");
  // The empty document with its default group stands in until Unlock.
  const auto groups = store->Groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_TRUE(groups[0].isDefault);
  // Group 5 exists only inside the sealed document, so it cannot be found before Unlock.
  EXPECT_FALSE(store->Group(5));

  auto g = store->AddGroup(group(0, "while locked"));
  EXPECT_TRUE(g.ok());
  EXPECT_TRUE(store->AddProfiles(g.value.id, {node(0, 0, "n")}).ok());
  EXPECT_TRUE(store->SortGroup(g.value.id, "name", "asc"));
  EXPECT_TRUE(store->DeleteGroup(groups[0].id));
  EXPECT_TRUE(store->Flush());
  EXPECT_EQ(readText(profilesPath()), *sealed);
  // The exact list also shows that no temporary file was started and that settings.json does not
  // exist yet.
  EXPECT_EQ(folderEntries(dir_.path()), std::vector<std::string>{"profiles.json"});

  // The settings stay fully usable.
  Settings s = store->Settings();
  s.mixedPort = 7777;
  EXPECT_TRUE(store->SaveSettings(s));
  EXPECT_EQ(store->Settings().mixedPort, 7777);
  EXPECT_TRUE(fs::exists(settingsPath()));
  EXPECT_EQ(readText(profilesPath()), *sealed);
}

using StoreFiles = StoreTest;

TEST_F(StoreFiles, FailedNodeFileWriteKeepsTheOldFileAndTheNextWriteCarriesAll) {
  auto store = open();
  ASSERT_TRUE(store);
  // Opening writes nothing, so this first Flush creates the old file that the failed write must
  // leave intact.
  ASSERT_TRUE(store->Flush());
  const std::string before = readText(profilesPath());

  // A folder in the way of the temporary file makes the write fail (tests
  // run as root, so permissions would not).
  const fs::path tmp = common::atomicTempPath(profilesPath());
  fs::create_directory(tmp);
  auto added = store->AddGroup(group(0, "kept in memory"));
  EXPECT_FALSE(added.ok());
  EXPECT_EQ(added.value.name, "kept in memory");
  EXPECT_NE(added.value.id, 0);
  EXPECT_EQ(readText(profilesPath()), before);
  EXPECT_TRUE(store->Group(added.value.id));
  // The obstacle is still there, so Flush fails too. The change is not lost, as memory is never
  // rolled back after a failed write of this kind.
  EXPECT_FALSE(store->Flush());
  EXPECT_EQ(readText(profilesPath()), before);

  fs::remove(tmp);
  ASSERT_TRUE(store->Flush());
  const Data d = onDisk();
  ASSERT_EQ(d.groups.size(), 1u);  // the empty default group made way
  EXPECT_EQ(d.groups[0].name, "kept in memory");
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(StoreFiles, FailedSettingsWriteStillReplacesTheSettingsInMemory) {
  auto store = open();
  ASSERT_TRUE(store);
  Settings s = store->Settings();
  s.mixedPort = 1234;
  ASSERT_TRUE(store->SaveSettings(s));
  const std::string before = readText(settingsPath());

  const fs::path tmp = common::atomicTempPath(settingsPath());
  fs::create_directory(tmp);
  s.mixedPort = 4321;
  EXPECT_FALSE(store->SaveSettings(s));
  EXPECT_EQ(store->Settings().mixedPort, 4321);
  EXPECT_EQ(readText(settingsPath()), before);

  fs::remove(tmp);
  // A third value, different from 1234 and 4321, so what the reopened store reads can only come
  // from this last write.
  s.mixedPort = 5555;
  ASSERT_TRUE(store->SaveSettings(s));
  store.reset();
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->Settings().mixedPort, 5555);
}

TEST_F(StoreFiles, LeftOverTemporaryFileIsReplacedNotFollowed) {
  CORVANE_SKIP_UNDER_WINE("Wine cannot create symbolic links");
  auto store = open();
  ASSERT_TRUE(store);
  const fs::path tmp = common::atomicTempPath(profilesPath());
  writeText(tmp, "left over by a crash, longer than the new content would be................");
  // The left-over file gets mode 0644. The result must be 0600, which shows that the file is made
  // anew and does not inherit the old one's mode.
  fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(store->Flush());
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(fileMode(profilesPath(), 0600), 0600);
  EXPECT_EQ(onDisk().groups.size(), 1u);

  // A link left in the temporary file's place is removed, never written
  // through.
  const fs::path victim = dir_.path() / "victim.txt";
  writeText(victim, "untouched");
  fs::create_symlink(victim, tmp);
  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(readText(victim), "untouched");
  EXPECT_FALSE(fs::is_symlink(tmp));
  EXPECT_EQ(fileMode(profilesPath(), 0600), 0600);
}

TEST_F(StoreFiles, OpeningRemovesTemporariesThatCrashedWritersLeft) {
  for (const char* name : {"profiles.json.tmp", "profiles.json.tmp.4242-4243", "settings.json.tmp.7-7"}) {
    writeText(dir_.path() / name, "half written");
  }
  writeText(dir_.path() / "notes.tmp.1", "not the store's");
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<std::string> names;
  // Iterates directly instead of calling folderEntries, so that the lock file is part of the exact
  // list.
  for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // Temporaries are recognised by a data file's name followed by ".tmp", with or without a suffix.
  // A file that merely contains ".tmp" must survive.
  EXPECT_EQ(names, (std::vector<std::string>{"notes.tmp.1", kLockFile}));
}

TEST_F(StoreFiles, SpecialAndOversizedFilesAreRefusedAtOnce) {
  struct Case {
    const char* what;
    const char* file;
    // Returns nothing because the fatal ASSERT macros need a void function. Such a failure leaves
    // only the lambda, not the test, so the checks in the loop still run.
    std::function<void(const fs::path&)> make;
    const char* code;
  };
  // The file's type must be checked before its content is read: opening a fifo for reading can
  // wait forever for a writer, and /dev/zero never ends.
  const Case cases[] = {
#ifndef _WIN32  // POSIX special files
      {"fifo", kProfilesFile, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       common::kNotRegularCode},
      {"fifo", kSettingsFile, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       common::kNotRegularCode},
      {"link to /dev/zero", kProfilesFile, [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       common::kNotRegularCode},
      {"link to /dev/zero", kSettingsFile, [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       common::kNotRegularCode},
#endif
      {"folder", kProfilesFile, [](const fs::path& p) { fs::create_directory(p); }, common::kNotRegularCode},
      // Sparse: no disk space is used.
      {"oversized", kProfilesFile,
       [](const fs::path& p) {
         writeText(p, "{}");
         // One byte over the limit: 256 << 20 is 268435456, so the file has 268435457 bytes.
         fs::resize_file(p, kMaxDataFile + 1);
       },
       common::kTooLargeCode},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that a lock or file left by one cannot affect the next.
    corvane::testing::TempDir dir;
    const fs::path p = dir.path() / c.file;
    c.make(p);
    auto opened = Store::Open(dir.path());
    ASSERT_FALSE(opened) << c.what << " " << c.file;
    EXPECT_TRUE(opened.error().is(c.code)) << c.what << " " << c.file << ": " << opened.error().message();
    EXPECT_NE(opened.error().message().find(c.file), std::string::npos) << opened.error().message();
    // Nothing was written, and the failed opening left the folder unlocked.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    // The two entries are the refused file and store.lock, which stays in the folder after its
    // lock is released.
    EXPECT_EQ(entries, 2u) << c.what << " " << c.file;
    fs::remove(p);
    // Once the bad file is gone, the folder opens as a fresh one. If the failed Open had kept the
    // lock, this call would fail.
    EXPECT_TRUE(Store::Open(dir.path())) << c.what << " " << c.file;
  }
}

TEST_F(StoreFiles, ADanglingLinkIsAnErrorNotAFreshStore) {
  CORVANE_SKIP_UNDER_WINE("Wine cannot create symbolic links");
  const fs::path missing = dir_.path() / "elsewhere" / "profiles.json";
  fs::create_symlink(missing, profilesPath());
  auto opened = Store::Open(dir_.path());
  ASSERT_FALSE(opened);
  // A missing node file means an empty store, so a broken link must not be reported the same way:
  // its data may just be out of reach for now, and starting empty would put new content in its
  // place.
  EXPECT_FALSE(opened.error().is(common::kNotExistCode));
  EXPECT_NE(opened.error().message().find(common::pathToUtf8(profilesPath())), std::string::npos)
      << opened.error().message();
  EXPECT_TRUE(fs::is_symlink(profilesPath()));
  EXPECT_FALSE(fs::exists(missing));

  // The same for the settings.
  fs::remove(profilesPath());
  fs::create_symlink(dir_.path() / "gone.json", settingsPath());
  EXPECT_FALSE(Store::Open(dir_.path()));
  EXPECT_TRUE(fs::is_symlink(settingsPath()));
}

TEST_F(StoreFiles, WritesThroughALinkReplaceItsTargetInItsOwnFolder) {
  CORVANE_SKIP_UNDER_WINE("Wine cannot create symbolic links");
  corvane::testing::TempDir other;
  // The targets have other names and lie in another folder, so a write that replaced the link
  // itself, or put its temporary file beside the link, would show.
  const fs::path real = other.path() / "real-profiles.json";
  const fs::path realSettings = other.path() / "real-settings.json";
  Data d;
  d.nextId = 1;
  d.groups.push_back(group(1, "linked"));
  d.currentGroupId = 1;
  writeText(real, documentText(d));
  writeText(realSettings, R"({"mixedPort": 3456})");
  fs::create_symlink(real, profilesPath());
  // A relative link is followed from its own folder.
  fs::create_symlink(fs::relative(realSettings, dir_.path()), settingsPath());

  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Groups()[0].name, "linked");
  EXPECT_EQ(store->Settings().mixedPort, 3456);
  ASSERT_TRUE(store->AddGroup(group(0, "added")).ok());
  Settings s = store->Settings();
  s.mixedPort = 6543;
  ASSERT_TRUE(store->SaveSettings(s));

  // The links stay, their targets carry the changes, and no temporary file
  // is left in either folder.
  EXPECT_TRUE(fs::is_symlink(profilesPath()));
  // Renaming a new file onto the link's path would turn the link into a plain file, so the path
  // has to be resolved to its target before writing.
  EXPECT_TRUE(fs::is_symlink(settingsPath()));
  EXPECT_NE(readText(real).find("\"added\""), std::string::npos);
  EXPECT_NE(readText(realSettings).find("6543"), std::string::npos);
  EXPECT_EQ(fileMode(real, 0600), 0600);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(other.path())) ++entries;
  // Just the two targets: the temporary files of both writes are gone from this folder too.
  EXPECT_EQ(entries, 2u);
  store.reset();
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->Groups().size(), 2u);
  EXPECT_EQ(reopened->Settings().mixedPort, 6543);
}

TEST_F(StoreFiles, SettingsAreNormalisedOnSaveAndReadBack) {
  auto store = open();
  ASSERT_TRUE(store);
  Settings s = store->Settings();
  // Values that normalising has to replace: port 0 becomes 2030 and the mode "Rule" becomes
  // "global".
  s.mixedPort = 0;
  s.routeMode = "Rule";
  s.themeScale = 2;
  ASSERT_TRUE(store->SaveSettings(s));
  EXPECT_EQ(store->Settings().mixedPort, 2030);
  EXPECT_EQ(store->Settings().routeMode, "global");

  const std::string text = readText(settingsPath());
  // rfind with start position 0 can match only at the beginning, so this checks the prefix:
  // two-space indentation with "theme" as the first key.
  EXPECT_EQ(text.rfind("{\n  \"theme\": ", 0), 0u) << text.substr(0, 40);
  // The settings file is readable by others, whereas the node file gets 0600.
  EXPECT_EQ(fileMode(settingsPath(), 0644), 0644);
  const Settings saved = store->Settings();
  store.reset();
  auto reopened = open();
  ASSERT_TRUE(reopened);
  // The record was already normalised when saved, so reading it back must change nothing more.
  EXPECT_EQ(reopened->Settings(), saved);
  // Saving settings must not create a node file.
  EXPECT_FALSE(fs::exists(profilesPath()));
}

TEST_F(StoreFiles, NodeFileIsIndentedAndHasNoInfoKey) {
  Data d;
  d.nextId = 3;
  d.groups.push_back(group(1, "g"));
  // The name makes this node an information entry when it is handed out, which gives the writer a
  // chance to leak the mark into the file.
  d.profiles.push_back(node(2, 1, "剩余流量：10 GB"));
  d.profiles.push_back(chain(3, 1, "官网", {2}));
  d.currentGroupId = 1;
  auto store = openWith(d);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Flush());
  const std::string text = readText(profilesPath());
  EXPECT_EQ(text, documentText(d));
  EXPECT_EQ(text.find("\"info\""), std::string::npos);
  EXPECT_EQ(fileMode(profilesPath(), 0600), 0600);
}

// A node file larger than the pieces it is written in comes out the same as
// the document written whole, and reads back as what was stored.
TEST_F(StoreFiles, LargeNodeFileIsTheDocumentWrittenWhole) {
  Data d;
  d.groups.push_back(group(1, "g"));
  d.currentGroupId = 1;
  // Ids 2 to 2999 give 2998 nodes, and 2999 is then stored as the last id given out.
  for (std::int64_t id = 2; id < 3000; ++id) {
    Profile p = node(id, 1, "节点 " + std::to_string(id));
    // The outbound combines nested objects, an array, an empty object, a whole number held as a
    // double and the characters &, < and >, so that differences in layout, number format or
    // escaping between the two ways of writing would show.
    p.outbound =
        outboundOf({{"type", "vless"},
                    {"server", "s" + std::to_string(id) + ".example"},
                    {"server_port", 443.0},
                    {"tls", {{"enabled", true}, {"alpn", {"h2", "http/1.1"}}, {"utls", common::json::object()}}},
                    {"path", "/ray?ed=2048&x=<y>"}});
    // Multiples of 7 get -1, a failed test, and the others 80: node 7 has -1, node 8 has 80.
    p.latency = id % 7 ? 80 : -1;
    d.profiles.push_back(std::move(p));
  }
  d.nextId = 2999;
  auto store = openWith(d);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Flush());
  const std::string text = readText(profilesPath());
  // Guards the test's own premise: with fewer or smaller nodes the file might fit in one piece and
  // the comparison would prove little.
  EXPECT_GT(text.size(), std::size_t{1} << 20);
  EXPECT_EQ(text, documentText(d));
  EXPECT_EQ(onDisk(), d);
}

using StoreIds = StoreTest;

TEST_F(StoreIds, UsedUpCounterRefusesNewIdsAndChangesNothing) {
  constexpr std::int64_t kMax = kMaxID;
  Data d;
  // nextId is the last id given out, so exactly one id, kMax, is left.
  d.nextId = kMax - 1;
  d.groups.push_back(group(1, "g"));
  d.currentGroupId = 1;
  auto store = openWith(d);
  ASSERT_TRUE(store);
  const std::string before = readText(profilesPath());

  // Two ids are wanted, one is left.
  auto two = store->AddProfiles(1, {node(0, 0, "a"), node(0, 0, "b")});
  EXPECT_FALSE(two.ok());
  EXPECT_EQ(two.status.error().message(), i18n::T("编号已用尽"));
  // The list is refused as a whole; adding the first node and failing on the second would leave a
  // half-done change.
  EXPECT_TRUE(store->Profiles(1).empty());
  EXPECT_EQ(readText(profilesPath()), before);

  // The refused call used up no id, so kMax is still there for this group.
  auto last = store->AddGroup(group(0, "last"));
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last.value.id, kMax);

  EXPECT_FALSE(store->AddGroup(group(0, "one too many")).ok());
  EXPECT_FALSE(store->SaveProfile(node(0, 1, "x")).ok());
  // The node matches nothing in the empty group and so would need a new id. The refresh must fail
  // before it touches the group.
  EXPECT_FALSE(store->ReplaceGroupProfiles(1, {node(0, 0, "x")}, true));
  EXPECT_EQ(store->Groups().size(), 2u);
  EXPECT_TRUE(store->Profiles(0).empty());
  // Deleting the last group would need an id for the default group.
  EXPECT_TRUE(store->DeleteGroup(1));
  // Group kMax is now the last one, and its replacement cannot get an id. The delete fails and the
  // group stays, so the store is never without a group.
  EXPECT_FALSE(store->DeleteGroup(kMax));
  EXPECT_EQ(store->Groups().size(), 1u);
}

TEST_F(StoreIds, NegativeCounterCountsOnFromTheLargestId) {
  Data d;
  d.nextId = -7;
  d.groups.push_back(group(4, "g"));
  auto store = openWith(d);
  ASSERT_TRUE(store);
  // The larger of the counter and the stored ids counts: of -7 and 4 that is 4, so the next id is
  // 5.
  EXPECT_EQ(store->AddGroup(group(0, "next")).value.id, 5);
}

using StoreHandOut = StoreTest;

TEST_F(StoreHandOut, CopiesShareTheOutboundAndMarkInformationEntries) {
  Data d;
  d.nextId = 4;
  d.groups.push_back(group(1, "g"));
  d.profiles.push_back(node(2, 1, "HK 01"));
  d.profiles.push_back(node(3, 1, "剩余流量：10 GB"));
  d.profiles.push_back(chain(4, 1, "官网", {2}));
  auto store = openWith(d);
  ASSERT_TRUE(store);

  // The document has one group, so asking for group 1 and asking for all nodes with 0 must give
  // the same three nodes.
  auto first = store->Profiles(1);
  auto second = store->Profiles(0);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 3u);
  // Compares addresses, not content: equal text at different addresses would mean that a listing
  // copied the outbound.
  EXPECT_EQ(first[0].outbound.text().data(), second[0].outbound.text().data());
  EXPECT_EQ(store->Profile(2)->outbound.text().data(), first[0].outbound.text().data());
  EXPECT_FALSE(first[0].info);
  EXPECT_TRUE(first[1].info);
  EXPECT_FALSE(first[2].info);  // a chain is never an information entry
  EXPECT_TRUE(store->ProfilesByIDs({3})[0].info);

  // A changed copy does not reach the store.
  first[0].name = "changed";
  EXPECT_EQ(store->Profile(2)->name, "HK 01");

  // A node handed in with info set is stored without it.
  Profile withInfo = *store->Profile(3);
  ASSERT_TRUE(withInfo.info);
  // The id is 3, not 0, so the node is replaced in place. The value returned is the record as
  // stored, without the mark; the getter below works it out again from the node.
  auto saved = store->SaveProfile(withInfo);
  ASSERT_TRUE(saved.ok());
  EXPECT_FALSE(saved.value.info);
  EXPECT_TRUE(store->Profile(3)->info);
}

}  // namespace
}  // namespace corvane::store
