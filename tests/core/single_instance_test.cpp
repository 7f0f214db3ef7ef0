#include "core/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <system_error>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace korvel {
namespace {

using testsupport::TempDir;

TEST(SingleInstanceSanitizeTest, KeyTable) {
  struct Case {
    std::string esn, key;
  };
  const std::vector<Case> cases = {
      {"", "unknown"},
      {"0123ABCDEF", "0123ABCDEF"},
      {"192.168.1.100", "192_168_1_100"},
      {"192-168-1-100", "192_168_1_100"},
      {"a b/c..d", "a_b_c__d"},          // one "_" per character, runs not merged
      {" x ", "_x_"},                     // nothing trimmed
      {"../etc", "___etc"},               // never a path
      {"Zürich", "Zürich"},               // letters of any script stay
      {"\xd9\xa1\xd9\xa2", "\xd9\xa1\xd9\xa2"},  // Arabic-Indic digits one and two
      {"\xe2\x82\xac", "_"},              // the euro sign is one character
      {"x\xffy", "x_y"},                  // an undecodable byte is one character
  };
  for (const auto& c : cases) EXPECT_EQ(ScannerInstanceLock::_sanitize(c.esn), c.key) << c.esn;
}

class SingleInstanceLockTest : public ::testing::Test {
 protected:
  std::string lock_file(const std::string& key) {
    return ScannerInstanceLock::lock_file_path(dir_.path(), key);
  }
  TempDir dir_;
};

TEST_F(SingleInstanceLockTest, SameEsnTwiceKeepsTheLock) {
  ScannerInstanceLock lock(dir_.path());
  ASSERT_TRUE(lock.acquire("ABC123"));
  EXPECT_EQ(lock.lock_path(), lock_file("ABC123"));
  // The second acquire must not reopen the file: remove it and see it is not recreated.
  ASSERT_TRUE(fs::remove(lock_file("ABC123")));
  EXPECT_TRUE(lock.acquire("ABC123"));
  EXPECT_FALSE(fs::exists(lock_file("ABC123")));
  EXPECT_EQ(lock.held_esn(), "ABC123");
}

TEST_F(SingleInstanceLockTest, SecondObjectWaitsForRelease) {
  ::umask(022);
  ScannerInstanceLock first(dir_.path()), second(dir_.path());
  ASSERT_TRUE(first.acquire("ESN1"));
  EXPECT_FALSE(second.acquire("ESN1"));
  EXPECT_EQ(second.held_esn(), std::nullopt);
  first.release();
  first.release();  // harmless
  EXPECT_EQ(first.held_esn(), std::nullopt);
  // The file outlives the lock, empty, and is taken at once.
  struct stat st {};
  ASSERT_EQ(stat(lock_file("ESN1").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(second.acquire("ESN1"));
}

TEST_F(SingleInstanceLockTest, AcquiringAnotherEsnGivesUpTheFirst) {
  ScannerInstanceLock mine(dir_.path()), other(dir_.path()), third(dir_.path());
  ASSERT_TRUE(mine.acquire("A"));
  ASSERT_TRUE(other.acquire("B"));
  EXPECT_FALSE(mine.acquire("B"));
  EXPECT_EQ(mine.held_esn(), std::nullopt);
  EXPECT_TRUE(third.acquire("A"));  // A was released before B was tried
}

TEST_F(SingleInstanceLockTest, PunctuationVariantsShareOneLock) {
  ScannerInstanceLock mine(dir_.path()), other(dir_.path());
  ASSERT_TRUE(mine.acquire("192.168.1.100"));
  EXPECT_FALSE(other.acquire("192-168-1-100"));
  // Re-keying our own lock releases and reopens the same file.
  EXPECT_TRUE(mine.acquire("192-168-1-100"));
  EXPECT_EQ(mine.held_esn(), "192-168-1-100");
  EXPECT_EQ(mine.lock_path(), lock_file("192_168_1_100"));
}

TEST_F(SingleInstanceLockTest, EmptyEsnUsesUnknownKey) {
  ScannerInstanceLock lock(dir_.path());
  ASSERT_TRUE(lock.acquire(""));
  EXPECT_EQ(lock.held_esn(), "");
  EXPECT_TRUE(fs::exists(dir_.file("vizoruvuziraz_unknown.lock")));
}

TEST_F(SingleInstanceLockTest, PlantedSymlinkIsNotFollowed) {
  std::string victim = dir_.file("victim");
  fs::create_symlink(victim, lock_file("ESN"));
  ScannerInstanceLock lock(dir_.path());
  EXPECT_THROW(lock.acquire("ESN"), std::system_error);
  EXPECT_FALSE(fs::exists(victim));
  EXPECT_EQ(lock.held_esn(), std::nullopt);

  // Nor does a link to an existing file give a lock on it.
  testsupport::write_file(victim, "data");
  EXPECT_THROW(lock.acquire("ESN"), std::system_error);
  EXPECT_EQ(testsupport::read_file(victim), "data");
}

TEST_F(SingleInstanceLockTest, NonRegularFileIsRefused) {
  ASSERT_EQ(mkfifo(lock_file("FIFO").c_str(), 0644), 0);
  fs::create_directory(lock_file("DIR"));
  ScannerInstanceLock lock(dir_.path());
  EXPECT_THROW(lock.acquire("FIFO"), std::system_error);
  EXPECT_THROW(lock.acquire("DIR"), std::system_error);
  EXPECT_EQ(lock.held_esn(), std::nullopt);
}

TEST_F(SingleInstanceLockTest, HeldLockIsReleasedBeforeAFailingOpenRaises) {
  ScannerInstanceLock lock(dir_.path()), other(dir_.path());
  ASSERT_TRUE(lock.acquire("A"));
  fs::create_symlink(dir_.file("x"), lock_file("B"));
  EXPECT_THROW(lock.acquire("B"), std::system_error);
  EXPECT_EQ(lock.held_esn(), std::nullopt);
  EXPECT_TRUE(other.acquire("A"));
}

// Runs `body` in a child process and returns its exit status (or 128 + signal).
int run_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(SingleInstanceLockTest, OtherProcessExcludedUntilItEnds) {
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const std::string dir = dir_.path();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ScannerInstanceLock lock(dir);
    char c = lock.acquire("SCANNER9") ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(go[0], &c, 1);  // held until the parent says
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  ScannerInstanceLock lock(dir);
  EXPECT_FALSE(lock.acquire("SCANNER9"));
  // The holder dies without releasing anything: the lock ends with it.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(lock.acquire("SCANNER9"));
  // And now the other way round: a new process cannot take it from us.
  EXPECT_EQ(run_child([&] { return ScannerInstanceLock(dir).acquire("SCANNER9") ? 1 : 0; }), 0);
  lock.release();
  EXPECT_EQ(run_child([&] { return ScannerInstanceLock(dir).acquire("SCANNER9") ? 0 : 1; }), 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

TEST_F(SingleInstanceLockTest, UnwritableFileOfAnotherUserRaises) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ScannerInstanceLock(dir_.path()).acquire("OWNED");  // a root-owned 0644 file
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string dir = dir_.path();
  int rc = run_child([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
    try {
      ScannerInstanceLock(dir).acquire("OWNED");
      return 1;
    } catch (const std::system_error& e) {
      return e.code().value() == EACCES ? 0 : 3;
    }
  });
  EXPECT_EQ(rc, 0);
}

TEST(SingleInstanceTempDirTest, SystemFolderIsAUsableAbsoluteFolder) {
  const std::string& dir = detail::system_temp_dir();
  EXPECT_TRUE(fs::path(dir).is_absolute()) << dir;
  EXPECT_TRUE(fs::is_directory(dir)) << dir;
  // The production path: a lock file in that folder.
  ScannerInstanceLock lock;
  std::string esn = "trelane-test-" + std::to_string(getpid());
  ASSERT_TRUE(lock.acquire(esn));
  EXPECT_EQ(lock.lock_path(), ScannerInstanceLock::lock_file_path(dir, ScannerInstanceLock::_sanitize(esn)));
  std::string path = *lock.lock_path();
  lock.release();
  fs::remove(path);
}

}  // namespace
}  // namespace korvel
