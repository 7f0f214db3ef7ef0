/*
 * Checks a size-capped log file by writing blocks and reading back the live file and its numbered
 * backups, where .1 is the newest. Each test works in its own temporary folder, and open() comes
 * before the first write.
 */
#include "core/platform/capped_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <system_error>

#include "support/test_support.h"

namespace {

TEST(CappedFile, RotatesBeforeABlockThatWouldReachTheCap) {
  testsupport::TempDir dir;
  korvel::CappedFile f(dir.file("x.log"), /*max_bytes=*/100, /*backups=*/2);
  f.open(false);
  const std::string block(40, 'a');
  f.write_block(block);  // 40
  f.write_block(block);  // 80
  f.write_block("b");    // 81
  f.write_block(std::string(30, 'c'));  // would reach 111: rotate
  EXPECT_EQ(testsupport::read_file(dir.file("x.log")), std::string(30, 'c'));
  EXPECT_EQ(testsupport::read_file(dir.file("x.log.1")).size(), 81u);
  // A continuation announced in advance stays with its head.
  f.write_block("head", /*expected_more=*/80);
  // The 30 bytes present plus 4 plus the announced 80 make 114, so the rotation came before the
  // head, which alone would have fitted at 34.
  EXPECT_EQ(testsupport::read_file(dir.file("x.log")), "head");
  f.write_block(std::string(80, 'd'), 0, /*may_rotate=*/false);
  EXPECT_EQ(testsupport::read_file(dir.file("x.log")).size(), 84u);
  EXPECT_EQ(testsupport::read_file(dir.file("x.log.2")).size(), 81u) << "two backups kept";
  // 84 + 90 = 174 passes the cap: the 84 bytes move to .1, the 30 c's to .2, and the 81-byte
  // oldest backup is dropped.
  f.write_block(std::string(90, 'e'));
  EXPECT_EQ(testsupport::read_file(dir.file("x.log.2")), std::string(30, 'c'));
}

TEST(CappedFile, FreshStartKeepsTheLastRunAndWritesAfterCloseFail) {
  testsupport::TempDir dir;
  testsupport::write_file(dir.file("h.log"), "last run");
  korvel::CappedFile f(dir.file("h.log"));
  f.open(/*start_fresh=*/true);
  EXPECT_EQ(testsupport::read_file(dir.file("h.log")), "");
  EXPECT_EQ(testsupport::read_file(dir.file("h.log.1")), "last run");
  f.write_block("x");
  f.close();
  EXPECT_FALSE(f.is_open());
  // A closed file throws instead of reopening itself, and the read below shows that the refused
  // block left no bytes.
  EXPECT_THROW(f.write_block("y"), std::system_error);
  EXPECT_EQ(testsupport::read_file(dir.file("h.log")), "x");
  // An empty file of the last run leaves no backup behind.
  korvel::CappedFile g(dir.file("empty.log"));
  testsupport::write_file(dir.file("empty.log"), "");
  g.open(true);
  EXPECT_NE(::access(dir.file("empty.log.1").c_str(), F_OK), 0);
}

}  // namespace
