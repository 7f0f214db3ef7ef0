// A small plain-FTP client (no TLS): one control connection, passive data connections,
// image-type transfers. Two users build their conversations on it: the recordings upload
// (connect, login, folder walk, STOR, QUIT) and the scanner's favourites transfer (login
// preamble, one RETR/STOR/NLST/DELE per connection).
//
// Why our own: the FTP client libraries here either follow the address inside a PASV reply
// (a server, or anyone on the path, could then point our data connection anywhere) or cannot
// bound a whole reply in time; both matter on a board that must never hang.
//
// Wire rules:
// - Commands go out as UTF-8 text ending in CR LF. A command that would hold CR or LF (a
//   remote name, a user name, a password) is refused with FtpRefusedCommand before any byte
//   is sent.
// - Replies are read as lines ended by CR LF, LF or a lone CR. A multi-line reply starts
//   with "ddd-" and runs to the first line that starts with the same code not followed by
//   "-". A line longer than MAX_LINE bytes is an FtpProtocolError; a line that is not valid
//   UTF-8 is an FtpDecodeError.
// - Data connections are passive: PASV, or EPSV when the control connection runs over IPv6.
//   The data connection always goes to the control connection's peer address; the address
//   inside a PASV reply is ignored. It is opened before the transfer command is sent.
//
// Time bounds: `timeout_s` bounds the TCP connect (control and data), every single wait for
// a send or a read on either connection, and each whole reply (all of its lines) from the
// moment we start waiting for it, so a server that trickles a byte at a time cannot hold a
// caller for longer than the bound per reply. A transfer (NLST, RETR, STOR) has a deadline
// of its own (FtpLimits): a grace period plus the time its bytes so far are due at a least
// rate, so a server that trickles data, or reads ours a little at a time, cannot stretch it
// while a transfer at a fair pace never meets it. Name resolution uses the system resolver
// and is bounded by its own settings.
//
// Size bounds: a line holds at most MAX_LINE bytes, a whole reply at most
// FtpLimits::max_reply and a whole listing at most FtpLimits::max_listing (line ends
// counted), so a fast server cannot fill memory within the time bounds. Downloads are
// bounded by whoever receives the blocks.
//
// Failure classes (every failure is an FtpError):
// - FtpConnectionError: the operating system failed us: name not resolved, refused, reset,
//   unreachable, broken pipe, or a time-out. Callers that retry retry on this class.
// - FtpReplyError: the server answered, but not as the step needs: FtpTransientError (4xx),
//   FtpPermanentError (5xx), FtpUnexpectedReply (1xx/2xx/3xx where another class was
//   needed), FtpProtocolError (a malformed reply, an over-long line, a reply or listing
//   over its bound, the server closing the control connection while a reply was awaited).
// - Neither: FtpRefusedCommand (CR or LF in a command) and FtpDecodeError (invalid UTF-8).
//
// Secrets and logs: no error text ever contains a command argument, so the PASS argument
// cannot leak through one. A reply error's what() is the server's reply (code included)
// with every control character removed, the lines of a multi-line reply joined by a blank
// and every secret of the client (the login password, and those given to add_secret)
// replaced by "***", as sent and without its control characters, since servers quote what
// they were sent ("530 Login incorrect:
// 'PASS ...'"): safe to log, to store and to pass on. The client itself logs nothing.
//
// Threads: an FtpClient is used by one thread at a time; it starts no thread. Every call
// blocks the caller for at most the bounds above (per wait, per reply).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/text.h"  // strip_control_chars, scrub_reply

namespace korvel {

namespace detail {
// Lines of one byte stream, ended by CR LF, LF or a lone CR. A lone CR ends its line at
// once, without waiting for more bytes; an LF that arrives right after it is skipped.
class FtpLineReader {
 public:
  FtpLineReader(int fd, size_t max_line) : fd_(fd), max_line_(max_line) {}
  void reset(int fd);
  // The next line without its end, or nullopt when the stream ends before any byte of a
  // new line (a last line without an end is returned first). Each wait for bytes ends by
  // min(`deadline`, now + `per_wait_s`) (monotonic seconds). FtpProtocolError for a line
  // over the limit, FtpDecodeError for invalid UTF-8, FtpConnectionError for the socket.
  std::optional<std::string> next(double deadline, double per_wait_s);

