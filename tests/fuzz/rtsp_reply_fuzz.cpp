// RTSP replies as the control connection delivers them: the input is written into one end
// of a socket pair whose writing side is then shut, and the client's reply reader takes
// the other end (a reply that never ends is cut by the peer closing, as a dead scanner's
// would be).
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "core/rtsp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  int sndbuf = 1 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  timeval tv{1, 0};
  setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t off = 0;
  while (off < size) {
    const ssize_t n = send(sv[0], data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the buffer is full: the reader sees what fitted, then the end
    off += static_cast<size_t>(n);
  }
  shutdown(sv[0], SHUT_WR);
  try {
    (void)korvel::RTSPClient::_recv_response(sv[1]);
  } catch (const korvel::RTSPError&) {
  } catch (const korvel::rtsp_net::SocketError&) {
  }
  close(sv[0]);
  close(sv[1]);
  return 0;
}
