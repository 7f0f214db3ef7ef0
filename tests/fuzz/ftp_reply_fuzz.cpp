// FTP servers (the scanner's and the upload target) may answer anything. The input is what
// arrives on the control connection (one end of a socket pair whose other side is then
// shut): its line reader, the passive-mode parsers and the cleaning of reply text for logs
// (control characters and echoed secrets) must take all of it.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/base/text.h"
#include "core/platform/ftp_client.h"

namespace {
double far_deadline() { return 1e18; }
bool three_digits(const std::string& s) {
  return s.size() >= 3 && std::isdigit(static_cast<unsigned char>(s[0])) &&
         std::isdigit(static_cast<unsigned char>(s[1])) &&
         std::isdigit(static_cast<unsigned char>(s[2]));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return 0;  // must fit into the socket buffer without a reader
  int p[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, p) != 0) std::abort();
  int sndbuf = 1 << 20;
  setsockopt(p[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (size > 0 && send(p[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) std::abort();
  shutdown(p[1], SHUT_WR);
  korvel::FtpReply reply;
  try {
    korvel::detail::FtpLineReader reader(p[0], korvel::FtpClient::MAX_LINE);
    while (auto line = reader.next(far_deadline(), 1.0)) {
      if (reply.lines.empty() && three_digits(*line)) {
        reply.code = std::stoi(line->substr(0, 3));
      }
      reply.lines.push_back(std::move(*line));
    }
  } catch (const korvel::FtpError&) {
  }
  close(p[0]);
  close(p[1]);
  const std::string safe = reply.safe_text();
  if (!korvel::is_valid_utf8(safe)) std::abort();
  for (unsigned char c : safe) {
    if (c < 0x20 || c == 0x7F) std::abort();
  }
  (void)reply.text();
  // A server may quote what it was sent: no scrubbed text shows the secret after the code.
  const std::string scrubbed = reply.safe_text({"secret", "s"});
  if (scrubbed.find('s', reply.code != 0 ? 3 : 0) != std::string::npos) std::abort();
  for (int code : {227, 229, reply.code}) {
    korvel::FtpReply r = reply;
    r.code = code;
    try {
      const int port = korvel::detail::parse_pasv_port(r);
      if (port < 0 || port > 65535) std::abort();
    } catch (const korvel::FtpError&) {
    }
    try {
      const int port = korvel::detail::parse_epsv_port(r);
      if (port < 0 || port > 65535) std::abort();
    } catch (const korvel::FtpError&) {
    }
  }
  return 0;
}
