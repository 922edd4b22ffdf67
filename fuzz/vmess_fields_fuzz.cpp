// libFuzzer harness for the direct reader of vmess link payloads: it takes
// and refuses exactly what the JSON tree reading takes and refuses, and
// gives the same field texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "link/testing/vmess_reference.h"
#include "link/vmess_fields.h"

using corvane::fuzz::check;
using corvane::fuzz::checkSame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload = corvane::fuzz::asText(data, size);
  const auto want = corvane::link::testing::vmessFieldsFromTree(payload);
  const auto fields = corvane::link::readVMessFields(payload);
  check(fields.has_value() == want.has_value(), "the payload is taken exactly when it is a JSON object");
  if (!want) return 0;
  const auto& f = *fields;
  const auto& w = *want;
  checkSame(f.ps, w.ps, "ps");
  checkSame(f.add, w.add, "add");
  checkSame(f.port, w.port, "port");
  checkSame(f.id, w.id, "id");
  checkSame(f.aid, w.aid, "aid");
  checkSame(f.scy, w.scy, "scy");
  checkSame(f.net, w.net, "net");
  checkSame(f.type, w.type, "type");
  checkSame(f.host, w.host, "host");
  checkSame(f.path, w.path, "path");
  checkSame(f.tls, w.tls, "tls");
  checkSame(f.sni, w.sni, "sni");
  checkSame(f.alpn, w.alpn, "alpn");
  checkSame(f.fp, w.fp, "fp");
  checkSame(f.allowInsecure, w.allowInsecure, "allowInsecure");
  checkSame(f.skipCertVerify, w.skipCertVerify, "skip-cert-verify");
  return 0;
}
