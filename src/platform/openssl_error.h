#pragma once
// The one way OpenSSL failures become errors: "<what>: <first queued
// OpenSSL error>", leaving the thread's error queue empty for the next caller.

#include <string>
#include <string_view>

#include <openssl/err.h>

#include "common/error.h"

namespace corvane::platform {

inline common::Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return common::Error(std::move(text));
}

}  // namespace corvane::platform
