/*
 * Turns lists of headless rules into compiled conditions and puts the `compile` and `match`
 * commands on top of them. Source text and compiled files share one path: a compiled file is a
 * fixed prefix before the same kind of JSON, so both pass the field and version checks of
 * fromSource and then fromRules. A set keeps its JSON rules beside the compiled conditions at
 * equal indexes, so the index that match returns can be handed to describe. Failures come back as
 * error strings, and the commands turn them into a fatal log line and exit code 1.
 */
#include "ruleset.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "log.h"

namespace standin {

namespace {

// The hex escape ends at the next backslash, so this is five bytes: three letters, the byte 1 and
// a line feed.
constexpr std::string_view kMagic = "SRS\x01\n";

std::expected<std::string, std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("open {}: no such file or directory", path));
  std::ostringstream data;
  // An empty file comes back as an empty string, not as an error; the JSON parser or the magic
  // check then refuses it.
  data << in.rdbuf();
  return data.str();
}

}  // namespace

// The first rule that does not compile fails the whole set, and its index goes into the error. An
// empty list is valid and gives a set that matches nothing.
std::expected<RuleSet, std::string> RuleSet::fromRules(const json& rules) {
  if (!rules.is_array()) return std::unexpected("rules: expected a list");
  RuleSet set;
  set.rules_ = rules;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    auto compiled = compileCondition(rules[i], RuleScope::Headless, nullptr);
    if (!compiled) return std::unexpected(fmt::format("rules[{}]: {}", i, compiled.error()));
    // One condition is appended per rule, in order, so compiled_[i] always belongs to rules_[i];
    // match and describe depend on that.
    set.compiled_.push_back(std::move(*compiled));
  }
  return set;
}

std::expected<RuleSet, std::string> RuleSet::fromSource(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("decode rule-set: {}", e.what()));
  }
  if (!doc.is_object()) return std::unexpected("decode rule-set: expected an object");
  // A misspelt or extra top-level field is an error, so it cannot be dropped silently.
  for (const auto& [key, value] : doc.items()) {
    if (key != "version" && key != "rules")
      return std::unexpected(fmt::format("decode rule-set: unknown field \"{}\"", key));
  }
  auto version = doc.find("version");
  // A version written as 2.0 or "2" is not a JSON integer and is reported as missing.
  if (version == doc.end() || !version->is_number_integer()) return std::unexpected("decode rule-set: missing version");
  int v = version->get<int>();
  if (v < 1 || v > 3) return std::unexpected(fmt::format("decode rule-set: unknown version {}", v));
  auto rules = doc.find("rules");
  // An absent "rules" counts as an empty list, while a present one that is not a list, null
  // included, fails in fromRules.
  auto set = fromRules(rules == doc.end() ? json::array() : *rules);
  if (!set) return std::unexpected("decode rule-set: " + set.error());
  // fromRules leaves the default version in place; storing the parsed one lets toBinary write the
  // same number back.
  set->version_ = v;
  return set;
}

// "SRS" followed by a byte 2 is foreign, and so is a file cut off right after the three letters,
// since neither has the full prefix.
bool RuleSet::isForeignBinary(std::string_view bytes) { return bytes.starts_with("SRS") && !bytes.starts_with(kMagic); }

std::expected<RuleSet, std::string> RuleSet::fromBinary(std::string_view bytes) {
  // Asked before the general magic check, so that a foreign file gets its own message and not "bad
  // magic".
  if (isForeignBinary(bytes))
    return std::unexpected("compiled by another program; the stand-in reads only its own files");
  if (!bytes.starts_with(kMagic)) return std::unexpected("invalid rule-set file: bad magic");
  return fromSource(bytes.substr(kMagic.size()));
}

// Only the version and the JSON rules are written. The conditions are compiled again when
// fromBinary reads the file.
std::string RuleSet::toBinary() const {
  json doc = {{"version", version_}, {"rules", rules_}};
  return std::string(kMagic) + doc.dump();
}

std::optional<std::size_t> RuleSet::match(const Metadata& metadata) const {
  for (std::size_t i = 0; i < compiled_.size(); ++i) {
    if (compiled_[i]->match(metadata)) return i;
  }
  return std::nullopt;
}

std::string RuleSet::describe(std::size_t index) const {
  return index < rules_.size() ? describeCondition(rules_[index]) : "";
}

namespace {

int fail(const std::string& text) {
  Logger::get().fatal(text);
  return 1;
}

int compileCommand(const std::vector<std::string>& args) {
  std::string output, source;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // As the last argument, the flag has no value to take; it falls through to the branch for
    // unknown flags.
    if ((a == "--output" || a == "-o") && i + 1 < args.size()) {
      output = args[++i];
    } else if (a.starts_with("--output=")) {
      output = a.substr(9);
    } else if (a.starts_with("-")) {
      return fail("unknown flag: " + a);
    } else if (source.empty()) {
      source = a;
    } else {
      return fail("too many arguments");
    }
  }
  if (source.empty()) return fail("missing source path");
  if (output.empty()) {
    // "geo.json" becomes "geo.srs", while "geo.txt" becomes "geo.txt.srs".
    output = source.ends_with(".json") ? source.substr(0, source.size() - 5) + ".srs" : source + ".srs";
  }
  auto text = readFile(source);
  if (!text) return fail(text.error());
  auto set = RuleSet::fromSource(*text);
  if (!set) return fail(set.error());
  // Opened, and thereby truncated, only after the source has compiled, so a bad source leaves an
  // earlier output file as it was.
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << set->toBinary();
  // Closing flushes the buffer, so the check below covers a failed open, write or final flush
  // alike.
  out.close();
  if (!out) return fail(fmt::format("write {}: failed", output));
  return 0;
}

int matchCommand(const std::vector<std::string>& args) {
  std::string format = "source";
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "-f" || a == "--format") && i + 1 < args.size()) {
      format = args[++i];
    } else if (a.starts_with("--format=")) {
      format = a.substr(9);
    } else {
      // Unlike compileCommand, this takes anything else as positional, so a text starting with a
      // dash can be matched.
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) return fail("match: expected a rule-set file and a text");
  if (format != "source" && format != "binary") return fail("unknown rule-set format: " + format);
  auto bytes = readFile(positional[0]);
  if (!bytes) return fail(bytes.error());
  auto set = format == "binary" ? RuleSet::fromBinary(*bytes) : RuleSet::fromSource(*bytes);
  if (!set) return fail(fmt::format("read rule-set: {}", set.error()));

  Metadata metadata;
  // The text is always tried as a host name; when it also parses as an IP address, it is offered
  // to the rules as an address too.
  metadata.destination.host = positional[1];
  boost::system::error_code ec;
  auto address = asio::ip::make_address(positional[1], ec);
  if (!ec) metadata.addresses.push_back(unmapped(address));
  // Without a match nothing is printed and the exit code is still 0, so a caller has to look at
  // the output.
  if (auto index = set->match(metadata)) {
    Logger::get().raw(fmt::format("match rules.[{}]: {}", *index, set->describe(*index)));
  }
  return 0;
}

}  // namespace

int runRuleSetCommand(const std::vector<std::string>& args) {
  if (args.empty()) return fail("rule-set: expected compile or match");
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "compile") return compileCommand(rest);
  if (args[0] == "match") return matchCommand(rest);
  return fail("rule-set: unknown command " + args[0]);
}

}  // namespace standin
