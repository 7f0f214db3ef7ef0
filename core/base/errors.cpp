/*
 * Builds error texts from errno values, getaddrinfo results and the exception in flight, each
 * returned as a new string.
 */
#include "core/base/errors.h"

#include <netdb.h>

#include <cstring>
#include <exception>

#include "core/base/text.h"

namespace korvel {

std::string os_error_text(int err) { return format("[Errno %d] %s", err, std::string(std::strerror(err))); }

std::string os_error_text(int err, const std::string& path) {
  return format("[Errno %d] %s: %r", err, std::string(std::strerror(err)), path);
}

std::string gai_error_text(int rc) { return format("[Errno %d] %s", rc, std::string(::gai_strerror(rc))); }

std::string current_exception_message() {
  try {
    // Rethrows the current exception to sort it by type; with none being handled, this ends the
    // program.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace korvel
