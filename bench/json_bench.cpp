// Our Go-compatible JSON writer against nlohmann::json::dump() on a store-
// sized document: 10,000 nodes shaped like sing-box outbounds. Also parseJson
// (with its UTF-8 and depth pre-scan) against a bare nlohmann parse. The
// ratios at the end compare times measured in this same run.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio.h"

#include "common/json.h"

namespace {

using corvane::bench::setBytes;

using corvane::common::json;

// Builds one outbound purely from i, so the document is the same in every run. The type cycles
// through five values, and the port alternates between a float for even i and an integer for odd
// i, which takes the writers through both number paths.
json makeNode(int i) {
  static const char* const kTypes[] = {"vless", "vmess", "trojan", "shadowsocks", "hysteria2"};
  const std::string n = std::to_string(i);
  json node;
  node["type"] = kTypes[i % 5];
  // Mixes multi-byte characters with <, > and &, so string output is measured on more than plain
  // ASCII.
  node["tag"] = "节点 " + n + " 🇭🇰 Hong Kong <IPLC> & more";
  node["server"] = "hk" + n + ".example.com";
  // Stored outbounds hold both integer and float ports.
  if (i % 2)
    node["server_port"] = 443;
  else
    node["server_port"] = 443.0;
  // Pads the number to four digits to complete a 36-character UUID: 7 becomes "0007" and 1234 gets
  // no zeros. The min stops the unsigned subtraction from wrapping if the number ever has more
  // than four digits.
  node["uuid"] = "b831381d-6324-4d53-ad4f-8cda48b3" + std::string(4 - std::min<std::size_t>(4, n.size()), '0') + n;
  node["flow"] = "xtls-rprx-vision";
  node["packet_encoding"] = "xudp";
  node["up_mbps"] = 100.5;
  node["down_mbps"] = 1000;
  json tls;
  tls["enabled"] = true;
  tls["server_name"] = "www.microsoft.com";
  tls["insecure"] = false;
  // json::array is needed here: a bare list of two strings would be taken as a key and its value,
  // giving an object.
  tls["alpn"] = json::array({"h2", "http/1.1"});
  tls["utls"] = {{"enabled", true}, {"fingerprint", "chrome"}};
  tls["reality"] = {{"enabled", true},
                    {"public_key", "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"},
                    {"short_id", "0123456789abcdef"}};
  node["tls"] = std::move(tls);
  json transport;
  transport["type"] = "ws";
  transport["path"] = "/ray?ed=2048";
  transport["headers"] = {{"Host", "cdn" + n + ".example.com"}, {"User-Agent", "Mozilla/5.0"}};
  transport["max_early_data"] = 2048;
  transport["early_data_header_name"] = "Sec-WebSocket-Protocol";
  node["transport"] = std::move(transport);
  node["multiplex"] = {{"enabled", false}, {"protocol", "h2mux"}, {"max_connections", 4}, {"padding", false}};
  return node;
}

// Built on first use and shared by all the writer benchmarks. Indexes stop at 9999, within the
// four digits the UUID padding allows for.
const json& document() {
  static const json doc = [] {
    json d;
    d["outbounds"] = json::array();
    for (int i = 0; i < 10000; ++i) d["outbounds"].push_back(makeNode(i));
    d["log"] = {{"level", "info"}, {"timestamp", true}};
    return d;
  }();
  return doc;
}

// Compact text from our own writer, made once, so both parsers read exactly the same bytes.
const std::string& documentText() {
  static const std::string text = *corvane::common::toJson(document());
  return text;
}

void BM_NlohmannDump(benchmark::State& state) {
  // Fetched before the loop, so building the 10,000 nodes is not timed; the other benchmarks do
  // the same.
  const json& doc = document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = doc.dump();
    // Each writer counts its own output, so the byte figures of two writers can differ when they
    // format the same value differently.
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  setBytes(state, bytes);
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

void BM_JsonWriter(benchmark::State& state) {
  const json& doc = document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto s = corvane::common::toJson(doc);
    bytes = s->size();
    benchmark::DoNotOptimize(s);
  }
  setBytes(state, bytes);
}
BENCHMARK(BM_JsonWriter)->Unit(benchmark::kMillisecond);

// Baseline for the indented writer, with two spaces per level.
void BM_NlohmannDumpIndented(benchmark::State& state) {
  const json& doc = document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = doc.dump(2);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  setBytes(state, bytes);
}
BENCHMARK(BM_NlohmannDumpIndented)->Unit(benchmark::kMillisecond);

void BM_JsonWriterIndented(benchmark::State& state) {
  const json& doc = document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The second argument selects indented output, the counterpart of dump(2).
    auto s = corvane::common::toJson(doc, true);
    bytes = s->size();
    benchmark::DoNotOptimize(s);
  }
  setBytes(state, bytes);
}
BENCHMARK(BM_JsonWriterIndented)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = documentText();
  for (auto _ : state) {
    // The tree is destroyed at the end of each pass, inside the timed loop, so freeing it counts
    // as well; the same holds in BM_ParseJson.
    json v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  setBytes(state, text.size());
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_ParseJson(benchmark::State& state) {
  const std::string& text = documentText();
  for (auto _ : state) {
    auto v = corvane::common::parseJson(text);
    benchmark::DoNotOptimize(v);
  }
  // Bytes are those of the input text, equal for both parsers.
  setBytes(state, text.size());
}
BENCHMARK(BM_ParseJson)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return corvane::bench::runWithRatios(argc, argv, [](const corvane::bench::RatioReporter& reporter) {
    // Uses the cached text, so it is generated here only if no parse benchmark has needed it yet.
    std::printf("\nDocument: 10000 outbounds, %zu bytes compact\n", documentText().size());
    // Each pair gives our function first and its nlohmann baseline second, by registered benchmark
    // name; renaming a function means changing its string here.
    reporter.printRatio("JsonWriter compact:", "BM_JsonWriter", "BM_NlohmannDump");
    reporter.printRatio("JsonWriter indented:", "BM_JsonWriterIndented", "BM_NlohmannDumpIndented");
    reporter.printRatio("parseJson:", "BM_ParseJson", "BM_NlohmannParse");
  });
}
