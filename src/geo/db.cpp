/*
 * Looks up country codes in a MaxMind database through libmaxminddb. Open maps the file and hands
 * out a DB only when the type matches; Country then reads through the shared handle until Close or
 * the destructor releases it. A moved-from or closed DB answers with an empty string.
 */
#include "geo/db.h"

#include <maxminddb.h>

#include <cerrno>
#include <cstring>

#include "common/format.h"
#include "common/text.h"
#include "geo/places.h"

namespace corvane::geo {

struct DB::Impl {
  MMDB_s mmdb{};
  bool open = false;
  ~Impl() { close(); }
  void close() {
    // The flag makes a second close harmless, as when the destructor follows Close.
    if (open) MMDB_close(&mmdb);
    open = false;
  }
};

DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DB::DB(DB&&) noexcept = default;
DB& DB::operator=(DB&&) noexcept = default;
DB::~DB() = default;

common::Result<DB> DB::Open(const std::filesystem::path& path) {
  auto impl = std::make_unique<Impl>();
  const std::string name = path.string();
  const int status = MMDB_open(name.c_str(), MMDB_MODE_MMAP, &impl->mmdb);
  if (status != MMDB_SUCCESS) {
    std::string why = status == MMDB_IO_ERROR && errno != 0 ? std::strerror(errno) : MMDB_strerror(status);
    return common::fail("open " + name + ": " + why);
  }
  // Set only after success, so a failed open is not closed again.
  impl->open = true;
  const char* type = impl->mmdb.metadata.database_type;
  if (type == nullptr || std::strcmp(type, kDatabaseType) != 0) {
    // Copied first, because closing frees the metadata that type points into.
    const std::string found = type ? type : "";
    impl->close();
    return common::fail(common::sprintf("unexpected database type %q", found));
  }
  return DB(std::move(impl));
}

std::string DB::Country(const common::IpAddr& ip) const {
  if (!impl_ || !impl_->open || !ip.valid()) return {};
  // A mapped address is an IPv4 address: the database's IPv4 networks only
  // answer for its IPv4 form.
  const std::string text = ip.unmap().withoutZone().toString();
  int gaiError = 0, mmdbError = 0;
  MMDB_lookup_result_s res = MMDB_lookup_string(&impl_->mmdb, text.c_str(), &gaiError, &mmdbError);
  if (gaiError != 0 || mmdbError != MMDB_SUCCESS || !res.found_entry) return {};
  MMDB_entry_data_s data{};
  // An empty path selects the record itself, which is a plain string and not a map.
  const char* const root[] = {nullptr};
  if (MMDB_aget_value(&res.entry, &data, root) != MMDB_SUCCESS || !data.has_data) return {};
  if (data.type != MMDB_DATA_TYPE_UTF8_STRING) return {};
  // The string is not zero-terminated, so its length must come from data_size.
  return Code(std::string_view(data.utf8_string, data.data_size));
}

void DB::Close() {
  if (impl_) impl_->close();
}

}  // namespace corvane::geo
