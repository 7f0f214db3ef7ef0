// Starting and ending the process of a test peer (pyftpdlib, the S3 peer, ...): one place
// for the fork/exec, the pipe its ready line comes through, and the ending by process id.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testpeers {

struct PeerCommand {
  std::vector<std::string> args;  // args[0]: the program, by its full path
  // "NAME=value" each; none: this process's environment.
  std::optional<std::vector<std::string>> env;
  int piped_fd = 1;             // the child's stdout (1) or stderr (2), sent to the pipe
  bool other_to_null = false;   // the other of the two goes to /dev/null instead of ours
  int death_signal = SIGTERM;   // sent to the child when the test process dies
};

struct PeerChild {
  pid_t pid = -1;
  int out_fd = -1;  // read end of the pipe; the caller closes it
};

// Forks and execs `cmd` with standard input on /dev/null and no descriptor of ours beyond
// the three standard ones. Throws std::runtime_error when the pipe or the fork fails; a
// failed exec shows as a child that ends with status 127 and writes nothing.
PeerChild spawn_peer(const PeerCommand& cmd);

// SIGTERM (and SIGCONT, so that a stopped peer can act on it) to `pid`, waits up to
// `grace_s` for it to end, then SIGKILL; always reaps it.
void end_peer(pid_t pid, double grace_s = 5.0);

}  // namespace testpeers
