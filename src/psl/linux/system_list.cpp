// Linux: libpsl with the list the publicsuffix package installs.
#include <libpsl.h>

#include "psl/suffix_list.h"

namespace corvane::psl {

std::string registrableDomain(std::string_view host) {
  // Loaded once; libpsl's context is read-only after loading and may be
  // used from several threads.
  static const psl_ctx_t* const ctx = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  if (!ctx) return {};
  const std::string name(host);
  const char* found = psl_registrable_domain(ctx, name.c_str());
  return found ? std::string(found) : std::string();
}

}  // namespace corvane::psl
