/*
 * Checks the entry names of an update archive and unpacks the accepted ones below a folder. unzip
 * makes two passes: the first sends each name through packageName, looks for clashes, adds up the
 * declared sizes and collects entries; the second writes only what was collected. What can be
 * judged from names and declared sizes is thus settled before the first file is created. The
 * archive is held in memory, and libzip reads from that buffer until unzip returns.
 */
#include "selfupdate/package.h"

#include <zip.h>

#include <array>
#include <fstream>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "common/files.h"
#include "common/format.h"
#include "common/text.h"
#include "common/utf8.h"

namespace corvane::selfupdate {

namespace {

// Folders of the installation that an update never writes into: the
// user's data and the updater's own working folder.
constexpr std::array<std::string_view, 2> kKeptFolders = {"config", "update"};

// Characters Windows refuses in a file name (':' also names a drive or a
// stream), besides the control characters.
constexpr std::string_view kRefusedChars = "<>:\"|?*";

common::Error unsafe(std::string_view raw) { return common::errorf("unsafe path in update: %s", raw); }

// Compares only the part before the first dot, without its trailing blanks and in lower case: "Nul
// .tar.gz" is cut to "nul".
bool isDeviceName(std::string_view element) {
  // Windows reads "CON.txt" and "con " as the device too.
  std::string_view base = element.substr(0, element.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  const std::string lower = common::asciiLower(base);
  for (std::string_view d : {"con", "prn", "aux", "nul", "conin$", "conout$", "clock$"}) {
    if (lower == d) return true;
  }
  // At least four bytes, so "com" and "lpt" alone are ordinary names. A digit must be the whole
  // rest: "com10" leaves "10" and passes.
  if (lower.size() >= 4 && (lower.starts_with("com") || lower.starts_with("lpt"))) {
    const std::string_view n = std::string_view(lower).substr(3);
    // COM1..COM9, COM0, and the superscript digits Windows also takes.
    if (n.size() == 1 && n[0] >= '0' && n[0] <= '9') return true;
    if (n == "\xc2\xb9" || n == "\xc2\xb2" || n == "\xc2\xb3") return true;
  }
  return false;
}

bool safeElement(std::string_view e) {
  if (e.empty() || e == "." || e == "..") return false;
  if (e.back() == '.' || e.back() == ' ') return false;
  // As unsigned char the bytes of non-ASCII letters are 0x80 and up; as signed ones they would be
  // negative and count as control characters.
  for (unsigned char c : e) {
    if (c < 0x20 || c == 0x7f || kRefusedChars.find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return !isDeviceName(e);
}

// zip_discard closes without writing anything back, and it also frees the source the archive was
// opened from.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string zipError(zip_t* z) {
  const char* s = zip_strerror(z);
  return s ? s : "unknown error";
}

struct Entry {
  zip_uint64_t index;
  std::string name;
};

}  // namespace

common::Result<std::optional<std::string>> packageName(std::string_view raw) {
  // Backslashes separate folders on Windows: they count as "/" here, so
  // that "..\x" is seen for what it is.
  const std::string name = common::replaceAll(raw, "\\", "/");
  if (name.empty() || name.ends_with('/')) return std::nullopt;
  const std::vector<std::string> elements = common::split(name, "/");
  // The kept folders are looked for before the checks, so "config/a?b" is skipped and does not
  // make the package fail. Only the whole first element counts: "configs/x" is kept.
  for (std::string_view kept : kKeptFolders) {
    if (common::equalFoldAscii(elements.front(), kept)) return std::nullopt;
  }
  if (!common::validUtf8(name) || name.starts_with('/')) return common::fail(unsafe(raw));
  for (const std::string& e : elements) {
    if (!safeElement(e)) return common::fail(unsafe(raw));
  }
  return name;
}

common::Result<std::vector<std::string>> unzip(const std::filesystem::path& package, const std::filesystem::path& dest,
                                               const UnpackLimits& limits) {
  // Read whole: libzip then never sees a file name, whatever the system's
  // path encoding.
  auto bytes = common::readDataFile(package, static_cast<std::size_t>(limits.maxBytes));
  if (!bytes) return common::fail(bytes.error());
  zip_error_t err;
  zip_error_init(&err);
  // libzip neither copies nor frees the buffer here (the 0), so bytes has to outlive the archive.
  // It is declared before zip and therefore destroyed after it.
  zip_source_t* src = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &err);
  if (!src) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return common::fail("open " + common::pathToUtf8(package) + ": " + text);
  }
  ZipPtr zip(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!zip) {
    // The archive owns the source only once opening has succeeded; after a failure it is still
    // ours to free.
    zip_source_free(src);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return common::fail("open " + common::pathToUtf8(package) + ": " + text);
  }
  zip_error_fini(&err);

  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  std::vector<Entry> entries;
  std::set<std::string> files;    // lower-cased names of the files
  std::set<std::string> folders;  // lower-cased names of their folders
  std::string top;
  std::uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* rawName = zip_get_name(zip.get(), index, ZIP_FL_ENC_RAW);
    if (!rawName) return common::fail("read " + common::pathToUtf8(package) + ": " + zipError(zip.get()));
    const std::string_view raw(rawName);
    if (i == 0) {
      // Only the first entry can name a top folder. The slash stays in top, so "Corvane-1/" does
      // not match "Corvane-10/x".
      if (auto slash = raw.find('/'); slash != std::string_view::npos && raw.substr(0, slash).starts_with("Corvane")) {
        top = std::string(raw.substr(0, slash + 1));
      }
    }
    std::string_view name = raw;
    if (!top.empty() && name.starts_with(top)) name.remove_prefix(top.size());
    auto kept = packageName(name);
    if (!kept) return common::fail(unsafe(raw));
    if (!*kept) continue;

