// The registry stand-in: one JSON file per hive, every operation a
// whole read-modify-write under an exclusive file lock.
#include <optional>
#include <system_error>

#include "common/base64.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/file_lock.h"
#include "platform/registry.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using common::json;

// The texts Windows gives for the same failures.
common::Error notFound() {
  // One error for a missing hive file, key or value, so callers need to check a single code.
  return common::Error("The system cannot find the file specified", std::string(common::kNotExistCode));
}
common::Error accessDenied() { return common::Error("Access is denied", "win32:5"); }
// Also given when the stored data does not fit its type, such as a binary value that is not
// base64.
common::Error wrongType(std::string_view name) {
  return common::Error("registry value " + common::quote(name) + " has another type", std::string(kRegistryTypeCode));
}

std::string_view hiveName(Hive h) { return h == Hive::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE"; }

// "A\\\\B\\" -> "A\\B": empty parts dropped, as Windows reads them.
std::string cleanKeyPath(std::string_view path) {
  // For "A\\B\" the parts are "A", an empty one, "B" and an empty one, and only "A" and "B" are
  // kept. A path of backslashes alone gives "", the root.
  std::string out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('\\', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) {
      if (!out.empty()) out += '\\';
      out.append(path.substr(i, j - i));
    }
    i = j + 1;
  }
  return out;
}

// One hive file, opened for one operation: the lock is held while the
// object lives.
class HiveFile {
 public:
  static common::Result<HiveFile> open(const fs::path& folder, Hive hive, bool write) {
    HiveFile f;
    f.path_ = folder / (std::string(hiveName(hive)) + ".json");
    const fs::path lockPath = folder / (std::string(hiveName(hive)) + ".json.lock");
    // The lock file lies in the folder, so a write needs the folder before it can lock. A read
    // does not create it.
    if (write) {
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) return common::fail("registry: create " + common::pathToUtf8(folder) + ": " + ec.message());
    }
    // Taken before the hive is read and, in a write, kept until after save(). Otherwise two
    // writers could read the same state and the later save would drop the other's change.
    auto lock = FileLock::acquire(lockPath, write ? FileLock::Mode::Exclusive : FileLock::Mode::Shared, write);
    if (!lock) {
      // Reading a hive that was never written finds nothing.
      if (!write && lock.error().is(common::kNotExistCode)) {
        // No lock is held in this state; doc_ stays the empty object.
        f.missing_ = true;
        return f;
      }
      return common::fail(common::Error("registry: " + lock.error().message(), lock.error()));
    }
    f.lock_.emplace(std::move(*lock));
    auto text = common::readFile(f.path_);
    if (!text) {
      // A lock file without a hive file is normal, for example during the very first write. It
      // counts as an empty hive, not as missing.
      if (text.error().is(common::kNotExistCode)) {
        f.doc_ = json::object();
        return f;
      }
      return common::fail(common::Error("registry: " + text.error().message(), text.error()));
    }
    auto doc = common::parseJson(*text);
    // Stopping here keeps a later save() from replacing the unreadable file with a nearly empty
    // one.
    if (!doc || !doc->is_object()) {
      return common::fail("registry: " + common::pathToUtf8(f.path_) + " is damaged; it is left as it is");
    }
    f.doc_ = std::move(*doc);
    return f;
  }

  bool missing() const { return missing_; }
  json& doc() { return doc_; }

  // The stored name of the key (first match without regard to case), or
  // nullptr.
  json* findKey(std::string_view path) {
    for (auto& [k, v] : doc_.items()) {
      if (common::equalFold(k, path)) return &v;
    }
    return nullptr;
  }

  // True when the key or any key below it is stored; the root always is.
  bool keyExists(std::string_view path) {
    if (path.empty()) return true;
    for (auto& [k, v] : doc_.items()) {
      if (k.size() < path.size()) continue;
      // The character after the match must be a backslash: with "Software\X" stored, "software"
      // exists but "Soft" does not.
      if (common::equalFold(std::string_view(k).substr(0, path.size()), path) &&
          (k.size() == path.size() || k[path.size()] == '\\')) {
        return true;
      }
    }
    return false;
  }

  // Keys are stored flat under their full path, with no entries made for parents. A key already
  // there in another letter case keeps its spelling. The reference points into doc_ and must not
  // outlive this object.
  json& ensureKey(const std::string& path) {
    if (json* k = findKey(path)) return *k;
    return doc_[path] = json::object();
  }

  // Writes the whole document back, so it belongs only after open() with write set, while the
  // exclusive lock is held.
  common::Status save() {
    auto text = common::toJson(doc_, true);
    if (!text) return std::unexpected(text.error());
    if (auto s = common::writeFileAtomic(path_, *text, 0600); !s) {
      return common::fail(common::Error("registry: " + s.error().message(), s.error()));
    }
    return common::ok();
  }

 private:
  fs::path path_;
  // Empty only when missing_ is set.
  std::optional<FileLock> lock_;
  json doc_ = json::object();
  bool missing_ = false;
};

json* findValue(json& key, std::string_view name) {
  for (auto& [k, v] : key.items()) {
    if (common::equalFold(k, name)) return &v;
  }
  return nullptr;
}

// Holds no file and no lock, just where the key is and what access was asked for. Each call opens
// the hive anew, so it sees what other processes wrote in between, and two calls in a row are not
// one atomic step.
class JsonKey final : public RegistryKey {
 public:
  JsonKey(fs::path folder, Hive hive, std::string path, RegAccess access)
      : folder_(std::move(folder)), hive_(hive), path_(std::move(path)), access_(access) {}