 private:
  int fd_;
  size_t max_line_;
  std::string buf_;
  size_t pos_ = 0;
  bool skip_lf_ = false;
};
}  // namespace detail

class FtpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operating-system failure on a socket. what() is "[Errno 111] Connection refused",
// "timed out" or the resolver's "[Errno -2] Name or service not known".
class FtpConnectionError : public FtpError {
 public:
  FtpConnectionError(const std::string& message, int err, bool timed_out = false)
      : FtpError(message), err_(err), timed_out_(timed_out) {}
  // errno (a getaddrinfo code, negative, for a name that could not be resolved).
  int err() const { return err_; }
  bool timed_out() const { return timed_out_; }

 private:
  int err_;
  bool timed_out_;
};

// The server's answer did not fit the step. what() is the cleaned reply text.
class FtpReplyError : public FtpError {
 public:
  FtpReplyError(const std::string& message, int code) : FtpError(message), code_(code) {}
  // The reply's three-digit code, 0 when there was no well-formed code.
  int code() const { return code_; }

 private:
  int code_;
};
class FtpTransientError : public FtpReplyError {
 public:
  using FtpReplyError::FtpReplyError;
};
class FtpPermanentError : public FtpReplyError {
 public:
  using FtpReplyError::FtpReplyError;
};
class FtpUnexpectedReply : public FtpReplyError {
 public:
  using FtpReplyError::FtpReplyError;
};
class FtpProtocolError : public FtpReplyError {
 public:
  using FtpReplyError::FtpReplyError;
};

// A command that would hold CR or LF; nothing was sent. The text never holds the argument.
class FtpRefusedCommand : public FtpError {
 public:
  using FtpError::FtpError;
};
// A reply or listing line that is not valid UTF-8.
class FtpDecodeError : public FtpError {
 public:
  using FtpError::FtpError;
};

// One reply: its code and its lines as received (line ends removed). The lines may hold
// what the server echoed, a password included: show only safe_text(secrets).
struct FtpReply {
  int code = 0;  // 0 when the first line does not start with three digits
  std::vector<std::string> lines;
  // The lines joined by "\n", control characters kept (not for logs).
  std::string text() const;
  // The lines joined by " ", and after the reply code every one of `secrets` replaced by
  // "***" (scrub_reply: in any letter case, split by the line ends, percent-encoded; the
  // whole text after the code when a secret is shorter than 3 characters), then every
  // control character removed: safe for logs and rows.
  std::string safe_text(const std::vector<std::string>& secrets = {}) const;
};

// What a server can make one client hold in memory or wait for.
struct FtpLimits {
  // All lines of one reply together, one byte counted for each line end.
  std::size_t max_reply = 64 * 1024;
  // All lines of one NLST listing together, counted the same way.
  std::size_t max_listing = 1024 * 1024;
  // A transfer must end by its start + transfer_grace_s + (bytes moved so far) /
  // transfer_min_rate. 0 (or less) takes the defaults from the client's time-out: a grace
  // of one time-out, and one BLOCK_SIZE per time-out as the least rate (about 2 KiB/s at
  // 30 s, 6.5 KiB/s at 10 s), so a transfer of the biggest size a caller accepts is bound
  // in proportion to that size.
  double transfer_grace_s = 0;
  double transfer_min_rate = 0;  // bytes per second
};

class FtpClient {
 public:
  static constexpr size_t MAX_LINE = 8192;
  static constexpr size_t BLOCK_SIZE = 65536;

  // Reads a block of at most `cap` bytes into `buf`; returns the count, 0 at the end.
  // May throw; the exception passes through the transfer unchanged.
  using BlockReader = std::function<size_t(char* buf, size_t cap)>;
  // Receives each block of a download in order.
  using BlockSink = std::function<void(std::string_view block)>;

  explicit FtpClient(double timeout_s = 30.0, FtpLimits limits = {});
  // Closes both connections without QUIT.
  ~FtpClient();
  FtpClient(const FtpClient&) = delete;
  FtpClient& operator=(const FtpClient&) = delete;

  double timeout() const { return _timeout_s; }

  // A text that no error text or safe_text of this client may show (an empty one is
  // ignored). login() adds its password itself; a caller adds whatever else a server could
  // echo.
  void add_secret(std::string secret);

  // Opens the control connection to `host` (a name or a literal address) at `port` and
  // reads the greeting, which must be 1xx, 2xx or 3xx. Every address the name resolves to
  // is tried in turn; the last failure is thrown. On a failure nothing stays open. A port
  // outside 1..65535 is an FtpConnectionError (EINVAL) without any connect.
  FtpReply connect(const std::string& host, int port);

