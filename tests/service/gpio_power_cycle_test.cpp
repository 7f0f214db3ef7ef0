/*
 * Runs the scanner power cycle against a fake GPIO chip and a fake clock, then checks the exact
 * sequence of line events, the log text and the exceptions. The fixture gives the chip and the
 * code under test the same clock, so a pause shows up in the event times. The failure cases inject
 * an error at one step and check which events still follow it. The last case passes no fakes at
 * all.
 */
#include "service/gpio_power_cycle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "core/base/clock.h"
#include "support/log_capture.h"

using korvel::FakeClock;
using korvel::FakeGpioChip;
using korvel::GpioError;
using korvel::GpioEvent;
using korvel::LogLevel;
using trelane::power_cycle_scanner;

namespace {

using K = GpioEvent::Kind;

struct GpioPowerCycle : ::testing::Test {
  // Declaration order matters: gpio is built from clock, and deps from both. The second argument
  // is where event times begin, 50.0 in the first test.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(0.0, 50.0);
  std::shared_ptr<FakeGpioChip> gpio = std::make_shared<FakeGpioChip>(clock);
  trelane::PowerCycleDeps deps{gpio, clock};
  testsupport::LogCapture logs;

  // Reduces each event to its kind and level, for tests where path, line, time and consumer don't
  // matter.
  std::vector<std::pair<K, bool>> shape() const {
    std::vector<std::pair<K, bool>> out;
    for (const auto& e : gpio->events()) out.push_back({e.kind, e.active});
    return out;
  }
};

TEST_F(GpioPowerCycle, CutsForTheOffTimeThenRestoresAndReleases) {
  power_cycle_scanner("/dev/gpiochip1", 226, 2.5, deps);
  // The request is made inactive, so claiming the line does not cut power. The 2.5 second pause
  // moves the time from 50.0 to 52.5, yet the log shows whole seconds, "2s".
  std::vector<GpioEvent> want{
      {K::Request, "/dev/gpiochip1", 226, false, 50.0, "trelane-power-cycle"},
      {K::Set, "/dev/gpiochip1", 226, true, 50.0, ""},
      {K::Set, "/dev/gpiochip1", 226, false, 52.5, ""},
      {K::Release, "/dev/gpiochip1", 226, false, 52.5, ""},
  };
  EXPECT_EQ(gpio->events(), want);
  EXPECT_TRUE(logs.has("Power cycle: /dev/gpiochip1 line 226 -> ACTIVE (cutting scanner power) for 2s",
                       LogLevel::Info));
  EXPECT_TRUE(logs.has("Power cycle: /dev/gpiochip1 line 226 -> INACTIVE (scanner power restored)",
                       LogLevel::Info));
}

TEST_F(GpioPowerCycle, ZeroAndNegativeOffTimesGiveNoPause) {
  for (double off : {0.0, -3.0}) {
    double before = clock->monotonic();
    power_cycle_scanner("/dev/gpiochip0", 4, off, deps);
    EXPECT_EQ(clock->monotonic(), before);
  }
  // The log carries the off time as given, -3, even though the clock did not move.
  EXPECT_TRUE(logs.has("Power cycle: /dev/gpiochip0 line 4 -> ACTIVE (cutting scanner power) for -3s",
                       LogLevel::Info));
  EXPECT_EQ(logs.matching("Power cycle: /dev/gpiochip0 line 4 -> INACTIVE", LogLevel::Info).size(), 2u);
}

TEST_F(GpioPowerCycle, ALineHeldElsewhereIsNeverDriven) {
  auto other = gpio->request_output("/dev/gpiochip1", 226, "someone-else", false);
  EXPECT_THROW(power_cycle_scanner("/dev/gpiochip1", 226, 5.0, deps), GpioError);
  // The one Request comes from the test's own claim above; the refused one records nothing.
  EXPECT_EQ(shape(), (std::vector<std::pair<K, bool>>{{K::Request, false}}));
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(GpioPowerCycle, AFailedCutStillEndsInactiveAndReleased) {
  gpio->fail_set(true, "[Errno 5] Input/output error");
  try {
    power_cycle_scanner("/dev/gpiochip1", 226, 5.0, deps);
    FAIL();
  } catch (const GpioError& e) {
    EXPECT_STREQ(e.what(), "[Errno 5] Input/output error");
  }
  // A failed set records no event, so the cut is absent, but the inactive set is still attempted
  // before release.
  EXPECT_EQ(shape(), (std::vector<std::pair<K, bool>>{
                         {K::Request, false}, {K::Set, false}, {K::Release, false}}));
  EXPECT_FALSE(gpio->held("/dev/gpiochip1", 226));
  EXPECT_TRUE(logs.matching("Power cycle: /dev/gpiochip1 line 226 -> INACTIVE", LogLevel::Info).empty());
}

TEST_F(GpioPowerCycle, AFailedRestoreIsReportedAndTheLineReleased) {
  gpio->fail_set(false, "[Errno 5] Input/output error");
  EXPECT_THROW(power_cycle_scanner("/dev/gpiochip1", 226, 1.0, deps), GpioError);
  // Release carries the last level that was set, here still active because the restore failed.
  EXPECT_EQ(shape(), (std::vector<std::pair<K, bool>>{
                         {K::Request, false}, {K::Set, true}, {K::Release, true}}));
  EXPECT_FALSE(gpio->held("/dev/gpiochip1", 226));
}

// An error while the power is cut (here: the sleep itself) must not leave the scanner dark.
TEST_F(GpioPowerCycle, AnErrorWhileCutRestoresPowerFirst) {
  struct ThrowingClock : FakeClock {
    void sleep(double) const override { throw std::runtime_error("interrupted"); }
  };
  auto bad = std::make_shared<ThrowingClock>();
  // Only the sleeping clock is replaced; gpio keeps the fixture's clock, which shape() ignores.
  trelane::PowerCycleDeps d{gpio, bad};
  EXPECT_THROW(power_cycle_scanner("/dev/gpiochip1", 226, 5.0, d), std::runtime_error);
  EXPECT_EQ(shape(), (std::vector<std::pair<K, bool>>{
                         {K::Request, false}, {K::Set, true}, {K::Set, false}, {K::Release, false}}));
}

TEST_F(GpioPowerCycle, UnusableArgumentsTouchNothing) {
  EXPECT_THROW(power_cycle_scanner("/dev/gpiochip1", 226, std::numeric_limits<double>::infinity(), deps),
               std::invalid_argument);
  EXPECT_THROW(power_cycle_scanner("/dev/gpiochip1", 226, std::nan(""), deps), std::invalid_argument);
  EXPECT_THROW(power_cycle_scanner("/dev/gpiochip1", -1, 5.0, deps), std::invalid_argument);
  // Arguments are rejected before the line is requested, so not even a Request appears.
  EXPECT_TRUE(gpio->events().empty());
}

TEST_F(GpioPowerCycle, TheRealLibraryReportsAMissingChip) {
  EXPECT_THROW(power_cycle_scanner("/dev/gpiochip-missing", 226, 0.0), GpioError);
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