  common::Result<std::string> GetString(std::string_view name) const override {
    auto v = read(name, "sz");
    if (!v) return std::unexpected(v.error());
    if (!v->is_string()) return common::fail(wrongType(name));
    return v->get<std::string>();
  }

  common::Result<std::uint32_t> GetDword(std::string_view name) const override {
    auto v = read(name, "dword");
    if (!v) return std::unexpected(v.error());
    // The file may hold any JSON number: 4294967296 is refused here instead of being cut to 0 by
    // the cast, and so is a negative number.
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > 0xffffffffu) return common::fail(wrongType(name));
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  }

  common::Result<std::string> GetBinary(std::string_view name) const override {
    auto v = read(name, "binary");
    if (!v) return std::unexpected(v.error());
    if (!v->is_string()) return common::fail(wrongType(name));
    auto bytes = common::base64::decode(v->get<std::string>());
    if (!bytes) return common::fail(wrongType(name));
    return *bytes;
  }

  common::Status SetString(std::string_view name, std::string_view value) override {
    return write(name, "sz", json(std::string(value)));
  }
  common::Status SetDword(std::string_view name, std::uint32_t value) override {
    return write(name, "dword", json(value));
  }
  common::Status SetBinary(std::string_view name, std::string_view value) override {
    // Base64 because a JSON string cannot carry arbitrary bytes.
    return write(name, "binary", json(common::base64::encode(value)));
  }

  common::Status DeleteValue(std::string_view name) override {
    // Checked before the hive is opened, so a refused call neither creates the folder nor waits
    // for the lock.
    if (access_ == RegAccess::Read) return common::fail(accessDenied());
    auto f = HiveFile::open(folder_, hive_, true);
    if (!f) return std::unexpected(f.error());
    json* key = f->findKey(path_);
    if (!key) return common::fail(notFound());
    for (auto it = key->begin(); it != key->end(); ++it) {
      if (common::equalFold(it.key(), name)) {
        key->erase(it);
        // Leaves the loop at once: the erased iterator must not be advanced.
        return f->save();
      }
    }
    return common::fail(notFound());
  }

 private:
  common::Result<json> read(std::string_view name, std::string_view type) const {
    if (access_ == RegAccess::Write) return common::fail(accessDenied());
    auto f = HiveFile::open(folder_, hive_, false);
    if (!f) return std::unexpected(f.error());
    if (f->missing()) return common::fail(notFound());
    json* key = f->findKey(path_);
    json* v = key ? findValue(*key, name) : nullptr;
    if (!v) return common::fail(notFound());
    // An entry that is not an object, or lacks one of the two fields, ends as a type error like a
    // real mismatch, not as a missing value.
    const json* t = v->is_object() ? common::findKey(*v, "type") : nullptr;
    const json* data = v->is_object() ? common::findKey(*v, "data") : nullptr;
    if (!t || !data || !t->is_string() || t->get<std::string>() != type) return common::fail(wrongType(name));
    // Returned as a copy, since the document goes away with f.
    return *data;
  }

  common::Status write(std::string_view name, std::string_view type, json data) {
    if (access_ == RegAccess::Read) return common::fail(accessDenied());
    auto f = HiveFile::open(folder_, hive_, true);
    if (!f) return std::unexpected(f.error());
    // The key may not be stored yet although it could be opened: with only "Software\X" in the
    // file, "Software" opens as its parent and gets an entry of its own at the first write.
    json& key = f->ensureKey(path_);
    json value = {{"type", std::string(type)}, {"data", std::move(data)}};
    // Overwriting replaces type and data together but keeps the name's stored spelling, so one
    // value never appears twice in different letter case.
    if (json* old = findValue(key, name)) {
      *old = std::move(value);
    } else {
      key[std::string(name)] = std::move(value);
    }
    return f->save();
  }

  fs::path folder_;
  Hive hive_;
  std::string path_;
  RegAccess access_;
};

}  // namespace

JsonFileRegistry::JsonFileRegistry(std::filesystem::path folder) : folder_(std::move(folder)) {}

common::Result<std::unique_ptr<RegistryKey>> JsonFileRegistry::OpenKey(Hive hive, std::string_view path,
                                                                       RegAccess access) {
  std::string clean = cleanKeyPath(path);
  auto f = HiveFile::open(folder_, hive, false);
  if (!f) return std::unexpected(f.error());
  // The root opens even when nothing was ever written; any other path needs a stored key at or
  // below it. The access is not tested here but in each call on the returned key.
  if ((f->missing() && !clean.empty()) || !f->keyExists(clean)) return common::fail(notFound());
  return std::make_unique<JsonKey>(folder_, hive, std::move(clean), access);
}

common::Result<std::unique_ptr<RegistryKey>> JsonFileRegistry::CreateKey(Hive hive, std::string_view path,
                                                                         RegAccess access) {
  std::string clean = cleanKeyPath(path);
  auto f = HiveFile::open(folder_, hive, true);
  if (!f) return std::unexpected(f.error());
  // An existing key, even one that exists only as a parent, leaves the file unwritten.
  if (!f->keyExists(clean)) {
    f->ensureKey(clean);
    if (auto s = f->save(); !s) return std::unexpected(s.error());
  }
  return std::make_unique<JsonKey>(folder_, hive, std::move(clean), access);
}

}  // namespace corvane::platform
