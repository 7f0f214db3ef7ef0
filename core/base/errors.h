// Texts of operating-system and library errors in the one form that log readers and peers
// already know ("[Errno 111] Connection refused"). Pure and thread-safe.
#pragma once

#include <string>

namespace korvel {

// "[Errno 111] Connection refused"
std::string os_error_text(int err);
// "[Errno 13] Permission denied: '/some/path'" (the path in its quoted form)
std::string os_error_text(int err, const std::string& path);
// "[Errno -2] Name or service not known" for a getaddrinfo result code.
std::string gai_error_text(int rc);
// The message of the exception being handled (what() of a std::exception, else
// "unknown error"). Call it only inside a catch block.
std::string current_exception_message();

}  // namespace korvel
