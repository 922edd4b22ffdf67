/*
 * Reads a subscription body into a document that yields nodes, proxy providers and extras on
 * request. The body is read once in the constructor, and the three methods then work from that
 * stored form. The shorter Fetch overload plugs this reader into the general one.
 */
#include "sub/reader.h"

#include <utility>

#include "clash/providers.h"
#include "content/content.h"

namespace corvane::sub {
namespace {

class ProgramDocument final : public Document {
 public:
  explicit ProgramDocument(std::string_view body) : body_(content::ReadBody(body)) {}

  Parsed parse() const override {
    content::ContentResult read = content::ParseContent(body_);
    return Parsed{std::move(read.nodes), std::move(read.skipped), std::move(read.error)};
  }

  // The nodes are what the resolver looks dialer names up among, together with the main document,
  // so they must be passed in from an earlier parse.
  std::vector<Provider> providers(const std::vector<link::Node>& nodes) const override {
    if (!body_.clash) return {};
    std::vector<clash::ClashProvider> found = clash::ClashProviders(body_.clash);
    if (found.empty()) return {};
    // One resolver for every provider: the main document is indexed once.
    auto resolver = std::make_shared<const clash::DialResolver>(clash::ClashDialer(body_.clash, nodes));
    std::vector<Provider> out;
    out.reserve(found.size());
    for (clash::ClashProvider& p : found) {
      // The two callbacks below may run after this call has returned and its locals are gone, so
      // they share ownership of the provider and the resolver instead of referring to them.
      auto shared = std::make_shared<const clash::ClashProvider>(std::move(p));
      Provider made;
      made.name = shared->Name;
      made.url = shared->URL;
      made.filter = shared->Filter;
      made.exclude = shared->Exclude;
      made.excluded = [shared](const link::Node& node) { return shared->Excluded(node); };
      made.apply = [shared, resolver](link::Node& node) { return shared->Apply(node, *resolver); };
      out.push_back(std::move(made));
    }
    return out;
  }

  clash::ExtrasPtr extras() const override {
    clash::ExtrasPtr found;
    // A body that looks like Clash but does not decode has no Clash extras
    // either; anything else may still carry some.
    if (body_.clash || !body_.looksClash) {
      // An error only means there are none.
      if (auto parsed = clash::Parse(body_.text, body_.clash)) found = std::move(*parsed);
    }
    // Tried only when the Clash reading found nothing, and only on text that starts like a JSON
    // object.
    if (!found && body_.text.starts_with('{')) found = clash::ParseSingBox(body_.text);
    return found;
  }

 private:
  content::Body body_;
};

}  // namespace

std::unique_ptr<Document> ProgramReader::read(std::string_view body) const {
  return std::make_unique<ProgramDocument>(body);
}

common::Result<Result> Fetch(std::stop_token stop, std::string_view url, std::string_view userAgent,
                             std::string_view proxy) {
  // The reader has no state of its own, so one instance serves all calls.
  static const ProgramReader reader;
  return Fetch(std::move(stop), url, userAgent, proxy, reader);
}

}  // namespace corvane::sub
