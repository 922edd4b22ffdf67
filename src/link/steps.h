#pragma once
// Reading steps shared by the share-link readers and the Clash conversion:
// base64, URL, host and port parsing, query values, and the "tls" and
// "transport" maps of an outbound.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/url.h"
#include "link/out_map.h"

namespace corvane::link {

// Query values of a link in the order written. Keys are case-sensitive;
// get() gives the first occurrence, form-decoded and not trimmed ("" when
// absent).
using Values = common::Query;

// Form-decodes a raw query ("+" is a space). Unlike a strict web query
// reader, a raw ";" stays part of the value: plugin options of ss links are
// written as "plugin=name;opt=v". Pairs that fail to decode are skipped and
// the first failure is kept in error.
Values parseValues(std::string_view rawQuery);

// Trims, removes CR, LF and spaces, then decodes with the standard padded,
// standard unpadded, URL-safe padded and URL-safe unpadded alphabets in
// that order; the first that takes the whole text wins.
[[nodiscard]] common::Result<std::string> decodeBase64(std::string_view text);

// Removes "%20", spaces and tabs from the host part of the authority (the
// part behind its last "@"); the rest of the link stays as it is.
std::string cleanHost(std::string_view link);
// Whether cleanHost would change the link.
bool hostNeedsCleaning(std::string_view link);

struct LinkUrl {
  common::Url url;
  std::string name;  // the fragment, percent-decoded and trimmed
};
// The link cut at its first "#" (the name) and the rest parsed as a URL;
// when that fails, the part before the first "?" is parsed and the rest
// taken as the raw query.
[[nodiscard]] common::Result<LinkUrl> parseURL(std::string_view link);
// The same into a LinkUrl as default-constructed that the caller holds,
// sparing the moves of the result.
[[nodiscard]] common::Status parseURL(std::string_view link, LinkUrl& out);
// The URL as common::parseUrl reads it, when the link has the plain shape
// of nearly every share link: "scheme://[user[:password]@]host[:port]",
// then "/" or nothing, then a query; no escape in the user info, a host
// name of letters, digits, dots and dashes, no fragment. Nothing for any
// other link, which the generic parser reads.
std::optional<common::Url> parsePlainUrl(std::string_view raw);

// The first non-empty trimmed first value among the alias keys; a value
// written as a Markdown link gives the bracketed text.
std::string query(const Values& values, std::initializer_list<std::string_view> keys);

// A decimal port from 1 to 65535.
[[nodiscard]] common::Result<int> parsePort(std::string_view text);

struct ServerAddr {
  std::string host;  // without brackets
  int port = 0;
};
[[nodiscard]] common::Result<ServerAddr> hostPort(const common::Url& url);

// "1", "true" or "yes", trimmed and without regard to case.
bool truthy(std::string_view text);
// Split at ",", items trimmed, empty items dropped.
std::vector<std::string> splitList(std::string_view text);
// A SHA-256 certificate fingerprint in hexadecimal, colons allowed.
bool isCertHash(std::string_view text);

// The "tls" map of outbound from the TLS query keys of a link, replacing
// one there.
MapRef putTLS(OutMap& outbound, const Values& values, std::string_view host);

// A new "transport" map, nothing for plain TCP, or an error for transports
// the core lacks.
[[nodiscard]] common::Result<std::optional<OutMap>> buildTransportMap(std::string_view network, std::string_view host,
                                                                      std::string_view path,
                                                                      std::string_view serviceName,
                                                                      std::string_view headerType);
// The same as a tree.
[[nodiscard]] common::Result<std::optional<common::json>> buildTransport(std::string_view network,
                                                                         std::string_view host, std::string_view path,
                                                                         std::string_view serviceName,
                                                                         std::string_view headerType);

struct EarlyData {
  std::string path;
  std::int64_t size = 0;  // 0 when the path asks for no early data
};
// Takes the "ed" parameter out of a WebSocket path.
EarlyData splitEarlyData(std::string_view path);

// Sets "transport" and, when the query asks for TLS (or tlsByDefault and
// the query does not refuse it), "tls" of the outbound.
[[nodiscard]] common::Status applyStreamQuery(OutMap& outbound, const Values& values, std::string_view host,
                                              bool tlsByDefault);

}  // namespace corvane::link
