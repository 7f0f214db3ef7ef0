/*
 * Runs a test peer as a child process. spawn_peer() prepares arguments and environment, forks, and
 * hands back the pid with the read end of a pipe; end_peer() later signals that pid and reaps it.
 */
#include "peers/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace testpeers {

namespace {

// The result points into `texts`, which must stay alive and unchanged while it is used. The final
// null is the terminator execve needs.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Waits up to `timeout_s` for the child to end; true when it has been reaped.
bool reap_within(pid_t pid, double timeout_s) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // A pidfd turns readable when its process ends, so poll gives a wait with a timeout: 5.0 s
  // becomes 5000 ms.
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(timeout_s * 1000));
    } while (rc < 0 && errno == EINTR);
    ::close(pidfd);
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // ECHILD means there is no such child left to reap, which counts as ended.
  return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

PeerChild spawn_peer(const PeerCommand& cmd) {
  // Everything the child needs is built before fork: only async-signal-safe calls follow it.
  std::vector<std::string> args = cmd.args;
  std::vector<char*> argv = pointers(args);
  std::vector<std::string> env = cmd.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp = pointers(env);
  // An env that is set but empty gives the child an empty environment; only an unset one passes
  // ours on.
  char** child_env = cmd.env ? envp.data() : environ;
  const int other_fd = cmd.piped_fd == 1 ? 2 : 1;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, cmd.death_signal);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid shows that.
    if (::getppid() != parent) ::_exit(127);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      if (cmd.other_to_null) ::dup2(devnull, other_fd);
    }
    ::dup2(fds[1], cmd.piped_fd);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execve(argv[0], argv.data(), child_env);
    ::_exit(127);
  }
  ::close(fds[1]);
  return PeerChild{pid, fds[0]};
}

void end_peer(pid_t pid, double grace_s) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGCONT);
  if (!reap_within(pid, grace_s)) {
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this wait has no time limit.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace testpeers
