#include "service/config_paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/test_support.h"

namespace trelane {
namespace {

// Sets or unsets an environment variable for the scope of a test.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

mode_t mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ConfigPathsDirs, OptionWinsOverEnvironmentAndMissingParentsAreCreatedPrivate) {
  testsupport::TempDir tmp;
  EnvVar env("TRELANE_HOME", (tmp.path() + "/ignored").c_str());
  const std::string dir = tmp.path() + "/srv/x";
  EXPECT_EQ(config_paths::apply(dir), dir + "/trelane.ini");
  EXPECT_EQ(config_paths::db_path(dir), dir + "/trelane.db");
  EXPECT_EQ(mode_of(tmp.path() + "/srv"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_NE(::access((tmp.path() + "/ignored").c_str(), F_OK), 0);
}

TEST(ConfigPathsDirs, DefaultDirectoryFromEnvironmentOrHome) {
  testsupport::TempDir tmp;
  {
    EnvVar env("TRELANE_HOME", "~/svc");
    EXPECT_EQ(config_paths::default_config_dir(), "~/svc");  // used unchanged
  }
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    EnvVar env("TRELANE_HOME", value);
    EnvVar home("HOME", tmp.path().c_str());
    EXPECT_EQ(config_paths::default_config_dir(), tmp.path() + "/.config/trelane");
    EXPECT_EQ(config_paths::apply(), tmp.path() + "/.config/trelane/trelane.ini");
  }
}

TEST(ConfigPathsDirs, EmptyAndRelativePathsStayAsGiven) {
  EXPECT_EQ(config_paths::apply(std::string()), "trelane.ini");
  EXPECT_EQ(config_paths::db_path(std::string()), "trelane.db");
  EXPECT_EQ(config_paths::join("a/", "trelane.db"), "a/trelane.db");
  testsupport::TempDir tmp;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  std::string ini = config_paths::apply(std::string("rel/conf"));
  bool is_dir = ::access("rel/conf", F_OK) == 0;
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(ini, "rel/conf/trelane.ini");
  EXPECT_TRUE(is_dir);
}

TEST(ConfigPathsDirs, FileInTheWayIsAClearError) {
  testsupport::TempDir tmp;
  testsupport::write_file(tmp.file("plain"), "x");
  for (const std::string& dir : {tmp.file("plain"), tmp.file("plain") + "/below"}) {
    try {
      config_paths::apply(dir);
      ADD_FAILURE() << "no error for " << dir;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("Cannot use configuration directory " + dir), std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find("Not a directory"), std::string::npos) << e.what();
    }
  }
}

// One holder at a time: a second lock on the directory, also by another opening in the same
// process, is refused with the holder's id; the directory is free once the holder lets go.
TEST(ConfigPathsLock, OneHolderAtATimeNamedByItsProcessId) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path() + "/cfg";
  const std::string file = dir + "/trelane.lock";
  {
    config_paths::DirLock held = config_paths::lock(dir);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(testsupport::read_file(file), std::to_string(::getpid()) + "\n");
    try {
      config_paths::lock(dir);
      ADD_FAILURE() << "a second lock was granted";
    } catch (const config_paths::ConfigDirInUse& e) {
      EXPECT_EQ(e.dir(), dir);
      EXPECT_EQ(e.pid(), std::optional<long>(::getpid()));
      EXPECT_EQ(std::string(e.what()), "Configuration directory " + dir +
                                           " is already in use by another trelane service (pid " +
                                           std::to_string(::getpid()) + ")");
    }
    // The refused attempt left the holder's id in place.
    EXPECT_EQ(testsupport::read_file(file), std::to_string(::getpid()) + "\n");
  }
  // A file left by an earlier holder is taken over, its old content replaced.
  testsupport::write_file(file, "999999999\n");
  config_paths::DirLock again = config_paths::lock(dir);
  EXPECT_EQ(testsupport::read_file(file), std::to_string(::getpid()) + "\n");
}

TEST(ConfigPathsLock, AnUnusableDirectoryIsTheOperatorsError) {
  testsupport::TempDir tmp;
  testsupport::write_file(tmp.file("plain"), "x");
  ::mkdir(tmp.file("cfg").c_str(), 0700);
  ::mkdir(tmp.file("cfg/trelane.lock").c_str(), 0700);  // the lock file cannot be opened
  struct Case {
    std::string dir, reason;
  } cases[] = {
      {tmp.file("plain"), "[Errno 20] Not a directory: '" + tmp.file("plain") + "'"},
      {tmp.file("cfg"), "[Errno 21] Is a directory: '" + tmp.file("cfg/trelane.lock") + "'"},
  };
  for (const auto& c : cases) {
    try {
      config_paths::lock(c.dir);
      ADD_FAILURE() << "no error for " << c.dir;
    } catch (const config_paths::UnusableConfigDir& e) {
      EXPECT_EQ(e.dir(), c.dir);
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_EQ(std::string(e.what()), "Cannot use configuration directory " + c.dir + ": " + c.reason);
    }
  }
}

