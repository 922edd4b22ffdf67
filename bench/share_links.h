/*
 * Builds the body from the loop index alone, so the same count gives the same text on each run.
 * The index picks the link kind by its remainder modulo 6. It is also written into the host and
 * the label, which keeps the links distinct.
 */
#pragma once
// A subscription body of share links of the common kinds (vless, vmess, ss,
// trojan, hysteria2, tuic), one per line: the input of the link-reading and
// the import benchmarks.

#include <algorithm>
#include <string>

#include "common/base64.h"

namespace corvane::bench {

inline std::string makeLinks(int count) {
  std::string body;
  // 160 bytes per link is only an estimate that saves regrowing. The count must not be negative,
  // as the cast would make it a huge size.
  body.reserve(static_cast<std::size_t>(count) * 160);
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    const std::string host = "node" + n + ".example.com";
    switch (i % 6) {
      case 0:
        // Pads the index to the 12 digits of a UUID's last group: 42 gives ten zeros and 42. The
        // min keeps the unsigned subtraction from wrapping.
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
        // Only the cipher and password are encoded. %3B and %3D keep the plugin's own separators
        // inside one query value.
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

}  // namespace corvane::bench
