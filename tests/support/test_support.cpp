/*
 * Gives tests temporary folders, polling, shell output, time parsing, tone synthesis, whole-file
 * I/O and a time-bounded forked call. The helpers share no state. In the forked call, text travels
 * from child to parent through a pipe, and end of file on that pipe tells the parent that the
 * child is done.
 */
#include "support/test_support.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "trelane-test-XXXXXX").string();
  // mkdtemp replaces the X's inside `tmpl` itself, so the path is taken only after it succeeds.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

bool wait_until(const std::function<bool()>& pred, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (true) {
    if (pred()) return true;
    // One last check catches a condition that came true after the test above; even a zero time-out
    // evaluates `pred`.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

double epoch_of(const std::string& iso) {
  struct tm t {};
  const char* end = strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%S", &t);
  if (!end) throw std::runtime_error("bad test time " + iso);
  // `end` points at the dot, so ".25" becomes "0.25"; other trailing text, such as "Z", is
  // ignored.
  double frac = *end == '.' ? std::stod(std::string("0") + end) : 0.0;
  return static_cast<double>(timegm(&t)) + frac;
}

std::string sine_pcm(int samples, double hz, int offset, double amplitude) {
  std::string pcm(static_cast<size_t>(samples) * 2, '\0');
  for (int i = 0; i < samples; ++i) {
    // `offset` keeps the phase continuous across chunks: at 440 Hz, 160 samples span 8.8 cycles,
    // so the next chunk must start at offset 160.
    auto v = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * (i + offset) / 8000.0));
    pcm[2 * i] = static_cast<char>(v & 0xFF);
    pcm[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
  }
  return pcm;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::optional<std::string> run_in_child(const std::function<std::string()>& body, double bound_s) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    try {
      out = body();
    } catch (const std::exception& e) {
      out = std::string("threw: ") + e.what();
    }
    // A pipe may accept only part of the text, so writing resumes at `done`.
    for (size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  bool finished = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(bound_s);
  while (true) {
    // Recomputed on each pass, so a child that keeps sending output cannot extend the bound.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file needs every write end closed, which is why the parent closed its own copy after
    // the fork.
    if (n <= 0) {
      finished = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // Killing comes before waitpid, which would otherwise block on a stuck child.
  if (!finished) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Partial output from a killed child is dropped.
  if (!finished) return std::nullopt;
  return out;
}

}  // namespace testsupport
