// libFuzzer harness for the direct reader of vmess link payloads: it takes
// and refuses exactly what the JSON tree reading takes and refuses, and
// gives the same field texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json.h"
#include "common/text.h"
#include "fuzz_check.h"
#include "link/vmess_fields.h"

using corvane::fuzz::check;
using corvane::fuzz::checkSame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace common = corvane::common;
  const std::string_view payload = corvane::fuzz::asText(data, size);
  auto tree = common::parseJson(payload);
  const auto fields = corvane::link::readVMessFields(payload);
  const bool object = tree && tree->is_object();
  check(fields.has_value() == object, "the payload is taken exactly when it is a JSON object");
  if (!object) return 0;
  auto field = [&](std::string_view key) -> std::string {
    auto it = tree->find(key);
    if (it == tree->end()) return {};
    if (it->is_string()) return std::string(common::trimSpace(it->get_ref<const std::string&>()));
    double d = 0;
    if (it->is_number() && common::numberAsDouble(*it, d)) return common::formatFloatPlain(d);
    return {};
  };
  const auto& f = *fields;
  checkSame(f.ps, field("ps"), "ps");
  checkSame(f.add, field("add"), "add");
  checkSame(f.port, field("port"), "port");
  checkSame(f.id, field("id"), "id");
  checkSame(f.aid, field("aid"), "aid");
  checkSame(f.scy, field("scy"), "scy");
  checkSame(f.net, field("net"), "net");
  checkSame(f.type, field("type"), "type");
  checkSame(f.host, field("host"), "host");
  checkSame(f.path, field("path"), "path");
  checkSame(f.tls, field("tls"), "tls");
  checkSame(f.sni, field("sni"), "sni");
  checkSame(f.alpn, field("alpn"), "alpn");
  checkSame(f.fp, field("fp"), "fp");
  checkSame(f.allowInsecure, field("allowInsecure"), "allowInsecure");
  checkSame(f.skipCertVerify, field("skip-cert-verify"), "skip-cert-verify");
  return 0;
}