  // USER, then PASS when the server asks for it (3xx), then "ACCT " with an empty account
  // when it asks again; the last reply must be 2xx. An empty `user` logs in as
  // "anonymous", with the password "anonymous@" when `password` is empty. `password`
  // becomes a secret of the client (add_secret) before anything is sent.
  FtpReply login(const std::string& user, const std::string& password);

  // Sends one command and reads its reply: 1xx/2xx/3xx are returned, 4xx, 5xx and anything
  // else thrown.
  FtpReply sendcmd(std::string_view command);
  // The same, but the reply must be 2xx (FtpUnexpectedReply otherwise).
  FtpReply voidcmd(std::string_view command);

  FtpReply cwd(std::string_view dir);   // "CWD dir", needs 2xx
  FtpReply mkd(std::string_view dir);   // "MKD dir", needs 2xx
  FtpReply pwd();                       // "PWD", needs 2xx
  FtpReply type_image();                // "TYPE I", needs 2xx
  // "DELE name": the reply must be 250 or 200; another 1xx/2xx/3xx is FtpUnexpectedReply.
  FtpReply dele(std::string_view name);

  // "TYPE I", a passive data connection, "STOR name" (a 2xx before the 1xx is read past;
  // the reply must then be 1xx), the data from `reader` block by block, the data
  // connection closed, and the final reply, which must be 2xx. Nothing read is held beyond
  // one block. An empty source leaves an empty remote file.
  FtpReply stor(std::string_view name, const BlockReader& reader);
  // The same from an open file descriptor (read from its current offset to its end).
  FtpReply stor_fd(std::string_view name, int fd);
  FtpReply stor_bytes(std::string_view name, std::string_view data);

  // "TYPE I", a passive data connection, "RETR name" (1xx as for stor), every block to
  // `sink` until the server closes the data connection, then the final 2xx reply. Holds
  // one block at a time; a sink that must bound the whole throws when it has enough.
  FtpReply retr(std::string_view name, const BlockSink& sink);
  std::string retr_bytes(std::string_view name);

  // "TYPE A" (1xx/2xx/3xx), a passive data connection, "NLST dir" ("NLST" for an empty
  // `dir`), then every listing line as sent with its line end (CR LF, LF or CR) removed,
  // empty lines included, then the final 2xx reply. A line over MAX_LINE or a listing over
  // FtpLimits::max_listing is an FtpProtocolError, invalid UTF-8 an FtpDecodeError.
  std::vector<std::string> nlst(std::string_view dir);

  // "QUIT" (needs 2xx). The connection is closed afterwards whatever happened.
  FtpReply quit();
  // Closes the control connection (and a data connection) without QUIT. Idempotent.
  void close();
  bool is_open() const { return _ctrl >= 0; }

  // The numeric address of the control connection's peer ("127.0.0.1", "::1").
  const std::string& peer_address() const { return _peer_host; }

 private:
  // The reply to the command just sent (or the greeting), classified: 4xx/5xx/other thrown.
  FtpReply _getresp();
  FtpReply _read_reply();
  void _putcmd(std::string_view command);
  // Opens a passive data connection and sends `command` on the control connection; returns
  // the connected data socket (the caller closes it).
  int _transfercmd(std::string_view command);
  int _open_passive();
  // The final reply of a command or transfer, which must be 2xx.
  FtpReply _void_reply(FtpReply r) const;
  std::string _safe(const FtpReply& r) const { return r.safe_text(_secrets); }

  const double _timeout_s;
  const FtpLimits _limits;
  std::vector<std::string> _secrets;
  int _ctrl = -1;
  std::string _peer_host;
  int _peer_family = 0;
  sockaddr_storage _peer_addr{};
  socklen_t _peer_len = 0;
  detail::FtpLineReader _reader{-1, MAX_LINE};
};

namespace detail {
// Port of a "227 ... (h1,h2,h3,h4,p1,p2)" reply (the address part is not used);
// FtpUnexpectedReply when the code is not 227, FtpProtocolError when no port is found;
// their texts are the reply's safe_text(secrets).
int parse_pasv_port(const FtpReply& reply, const std::vector<std::string>& secrets = {});
// Port of a "229 ... (|||port|)" reply; same errors with 229.
int parse_epsv_port(const FtpReply& reply, const std::vector<std::string>& secrets = {});
}  // namespace detail

}  // namespace korvel