// The lock file is truncated and given the pid: whatever stands at its name other than a
// plain file of its own is refused, and what it points at stays as it was.
TEST(ConfigPathsLock, NeverWritesThroughWhatIsPlantedAtItsName) {
  struct Case {
    const char* name;
    void (*plant)(const std::string& at, const std::string& victim);
    const char* reason;
  } cases[] = {
      {"symbolic link", [](const std::string& at, const std::string& v) { std::filesystem::create_symlink(v, at); },
       " is a symbolic link; remove it"},
      {"dangling symbolic link",
       [](const std::string& at, const std::string& v) { std::filesystem::create_symlink(v + ".new", at); },
       " is a symbolic link; remove it"},
      {"hard link", [](const std::string& at, const std::string& v) { std::filesystem::create_hard_link(v, at); },
       " has other hard links; remove it"},
      {"FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       " is not a regular file; remove it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    const std::string dir = tmp.file("cfg"), victim = tmp.file("victim"), at = dir + "/trelane.lock";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    testsupport::write_file(victim, "precious\n");
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    c.plant(at, victim);
    try {
      config_paths::lock(dir);
      ADD_FAILURE() << "the lock was taken";
    } catch (const config_paths::UnusableConfigDir& e) {
      EXPECT_EQ(e.reason(), at + c.reason);
    }
    EXPECT_EQ(testsupport::read_file(victim), "precious\n");
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_FALSE(std::filesystem::exists(victim + ".new"));
  }
}

// Which folders other users can write, as the start-up warning names them.
TEST(ConfigPathsOpenFolders, GroupOrWorldWritableFoldersAreNamedWithTheirMode) {
  testsupport::TempDir tmp;
  const std::string mine = tmp.file("mine"), group = tmp.file("group"), open = tmp.file("open");
  for (const auto& [dir, mode] : {std::pair<std::string, mode_t>{mine, 0755}, {group, 0770}, {open, 01777}}) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
  }
  testsupport::write_file(tmp.file("plain"), "");
  struct Case {
    std::string config, recordings, expected;
  } cases[] = {
      {mine, mine, ""},
      {mine, mine + "/not/yet", ""},
      {group, mine, "the configuration folder " + group + " (mode 0770)"},
      {mine, open, "the recordings folder " + open + " (mode 1777)"},
      {open, group + "/", "the configuration folder " + open + " (mode 1777) and the recordings folder " + group +
                              "/ (mode 0770)"},
      // Not made yet: whoever can write where it will be made can make it first.
      {mine, open + "/rec/2024", "the recordings folder " + open + "/rec/2024 (to be made in " + open + ", mode 1777)"},
      // Not a folder at all: its users report that.
      {mine, tmp.file("plain"), ""},
      {mine, tmp.file("plain") + "/below", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config + " " + c.recordings);
    EXPECT_EQ(config_paths::folders_open_to_others(c.config, c.recordings), c.expected);
  }
}

// A folder only its user can write is no safer than the folders above it and its owner:
// whoever owns it, or can rename it away in a folder above without the sticky bit, can put
// their own in its place.
TEST(ConfigPathsOpenFolders, ForeignOwnersAndOpenFoldersAboveAreNamedUpToTheRoot) {
  testsupport::TempDir tmp;
  const std::string open = tmp.file("open"), sticky = tmp.file("sticky"), mine = tmp.file("mine");
  for (const auto& [dir, mode] : {std::pair<std::string, mode_t>{open, 0777}, {sticky, 01777}, {mine, 0755},
                                  {open + "/private", 0700}, {open + "/private/deeper", 0700},
                                  {sticky + "/private", 0700}, {mine + "/private", 0700}}) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0) << dir;
  }
  // A link from a private folder into the open one: the folder it leads to can be swapped.
  ASSERT_EQ(::symlink((open + "/private").c_str(), (mine + "/link").c_str()), 0);
  struct Case {
    std::string config, recordings, expected;
  } cases[] = {
      {mine + "/private", sticky + "/private", ""},
      {open + "/private", mine, "the configuration folder " + open + "/private (inside " + open + ", mode 0777)"},
      // Every open folder above is named, however far up.
      {open + "/private/deeper", mine + "/not/yet",
       "the configuration folder " + open + "/private/deeper (inside " + open + ", mode 0777)"},
      {mine, open + "/private/deeper/not/yet",
       "the recordings folder " + open + "/private/deeper/not/yet (inside " + open + ", mode 0777)"},
      {mine + "/link", mine,
       "the configuration folder " + mine + "/link (inside " + open + ", mode 0777)"},
      {open + "/private/../private", mine,
       "the configuration folder " + open + "/private/../private (inside " + open + ", mode 0777)"},
      // The folder itself and the one above: each is named.
      {mine, open + "/rec",
       "the recordings folder " + open + "/rec (to be made in " + open + ", mode 0777)"},
      {sticky, open + "/private",
       "the configuration folder " + sticky + " (mode 1777) and the recordings folder " + open +
           "/private (inside " + open + ", mode 0777)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config + " " + c.recordings);
    EXPECT_EQ(config_paths::folders_open_to_others(c.config, c.recordings), c.expected);
  }

  // Relative paths are walked from the working directory.
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(open + "/private");
  const std::string relative = config_paths::folders_open_to_others("deeper", "");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(relative, "the configuration folder deeper (inside " + open + ", mode 0777) and the recordings folder . "
                      "(inside " + open + ", mode 0777)");
}

