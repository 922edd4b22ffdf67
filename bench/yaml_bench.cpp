// Reading a large Clash subscription: our YAML tree (typing, duplicate keys,
// merge keys, limits) against libyaml's bare event parse of the same text
// and against yaml-cpp's tree of it, and the whole Clash reading (tree,
// proxies to outbounds, chains) on top. The ratios at the end compare times
// measured in this same run, then the heap the tree holds against the
// text's size.
// Goals: the tree at least 10x as fast as yaml-cpp's, its building at most
// 0.4x libyaml's own time on top of it (1.40x in all), and a tree of at most
// 3x the text.

#include <malloc.h>
#include <yaml-cpp/yaml.h>
#include <yaml.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio.h"

#include "clash/document.h"
#include "common/yaml.h"

namespace {

using corvane::bench::setBytes;

constexpr int kProxies = 20000;

const std::string& document() {
  static const std::string text = [] {
    std::string t = "mixed-port: 7890\nallow-lan: false\nproxies:\n";
    for (int i = 0; i < kProxies; ++i) {
      const std::string n = std::to_string(i);
      switch (i % 4) {
        case 0:
          t += "  - name: \"🇭🇰 香港 " + n + " IPLC\"\n    type: vless\n    server: hk" + n +
               ".example.com\n    port: 443\n    uuid: b831381d-6324-4d53-ad4f-8cda48b3" + n +
               "\n    network: ws\n    tls: true\n    udp: true\n    servername: cdn.example.com\n"
               "    client-fingerprint: chrome\n    ws-opts:\n      path: /ray?ed=2048\n"
               "      headers:\n        Host: cdn.example.com\n";
          break;
        case 1:
          t += "  - {name: 'JP " + n + "', type: ss, server: jp" + n +
               ".example.com, port: 8388, cipher: aes-256-gcm, password: '0123" + n +
               "', udp: true, plugin: obfs, plugin-opts: {mode: tls, host: bing.com}}\n";
          break;
        case 2:
          t += "  - name: US " + n + "\n    type: hysteria2\n    server: us" + n +
               ".example.com\n    port: 443\n    password: pw" + n +
               "\n    ports: 20000-30000\n    up: 50 Mbps\n    down: 200 Mbps\n    sni: us.example.com\n"
               "    skip-cert-verify: false\n    alpn: [h3]\n";
          break;
        default:
          t += "  - {name: SG " + n + ", type: trojan, server: sg" + n + ".example.com, port: 443, password: p" + n +
               ", sni: sg.example.com, network: grpc, grpc-opts: "
               "{grpc-service-name: svc}, dialer-proxy: 'JP " +
               std::to_string(i - 2) + "'}\n";
          break;
      }
    }
    t += "proxy-groups:\n";
    for (int g = 0; g < 20; ++g) {
      t += "  - name: group " + std::to_string(g) + "\n    type: select\n    proxies:\n";
      for (int i = g; i < kProxies; i += 20) t += "      - SG " + std::to_string(i) + "\n";
    }
    t += "rules:\n";
    for (int r = 0; r < 3000; ++r) t += "  - DOMAIN-SUFFIX,site" + std::to_string(r) + ".example,group 1\n";
    t += "  - MATCH,group 0\n";
    return t;
  }();
  return text;
}

void BM_LibyamlEvents(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::size_t events = 0;
    for (bool done = false; !done;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) {
        state.SkipWithError("libyaml failed");
        break;
      }
      done = event.type == YAML_STREAM_END_EVENT;
      ++events;
      yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    benchmark::DoNotOptimize(events);
  }
  setBytes(state, document().size());
}
BENCHMARK(BM_LibyamlEvents)->Unit(benchmark::kMillisecond);

void BM_YamlCpp(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    try {
      YAML::Node root = YAML::Load(text);
      benchmark::DoNotOptimize(root);
    } catch (const std::exception&) {
      state.SkipWithError("yaml-cpp failed");
      break;
    }
  }
  setBytes(state, document().size());
}
BENCHMARK(BM_YamlCpp)->Unit(benchmark::kMillisecond);

void BM_YamlTree(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto root = corvane::common::yaml::parse(text);
    if (!root) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  setBytes(state, document().size());
}
BENCHMARK(BM_YamlTree)->Unit(benchmark::kMillisecond);

void BM_ParseClash(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto r = corvane::clash::parseClash(text);
    if (r.error) state.SkipWithError("parseClash failed");
    benchmark::DoNotOptimize(r);
  }
  setBytes(state, document().size());
}
BENCHMARK(BM_ParseClash)->Unit(benchmark::kMillisecond);

// Heap bytes in use (the main arena and large blocks).
std::size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The heap the tree of the document holds while it lives.
std::size_t treeBytes() {
  const std::string& text = document();
  malloc_trim(0);
  const std::size_t before = heapInUse();
  auto root = corvane::common::yaml::parse(text);
  const std::size_t after = heapInUse();
  return root && after > before ? after - before : 0;
}

}  // namespace

int main(int argc, char** argv) {
  return corvane::bench::runWithRatios(
      argc, argv,
      [](const corvane::bench::RatioReporter& reporter) {
        std::printf("\nDocument: %d proxies, 20 groups, 3001 rules, %zu bytes\n", kProxies, document().size());
        reporter.printRatio("YAML tree:", "BM_YamlTree", "BM_LibyamlEvents");
        reporter.printRatio("YAML tree:", "BM_YamlTree", "BM_YamlCpp");
        reporter.printRate("YAML tree (goal >= 10x):", "BM_YamlTree", "BM_YamlCpp");
        reporter.printRatio("Clash reading (whole):", "BM_ParseClash", "BM_LibyamlEvents");
        const double tree = static_cast<double>(treeBytes());
        std::printf("%-34s %.1f MB, %.2fx the text (goal <= 3x)\n", "YAML tree heap:", tree / 1e6,
                    tree / static_cast<double>(document().size()));
      },
      corvane::bench::TimeBase::Cpu);
}
