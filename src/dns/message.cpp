#include "dns/message.h"

#include <optional>

namespace corvane::dns {

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxLabel = 63;
// More jumps than a name of 255 bytes can need: a loop or a chain of
// pointers built to waste time.
constexpr int kMaxJumps = 32;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

class Reader {
 public:
  explicit Reader(std::string_view msg) : msg_(msg) {}

  std::size_t pos() const { return pos_; }
  bool skip(std::size_t n) {
    if (n > msg_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  std::optional<std::uint16_t> u16() {
    if (msg_.size() - pos_ < 2) return std::nullopt;
    auto v = static_cast<std::uint16_t>((byte(pos_) << 8) | byte(pos_ + 1));
    pos_ += 2;
    return v;
  }
  std::optional<std::string_view> bytes(std::size_t n) {
    if (n > msg_.size() - pos_) return std::nullopt;
    auto v = msg_.substr(pos_, n);
    pos_ += n;
    return v;
  }

  // A name at the current position, compression followed; the position
  // moves past the name as written here.
  std::optional<std::string> name() {
    std::string out;
    std::size_t at = pos_;
    std::optional<std::size_t> resume;
    std::size_t wire = 0;
    int jumps = 0;
    for (;;) {
      if (at >= msg_.size()) return std::nullopt;
      const unsigned len = byte(at);
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= msg_.size()) return std::nullopt;
        const std::size_t target = ((len & 0x3F) << 8) | byte(at + 1);
        // Only backwards, so a pointer can never lead into unread bytes or
        // round in a loop.
        if (target >= at || ++jumps > kMaxJumps) return std::nullopt;
        if (!resume) resume = at + 2;
        at = target;
        continue;
      }
      if ((len & 0xC0) != 0) return std::nullopt;  // reserved label types
      if (len == 0) {
        pos_ = resume ? *resume : at + 1;
        return out;
      }
      wire += len + 1;
      if (len > kMaxLabel || wire + 1 > kMaxName || at + 1 + len > msg_.size()) return std::nullopt;
      const auto label = msg_.substr(at + 1, len);
      // A dot inside a label reads like a label boundary: "example.com" in
      // one label would pass for the name that was asked.
      if (label.find('.') != std::string_view::npos) return std::nullopt;
      if (!out.empty()) out += '.';
      for (char c : label) out += lower(c);
      at += 1 + len;
    }
  }

 private:
  unsigned byte(std::size_t i) const { return static_cast<unsigned char>(msg_[i]); }

  std::string_view msg_;
  std::size_t pos_ = 0;
};

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

}  // namespace

common::Result<std::string> buildQuery(std::uint16_t id, std::string_view name, std::uint16_t type) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return common::fail("dns: empty name");
  std::string out;
  put16(out, id);
  put16(out, 0x0100);  // a standard query, recursion desired
  put16(out, 1);       // one question
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  std::size_t wire = 0;
  while (!name.empty()) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabel) return common::fail("dns: invalid name");
    for (char c : label) {
      const auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u >= 0x7F) return common::fail("dns: invalid name");
    }
    wire += label.size() + 1;
    if (wire + 1 > kMaxName) return common::fail("dns: name too long");
    out += static_cast<char>(label.size());
    out += label;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
    if (name.empty()) return common::fail("dns: invalid name");
  }
  out += '\0';
  put16(out, type);
  put16(out, kClassIN);
  return out;
}

common::Result<Response> parseResponse(std::string_view msg) {
  const auto bad = [] { return common::fail("dns: malformed answer"); };
  if (msg.size() < kHeaderSize || msg.size() > kMaxMessage) return bad();
  Reader r(msg);
  Response out;
  const auto id = r.u16();
  const auto flags = r.u16();
  const auto qd = r.u16();
  const auto an = r.u16();
  if (!id || !flags || !qd || !an || !r.skip(4)) return bad();
  out.id = *id;
  out.isResponse = (*flags & 0x8000) != 0;
  out.truncated = (*flags & 0x0200) != 0;
  out.rcode = *flags & 0x000F;
  for (unsigned i = 0; i < *qd; ++i) {
    auto name = r.name();
    if (!name || !r.skip(4)) return bad();
    if (i == 0) out.question = std::move(*name);
  }
  for (unsigned i = 0; i < *an; ++i) {
    if (!r.name()) return bad();
    const auto type = r.u16();
    const auto cls = r.u16();
    if (!type || !cls || !r.skip(4)) return bad();
    const auto len = r.u16();
    if (!len) return bad();
    const auto data = r.bytes(*len);
    if (!data) return bad();
    if (*type == kTypeA && *cls == kClassIN) {
      if (data->size() != 4) return bad();
      std::array<std::uint8_t, 4> addr{};
      for (std::size_t k = 0; k < 4; ++k) addr[k] = static_cast<std::uint8_t>((*data)[k]);
      out.a.push_back(addr);
    }
  }
  // The authority and additional sections are not needed.
  return out;
}

}  // namespace corvane::dns
