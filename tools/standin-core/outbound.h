#pragma once
// Outbounds: how a connection leaves the stand-in. direct, block, selector,
// urltest, socks (version 5), http (CONNECT) and shadowsocks with method
// "none" work for real; every dialling outbound honours `detour`. Other known
// types connect straight to the destination, like direct, after a warning.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "faults.h"
#include "net.h"

namespace standin {

// A connection opened by an outbound; `pending` holds bytes the far side
// already sent during the handshake, to be passed on first.
struct Stream {
  tcp::socket socket;
  std::string pending;
};

class Outbounds;

class Outbound {
 public:
  Outbound(std::string type, std::string tag, std::string detour)
      : type_(std::move(type)), tag_(std::move(tag)), detour_(std::move(detour)) {}
  virtual ~Outbound() = default;

  const std::string& type() const { return type_; }
  const std::string& tag() const { return tag_; }
  // "outbound/socks[tag]" as log lines name it.
  std::string name() const;

  virtual awaitable<Stream> dial(const Outbounds& all, Destination destination, Deadline deadline, int depth) const = 0;
  // Tags this outbound uses (detour, members).
  virtual std::vector<std::string> dependencies() const;

 protected:
  // Reaches `destination` the way this outbound's own connections go out:
  // through the detour when one is set, else directly.
  awaitable<Stream> dialOut(const Outbounds& all, Destination destination, Deadline deadline, int depth) const;

 private:
  std::string type_;
  std::string tag_;
  std::string detour_;
};

// A selector or URL test: dials through its current member.
class Group : public Outbound {
 public:
  Group(std::string type, std::string tag, std::vector<std::string> members, std::string now, std::string url,
        int tolerance)
      : Outbound(std::move(type), std::move(tag), ""),
        members_(std::move(members)),
        now_(std::move(now)),
        url_(std::move(url)),
        tolerance_(tolerance) {}

  bool isSelector() const { return type() == "selector"; }
  const std::vector<std::string>& members() const { return members_; }
  const std::string& url() const { return url_; }
  // How much faster (ms) another member must be before a URL test moves to it.
  int tolerance() const { return tolerance_; }
  std::string now() const;
  // Makes a member current; false when the tag is not a member.
  bool select(const std::string& member);

  awaitable<Stream> dial(const Outbounds& all, Destination destination, Deadline deadline, int depth) const override;
  std::vector<std::string> dependencies() const override { return members_; }

 private:
  std::vector<std::string> members_;
  mutable std::mutex mu_;
  std::string now_;  // guarded by mu_
  std::string url_;
  int tolerance_;
};

class Outbounds {
 public:
  // Builds every outbound and endpoint and checks the tags they name. An
  // outbound type listed in STANDIN_REJECT_TYPES fails here, the way a core
  // built without that protocol fails.
  static std::expected<std::unique_ptr<Outbounds>, std::string> build(const std::vector<OutboundOptions>& options,
                                                                      const Faults& faults);

  const Outbound* find(const std::string& tag) const;
  Group* findGroup(const std::string& tag) const;
  const std::vector<std::unique_ptr<Outbound>>& all() const { return list_; }
  const std::string& firstTag() const { return list_.front()->tag(); }

  awaitable<Stream> dial(std::string tag, Destination destination, Deadline deadline, int depth = 0) const;

  // The tags a connection routed to `tag` passes, the innermost first and
  // `tag` last, following the groups' current members.
  std::vector<std::string> chain(const std::string& tag) const;

  // The last delay measured through an outbound (ms; 0 for a failed test).
  void recordDelay(const std::string& tag, int ms) const;
  std::optional<std::pair<std::string, int>> lastDelay(const std::string& tag) const;  // time, delay

 private:
  std::vector<std::unique_ptr<Outbound>> list_;
  std::map<std::string, Outbound*> byTag_;
  mutable std::mutex delayMu_;
  mutable std::map<std::string, std::pair<std::string, int>> delays_;  // guarded by delayMu_
};

// The type name the Clash interface shows for an outbound type ("Selector",
// "URLTest", "Direct", "Reject", "Socks", ...).
std::string clashType(const std::string& type);

}  // namespace standin
