// Windows: the public-suffix list carried in the program (the same file
// the Linux build reads through libpsl), read by SuffixList.
#include "psl/suffix_list.h"

namespace corvane::psl {

std::string_view embeddedSuffixList();

std::string registrableDomain(std::string_view host) {
  static const SuffixList list = SuffixList::parse(embeddedSuffixList());
  return list.registrableDomain(host);
}

}  // namespace corvane::psl
