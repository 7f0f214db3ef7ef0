// Helpers for benchmarks that measure whole processes: start a child with pipes, read its
// memory figures while it runs, and collect its CPU time and peak memory when it ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace benchproc {

struct Child {
  pid_t pid = -1;
  int to_child = -1;    // its standard input
  int from_child = -1;  // its standard output
};

// Starts `argv` with its standard input and output on pipes and its standard error in
// `stderr_path`.
inline Child spawn(const std::vector<std::string>& argv, const std::string& stderr_path) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) dup2(err, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  return Child{pid, in[1], out[0]};
}

// One line from the child's standard output ("" at its end).
inline std::string read_line(const Child& c) {
  std::string line;
  char ch;
  while (read(c.from_child, &ch, 1) == 1) {
    if (ch == '\n') return line;
    line.push_back(ch);
  }
  return line;
}

inline void write_line(const Child& c, const std::string& line) {
  std::string l = line + "\n";
  (void)!write(c.to_child, l.data(), l.size());
}

// Memory of a running process, in KiB: resident now, its high-water mark, and what is
// private to it (pages no other process shares: its own heap, stacks and written data).
struct Memory {
  long rss_kb = 0;
  long hwm_kb = 0;
  long private_kb = 0;
  long anon_kb = 0;  // resident anonymous memory: heap, stacks, written data
};

inline long field_kb(const std::string& text, const std::string& name) {
  size_t at = text.find("\n" + name + ":");
  if (at == std::string::npos) return 0;
  return std::strtol(text.c_str() + at + name.size() + 2, nullptr, 10);
}

inline Memory memory_of(pid_t pid) {
  Memory m;
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << "\n" << in.rdbuf();
    return ss.str();
  };
  std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  m.rss_kb = field_kb(status, "VmRSS");
  m.hwm_kb = field_kb(status, "VmHWM");
  m.anon_kb = field_kb(status, "RssAnon");
  std::string rollup = slurp("/proc/" + std::to_string(pid) + "/smaps_rollup");
  m.private_kb = field_kb(rollup, "Private_Clean") + field_kb(rollup, "Private_Dirty");
  return m;
}

// Context switches of all the process's threads so far: each is a wake-up (or a preemption).
inline long context_switches(pid_t pid) {
  long total = 0;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(task.path() / "status");
    std::stringstream ss;
    ss << "\n" << in.rdbuf();
    total += field_kb(ss.str(), "voluntary_ctxt_switches") +
             field_kb(ss.str(), "nonvoluntary_ctxt_switches");
  }
  return total;
}

struct Usage {
  double cpu_s = 0;      // user + system
  long max_rss_kb = 0;   // peak resident set
  int status = 0;
};

inline Usage wait_for(pid_t pid) {
  Usage u;
  struct rusage ru {};
  int status = 0;
  while (wait4(pid, &status, 0, &ru) < 0) {
  }
  u.cpu_s = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
            ru.ru_stime.tv_usec / 1e6;
  u.max_rss_kb = ru.ru_maxrss;
  u.status = status;
  return u;
}

inline void close_child(Child& c) {
  if (c.to_child >= 0) close(c.to_child);
  if (c.from_child >= 0) close(c.from_child);
  c.to_child = c.from_child = -1;
}

}  // namespace benchproc