    // One file per name when letter case is ignored, and no file where
    // another entry needs a folder.
    const std::string lower = common::toLower(**kept);
    // files finds the same name again; folders finds a file named like a folder already in use,
    // "lib" after "lib/x.dll".
    if (files.contains(lower) || folders.contains(lower)) {
      return common::fail(common::errorf("duplicate entry in update: %s", raw));
    }
    // The reverse order, "lib" before "lib/x.dll", shows here. For "a/b/c" the folders "a" and
    // "a/b" are tested and noted.
    for (std::size_t slash = lower.find('/'); slash != std::string::npos; slash = lower.find('/', slash + 1)) {
      const std::string folder = lower.substr(0, slash);
      if (files.contains(folder)) return common::fail(common::errorf("duplicate entry in update: %s", raw));
      folders.insert(folder);
    }
    files.insert(lower);

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
      return common::fail("read " + common::pathToUtf8(package) + ": " + zipError(zip.get()));
    }
    declared += st.size;
    // The + 1 counts the entry at hand, so exactly maxEntries entries pass. Skipped entries do not
    // reach this line and count towards neither limit.
    if (entries.size() + 1 > limits.maxEntries || declared > limits.maxBytes) {
      return common::fail("the update is too large");
    }
    entries.push_back(Entry{index, std::move(**kept)});
  }
  bool hasProgram = false;
  for (const Entry& e : entries) hasProgram = hasProgram || e.name == kProgramName;
  if (!hasProgram) return common::fail("the update has no Corvane.exe");

  // Counted afresh from the bytes really read, since declared sizes are only what the archive says
  // of itself. A failure from here on can leave files in dest.
  std::uint64_t written = 0;
  std::vector<char> buf(64 * 1024);
  std::vector<std::string> names;
  for (const Entry& e : entries) {
    const std::filesystem::path target = dest / common::pathFromUtf8(e.name);
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return common::fail("mkdir " + common::pathToUtf8(target.parent_path()) + ": " + ec.message());
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(zip.get(), e.index, 0));
    if (!in) return common::fail("open " + e.name + " in the update: " + zipError(zip.get()));
    std::ofstream out(target, std::ios::binary | std::ios::trunc | std::ios::out);
    if (!out) return common::fail("open " + common::pathToUtf8(target) + ": cannot create the file");
    for (;;) {
      const zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
      if (n < 0) {
        const char* why = zip_file_strerror(in.get());
        return common::fail("read " + e.name + " in the update: " + (why ? why : "unknown error"));
      }
      if (n == 0) break;
      written += static_cast<std::uint64_t>(n);
      if (written > limits.maxBytes) return common::fail("the update is too large");
      out.write(buf.data(), static_cast<std::streamsize>(n));
      if (!out) return common::fail("write " + common::pathToUtf8(target) + ": the write failed");
    }
    // Closed by hand because the last buffered bytes are written here, and a failure in the
    // destructor would go unseen.
    out.close();
    if (!out) return common::fail("close " + common::pathToUtf8(target) + ": the write failed");
    names.push_back(e.name);
  }
  return names;
}

}  // namespace corvane::selfupdate
