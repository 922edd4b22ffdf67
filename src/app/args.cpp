/*
 * Turns one JSON argument into a C++ scalar, or keeps it as a JSON value. The two integer
 * overloads share one range-checked reader that works in 64 bits, while the others check the
 * value's kind themselves and then copy it. Each scalar overload handles null first, so a missing
 * value never reaches the kind check. The templates for lists, maps and optionals call these
 * overloads for their elements, so an error returned here gains its index or key there.
 */
#include "app/args.h"

#include <cmath>
#include <limits>

#include "common/json.h"

namespace corvane::app {
namespace {

std::unexpected<common::Error> wrongType(const json& v, std::string_view into) {
  return common::fail(common::unmarshalError(v, into));
}

// An integral number within [lo, hi]; fractions and other kinds fail.
Status integral(const json& v, std::int64_t lo, std::int64_t hi, std::string_view into, std::int64_t& out) {
  if (v.is_null()) {
    out = 0;
    return {};
  }
  if (v.is_number_integer()) {
    // The parser keeps non-negative integers as unsigned, so they are compared before the cast:
    // 9223372036854775808 read as signed would turn negative and pass as in range. No lower check
    // is needed, since both callers pass a negative lo.
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(hi))
        return common::fail("json: number " + v.dump() + " overflows " + std::string(into));
      out = static_cast<std::int64_t>(u);
    } else {
      out = v.get<std::int64_t>();
      if (out < lo || out > hi) return common::fail("json: number " + v.dump() + " overflows " + std::string(into));
    }
    return {};
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 2^63 is the first double above the int64 range.
    if (!std::isfinite(d) || std::trunc(d) != d) {
      return common::fail("json: cannot unmarshal number " + common::canonicalJson(v) + " into " + std::string(into));
    }
    // As a double, the largest int64 rounds up to 2^63, so comparing with hi alone would let 2^63
    // through and make the cast below undefined. For int the last test decides: 2147483648.0 is
    // refused, 2147483647.0 is taken.
    if (d < static_cast<double>(lo) || d >= 9223372036854775808.0 || d > static_cast<double>(hi)) {
      return common::fail("json: number " + common::canonicalJson(v) + " overflows " + std::string(into));
    }
    out = static_cast<std::int64_t>(d);
    return {};
  }
  return wrongType(v, into);
}

}  // namespace

Status decodeArg(const json& v, std::int64_t& out) {
  return integral(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "int64", out);
}

Status decodeArg(const json& v, int& out) {
  std::int64_t wide = 0;
  // The range is checked on the wide value, so the narrowing below cannot lose bits; on failure
  // out keeps its old value.
  if (auto s = integral(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), "int", wide); !s) {
    return s;
  }
  out = static_cast<int>(wide);
  return {};
}

Status decodeArg(const json& v, double& out) {
  if (v.is_null()) {
    out = 0;
    return {};
  }
  if (!v.is_number()) return wrongType(v, "float64");
  out = v.get<double>();
  return {};
}

Status decodeArg(const json& v, bool& out) {
  if (v.is_null()) {
    out = false;
    return {};
  }
  if (!v.is_boolean()) return wrongType(v, "bool");
  out = v.get<bool>();
  return {};
}

Status decodeArg(const json& v, std::string& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_string()) return wrongType(v, "string");
  out = v.get<std::string>();
  return {};
}

Status decodeArg(const json& v, json& out) {
  out = v;
  return {};
}

}  // namespace corvane::app
