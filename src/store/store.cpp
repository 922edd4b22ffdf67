// Opening the store, its two files, the settings and the node file's
// encoding.
#include "store/store.h"

#include <system_error>

#include "common/files.h"
#include "common/format.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "i18n/i18n.h"
#include "platform/memory.h"
#include "store/document.h"

namespace corvane::store {

using common::toJsonText;

namespace {

using common::Status;

// The node file holds node credentials: only the user may read it.
constexpr int kProfilesMode = 0600;
constexpr int kSettingsMode = 0644;
// The size of the pieces a plain node file is written in.
constexpr std::size_t kWriteChunk = std::size_t{1} << 18;

common::Error corrupted() { return common::Error(i18n::T("文件已损坏")); }

// Whether a parsed document says of itself that it is sealed.
bool claimsSealed(const common::json& doc) {
  const common::json* v = common::findKey(doc, "encrypted");
  return v && v->is_boolean() && v->get<bool>();
}

[[nodiscard]] Status createFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return common::fail("mkdir " + common::pathToUtf8(dir) + ": " + ec.message());
  // An existing file of that name is no folder to open.
  if (!std::filesystem::is_directory(dir, ec)) {
    return common::fail("mkdir " + common::pathToUtf8(dir) + ": " +
                        std::make_error_code(std::errc::not_a_directory).message());
  }
  return common::ok();
}

// Takes the folder's lock; held elsewhere it is an error that names the
// folder.
[[nodiscard]] common::Result<common::FolderLock> lockDir(const std::filesystem::path& dir) {
  auto lock = common::lockFolder(dir, kLockFile);
  if (!lock && lock.error().is(common::kLockedCode)) {
    return common::fail(
        common::Error(common::sprintf(i18n::T("数据文件夹 %s 已被另一个程序打开"), common::pathToUtf8(dir)),
                      lock.error(), common::kLockedCode));
  }
  return lock;
}

// Temporary files of writes that a crash cut short. Their names are unique
// to each writer, so they are not reused; with the folder locked no other
// writer can be busy with one.
void removeLeftOverTemporaries(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = common::pathToUtf8(it->path().filename());
    for (const char* file : {kProfilesFile, kSettingsFile}) {
      // "<file>.tmp" is the shared name that earlier versions used.
      const std::string tmp = std::string(file) + ".tmp";
      if (name == tmp || name.starts_with(tmp + ".")) {
        // Best effort: a left-over that cannot go costs only its space.
        (void)std::filesystem::remove(it->path(), ec);
        ec.clear();
      }
    }
  }
}

// A JSON error of a stored file names the file ("json: ..." texts alone do
// not); the texts the user sees for a damaged or sealed file stay as they are.
[[nodiscard]] common::Error inFile(const std::filesystem::path& p, common::Error e) {
  if (!e.message().starts_with("json: ")) return e;
  std::string message = common::pathToUtf8(p) + ": " + e.message();
  return common::Error(std::move(message), std::move(e));
}

}  // namespace

Status decodeData(std::string_view bytes, Data& out) {
  // The node list becomes records entry by entry as the text is parsed: the
  // tree of a whole large file would take several times the records' memory.
  DataReader reader;
  auto doc = common::parseJson(bytes, reader);
  if (!doc) return std::unexpected(doc.error());
  // A sealed file that failed the envelope check would otherwise read as an
  // empty plain document, which the next write would put in its place.
  if (claimsSealed(*doc)) return common::fail(corrupted());
  try {
    // The parsed tree is not needed afterwards: its values move into the
    // records.
    return reader.finish(std::move(*doc), out);
  } catch (const std::exception& e) {
    return common::fail(std::string("json: ") + e.what());
  }
}

Store::Store(std::filesystem::path dir, common::FolderLock lock, const platform::DataProtection& protection)
    : dir_(std::move(dir)), folderLock_(std::move(lock)), protection_(&protection) {}

common::Result<std::shared_ptr<Store>> Store::Open(const std::filesystem::path& dir,
                                                   const platform::DataProtection& protection) {
  if (auto st = createFolder(dir); !st) return std::unexpected(st.error());
  auto lock = lockDir(dir);
  if (!lock) return std::unexpected(lock.error());
  removeLeftOverTemporaries(dir);
  std::shared_ptr<Store> store(new Store(dir, std::move(*lock), protection));
  {
    auto s = store->state_.write();
    s->settings = DefaultSettings();
    if (auto st = store->loadProfiles(*s); !st) return std::unexpected(st.error());
    if (auto st = store->loadSettings(*s); !st) return std::unexpected(st.error());
    s->settings.fillDefaults();
    if (auto st = ensureGroupLocked(s->data); !st) return std::unexpected(st.error());
    fixCurrentGroupLocked(s->data);
    // Records written by older versions, brought up to date in memory; they
    // reach the file with the next node-file write.
    for (auto& g : s->data.groups) {
      if (g.usage && g.usageAt == 0) g.usageAt = g.updatedAt;
      if (g.sortBy == "server") {
        g.sortBy.clear();
        g.sortDir.clear();
      }
      if (g.clash && g.clash->subDns && !g.clash->subRemote && g.dns && !g.dns->remote.empty()) {
        g.clash->subRemote = true;
      }
    }
  }
  // The parsed node file is gone; its memory need not stay resident.
  platform::ReleaseFreeMemory();
  return store;
}

