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
// caller for longer than the bound per reply. Name resolution uses the system resolver and
// is bounded by its own settings.
//
// Failure classes (every failure is an FtpError):
// - FtpConnectionError: the operating system failed us: name not resolved, refused, reset,
//   unreachable, broken pipe, or a time-out. Callers that retry retry on this class.
// - FtpReplyError: the server answered, but not as the step needs: FtpTransientError (4xx),
//   FtpPermanentError (5xx), FtpUnexpectedReply (1xx/2xx/3xx where another class was
//   needed), FtpProtocolError (a malformed reply, an over-long line, the server closing the
//   control connection while a reply was awaited).
// - Neither: FtpRefusedCommand (CR or LF in a command) and FtpDecodeError (invalid UTF-8).
//
// Secrets and logs: no error text ever contains a command argument, so the PASS argument
// cannot leak through one. A reply error's what() is the server's reply (code included)
// with every control character removed and the lines of a multi-line reply joined by a
// blank, safe to log and to store. The client itself logs nothing.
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

// One reply: its code and its lines as received (line ends removed).
struct FtpReply {
  int code = 0;  // 0 when the first line does not start with three digits
  std::vector<std::string> lines;
  // The lines joined by "\n", control characters kept (not for logs).
  std::string text() const;
  // The lines joined by " " with every control character removed: safe for logs and rows.
  std::string safe_text() const;
};

// `text` without C0 control characters, DEL and C1 control characters (U+0080..U+009F);
// CR and LF become nothing. Valid UTF-8 in, valid UTF-8 out.
std::string strip_control_chars(std::string_view text);

class FtpClient {
 public:
  static constexpr size_t MAX_LINE = 8192;
  static constexpr size_t BLOCK_SIZE = 65536;

  // Reads a block of at most `cap` bytes into `buf`; returns the count, 0 at the end.
  // May throw; the exception passes through the transfer unchanged.
  using BlockReader = std::function<size_t(char* buf, size_t cap)>;
  // Receives each block of a download in order.
  using BlockSink = std::function<void(std::string_view block)>;

  explicit FtpClient(double timeout_s = 30.0);
  // Closes both connections without QUIT.
  ~FtpClient();
  FtpClient(const FtpClient&) = delete;
  FtpClient& operator=(const FtpClient&) = delete;

  double timeout() const { return _timeout_s; }

  // Opens the control connection to `host` (a name or a literal address) at `port` and
  // reads the greeting, which must be 1xx, 2xx or 3xx. Every address the name resolves to
  // is tried in turn; the last failure is thrown. On a failure nothing stays open. A port
  // outside 1..65535 is an FtpConnectionError (EINVAL) without any connect.
  FtpReply connect(const std::string& host, int port);

  // USER, then PASS when the server asks for it (3xx), then "ACCT " with an empty account
  // when it asks again; the last reply must be 2xx. An empty `user` logs in as
  // "anonymous", with the password "anonymous@" when `password` is empty.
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
  // `sink` until the server closes the data connection, then the final 2xx reply.
  FtpReply retr(std::string_view name, const BlockSink& sink);
  std::string retr_bytes(std::string_view name);

  // "TYPE A" (1xx/2xx/3xx), a passive data connection, "NLST dir" ("NLST" for an empty
  // `dir`), then every listing line as sent with its line end (CR LF, LF or CR) removed,
  // empty lines included, then the final 2xx reply. A line over MAX_LINE is an
  // FtpProtocolError, invalid UTF-8 an FtpDecodeError.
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

  const double _timeout_s;
  int _ctrl = -1;
  std::string _peer_host;
  int _peer_family = 0;
  sockaddr_storage _peer_addr{};
  socklen_t _peer_len = 0;
  detail::FtpLineReader _reader{-1, MAX_LINE};
};

namespace detail {
// Port of a "227 ... (h1,h2,h3,h4,p1,p2)" reply (the address part is not used);
// FtpUnexpectedReply when the code is not 227, FtpProtocolError when no port is found.
int parse_pasv_port(const FtpReply& reply);
// Port of a "229 ... (|||port|)" reply; same errors with 229.
int parse_epsv_port(const FtpReply& reply);
}  // namespace detail

}  // namespace korvel
