// Share links read per second on a 100,000-link subscription body, against
// the bare parsing floor measured in the same run: splitting the body into
// lines and running the generic URL parser (or, for vmess, base64 and JSON)
// on each line, which every link reader does at least.

#include <benchmark/benchmark.h>

#include "ratio.h"

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
#include "common/url.h"
#include "link/parse.h"
#include "link/steps.h"

namespace {

constexpr int kLinks = 100000;

std::string makeBody() {
  std::string body;
  body.reserve(kLinks * 160);
  for (int i = 0; i < kLinks; ++i) {
    const std::string n = std::to_string(i);
    const std::string host = "node" + n + ".example.com";
    switch (i % 6) {
      case 0:
        body += "vless://11111111-2222-3333-4444-" + std::string(12 - std::min<size_t>(12, n.size()), '0') + n + "@" +
                host +
                ":443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.example.com&fp=chrome"
                "&pbk=Q1lWm3aLcXbGm2n0dKx3x9R0yT8pVb6cF8xvO4Z0WkM&sid=6ba85179e30d4fc2&type=tcp#%E8%8A%82%E7%82%B9" +
                n;
        break;
      case 1: {
        const std::string j =
            R"({"v":"2","ps":"VMess )" + n + R"(","add":")" + host +
            R"(","port":443,"id":"11111111-2222-3333-4444-555555555555","aid":0,"scy":"auto","net":"ws","host":"cdn.example.com","path":"/ws?ed=2048","tls":"tls","sni":"cdn.example.com","fp":"chrome"})";
        body += "vmess://" + corvane::common::base64::encode(j);
        break;
      }
      case 2:
        body += "ss://" +
                corvane::common::base64::encode("aes-256-gcm:password" + n, corvane::common::base64::Encoding::RawURL) +
                "@" + host + ":8388?plugin=simple-obfs%3Bobfs%3Dhttp%3Bobfs-host%3Dwww.example.com#SS%20" + n;
        break;
      case 3:
        body += "trojan://password" + n + "@" + host +
                ":443?type=ws&host=cdn.example.com&path=%2Fws&alpn=h2,http/1.1#Trojan%20" + n;
        break;
      case 4:
        body += "hy2://password" + n + "@" + host +
                ":443,20000-30000/?sni=www.example.com&obfs=salamander&obfs-password=x#HY2%20" + n;
        break;
      default: body += "tuic://uuid-" + n + ":pw@" + host + ":443?congestion_control=bbr&alpn=h3#TUIC%20" + n; break;
    }
    body += '\n';
  }
  return body;
}

const std::string& body() {
  static const std::string b = makeBody();
  return b;
}

template <class F>
void eachLine(std::string_view text, F f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

void BM_Baseline(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t n = 0;
    eachLine(body(), [&](std::string_view line) {
      if (line.starts_with("vmess://")) {
        auto decoded = corvane::link::decodeBase64(line.substr(8));
        if (decoded && corvane::common::parseJson(*decoded)) ++n;
      } else if (corvane::common::parseUrl(line)) {
        ++n;
      }
    });
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kLinks);
}

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t n = 0;
    eachLine(body(), [&](std::string_view line) {
      if (auto node = corvane::link::Parse(line)) ++n;
    });
    if (n != kLinks) state.SkipWithError("a link of the body did not read");
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kLinks);
}

BENCHMARK(BM_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return corvane::bench::runWithRatios(argc, argv, [](const corvane::bench::RatioReporter& reporter) {
    std::printf("\n%d links\n", kLinks);
    reporter.printRatio("Parse:", "BM_Parse", "BM_Baseline");
  });
}