Status Store::loadProfiles(State& s) const {
  auto bytes = common::readDataFile(profilesPath(), kMaxDataFile);
  if (!bytes) {
    // A fresh installation: the empty document, plain.
    if (bytes.error().is(common::kNotExistCode)) return common::ok();
    return std::unexpected(bytes.error());
  }
  vault::Parsed parsed = vault::Parse(*bytes);
  if (!parsed.isEnvelope) {
    if (parsed.envelope.encrypted) return common::fail(corrupted());
    if (auto st = decodeData(*bytes, s.data); !st) return common::fail(inFile(profilesPath(), std::move(st.error())));
  } else if (parsed.envelope.kdf == vault::kKdfWindows) {
    auto plain = vault::OpenWindows(parsed.envelope, *protection_);
    if (!plain) return std::unexpected(plain.error());
    s.encryption = kEncryptionWindows;
    if (auto st = decodeData(*plain, s.data); !st) return common::fail(inFile(profilesPath(), std::move(st.error())));
  } else {
    // Opened later by Unlock with the password; until then the document
    // stays empty and is never written.
    s.encryption = kEncryptionPassword;
    s.locked = true;
    s.sealed = std::move(parsed.envelope);
    return common::ok();
  }
  raiseNextID(s.data);
  return common::ok();
}

Status Store::loadSettings(State& s) const {
  // Files written before the level scale existed lack themeScale and must
  // migrate; a fresh installation starts on the current scale.
  s.settings.themeScale = 0;
  auto text = common::readDataFile(settingsPath(), kMaxDataFile);
  if (!text) {
    if (!text.error().is(common::kNotExistCode)) return std::unexpected(text.error());
    s.settings.themeScale = kThemeScale;
    s.settings.routeView = "cards";
    return common::ok();
  }
  auto doc = common::parseJson(*text);
  if (!doc) return common::fail(inFile(settingsPath(), std::move(doc.error())));
  try {
    if (auto st = readValue(*doc, s.settings); !st) return common::fail(inFile(settingsPath(), std::move(st.error())));
    return common::ok();
  } catch (const std::exception& e) {
    return common::fail(inFile(settingsPath(), common::Error(std::string("json: ") + e.what())));
  }
}

store::Settings Store::Settings() const { return state_.read()->settings; }

Status Store::SaveSettings(store::Settings settings) {
  settings.fillDefaults();
  auto text = toJsonText(settings, /*indent=*/true);
  auto s = state_.write();
  s->settings = std::move(settings);
  if (!text) return std::unexpected(text.error());
  return common::writeFileAtomic(settingsPath(), *text, kSettingsMode);
}

Status Store::Flush() {
  auto s = state_.write();
  return saveDataLocked(*s);
}

std::string Store::Encryption() const { return state_.read()->encryption; }

bool Store::Locked() const { return state_.read()->locked; }

common::Result<std::string> Store::encodeDataLocked(const State& s) const {
  auto text = toJsonText(s.data, /*indent=*/true);
  if (!text) return text;
  if (s.encryption == kEncryptionWindows) return vault::SealWindows(*text, *protection_);
  if (s.encryption == kEncryptionPassword) {
    if (!s.key) return common::fail(i18n::T("配置已锁定"));
    return s.key->Seal(*text);
  }
  return text;
}

Status Store::saveDataLocked(const State& s) const {
  if (s.locked) return common::ok();
  Status written;
  if (s.encryption == kEncryptionNone) {
    // Plain: written in pieces as the text is made, never whole in memory.
    written = common::writeFileAtomicStreamed(
        profilesPath(),
        [&](const common::FileSink& sink) -> Status {
          common::JsonWriter w(/*indent=*/true);
          writeData(w, s.data, [&] {
            if (w.buffered() >= kWriteChunk) w.flushTo(sink);
          });
          auto rest = std::move(w).result();
          if (!rest) return std::unexpected(rest.error());
          return sink(*rest);
        },
        kProfilesMode);
  } else {
    auto bytes = encodeDataLocked(s);
    if (!bytes) return std::unexpected(bytes.error());
    written = common::writeFileAtomic(profilesPath(), *bytes, kProfilesMode);
  }
  // The written text (as large as the file) is freed by now.
  platform::ReleaseFreeMemory();
  return written;
}

store::Profile Store::handOut(const store::Profile& p) {
  store::Profile out = p;
  out.info = IsInfo(p);
  return out;
}

}  // namespace corvane::store