TEST(ConfigPathsOpenFolders, FoldersOwnedByAnotherUserAreNamedWithTheirOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user takes root";
  testsupport::TempDir tmp;
  // The README's trial folder made first by someone else: mkdir -p succeeds on it silently.
  const std::string theirs = tmp.file("theirs"), mine = tmp.file("mine");
  for (const std::string& dir : {theirs, theirs + "/private", mine}) ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const uid_t nobody = 65534;
  ASSERT_EQ(::chown(theirs.c_str(), nobody, nobody), 0);
  const struct passwd* pw = ::getpwuid(nobody);
  const std::string owner = pw ? std::string(pw->pw_name) : "uid 65534";
  struct Case {
    std::string config, recordings, expected;
  } cases[] = {
      {theirs, mine, "the configuration folder " + theirs + " (owned by " + owner + ")"},
      {mine, theirs + "/recordings",
       "the recordings folder " + theirs + "/recordings (to be made in " + theirs + ", owned by " + owner + ")"},
      // Ours, but in a folder its owner can empty and refill.
      {theirs + "/private", mine, "the configuration folder " + theirs + "/private (inside " + theirs +
                                      ", owned by " + owner + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config + " " + c.recordings);
    EXPECT_EQ(config_paths::folders_open_to_others(c.config, c.recordings), c.expected);
  }
  ASSERT_EQ(::chmod(theirs.c_str(), 0770), 0);
  EXPECT_EQ(config_paths::folders_open_to_others(theirs, mine),
            "the configuration folder " + theirs + " (owned by " + owner + ", mode 0770)");
}

// A link on the way is judged as a link, not as the folder it leads to: one that another
// user owns can be pointed elsewhere by them at will (in a sticky folder such as /tmp they
// may remove and remake their own entries), and whoever then holds the folder holds
// trelane.ini. The link is named with its owner, beside what is said of the folders.
TEST(ConfigPathsOpenFolders, LinksOwnedByAnotherUserOnTheWayAreNamedWithTheirOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user takes root";
  testsupport::TempDir tmp;
  const std::string sticky = tmp.file("sticky"), mine = tmp.file("mine"), open = tmp.file("open");
  for (const auto& [dir, mode] : {std::pair<std::string, mode_t>{sticky, 01777}, {mine, 0755}, {mine + "/cfg", 0700},
                                  {mine + "/cfg/sub", 0700}, {open, 0777}}) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0) << dir;
  }
  const uid_t nobody = 65534;
  const struct passwd* pw = ::getpwuid(nobody);
  const std::string owner = pw ? std::string(pw->pw_name) : "uid 65534";
  const std::string theirs = sticky + "/cfg", ours = sticky + "/ours", chain = sticky + "/chain";
  // Theirs leads into our private folder; ours (root's) leads there too; the chain is ours
  // but leads through theirs, by a relative text.
  ASSERT_EQ(::symlink((mine + "/cfg").c_str(), theirs.c_str()), 0);
  ASSERT_EQ(::lchown(theirs.c_str(), nobody, nobody), 0);
  ASSERT_EQ(::symlink((mine + "/cfg").c_str(), ours.c_str()), 0);
  ASSERT_EQ(::symlink("cfg/sub", chain.c_str()), 0);
  struct Case {
    std::string config, recordings, expected;
  } cases[] = {
      {theirs, mine, "the configuration folder " + theirs + " (a link owned by " + owner + ")"},
      {theirs + "/sub", mine,
       "the configuration folder " + theirs + "/sub (through the link " + theirs + ", owned by " + owner + ")"},
      {mine, theirs + "/not/yet",
       "the recordings folder " + theirs + "/not/yet (through the link " + theirs + ", owned by " + owner + ")"},
      {chain, mine, "the configuration folder " + chain + " (through the link " + theirs + ", owned by " + owner + ")"},
      {sticky + "/./cfg/../cfg", mine, "the configuration folder " + sticky + "/./cfg/../cfg (through the link " +
                                           theirs + ", owned by " + owner + ")"},
      // Links of root or of the service's user, and the folders they lead to, are as before.
      {ours, mine, ""},
      {ours + "/sub", sticky, "the recordings folder " + sticky + " (mode 1777)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config + " " + c.recordings);
    EXPECT_EQ(config_paths::folders_open_to_others(c.config, c.recordings), c.expected);
  }
  // Beside what is said of an open folder, the link is named too.
  ASSERT_EQ(::mkdir((open + "/cfg").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((open + "/cfg").c_str(), (sticky + "/open").c_str()), 0);
  ASSERT_EQ(::lchown((sticky + "/open").c_str(), nobody, nobody), 0);
  EXPECT_EQ(config_paths::folders_open_to_others(sticky + "/open", mine),
            "the configuration folder " + sticky + "/open (inside " + open + ", mode 0777) and the configuration "
            "folder " + sticky + "/open (a link owned by " + owner + ")");
}

}  // namespace
}  // namespace trelane
