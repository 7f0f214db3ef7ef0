/*
 * Exercises GPIO output lines twice: against the real system library with a device path that does
 * not exist, then against an in-memory chip driven by a fake clock. The fixture shares its clock
 * with the chip, so advancing it sets the times the chip records. Tests request a line, change it
 * through the returned handle and read events or values back from the chip.
 */
#include "core/platform/gpio_line.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/base/clock.h"

using korvel::FakeClock;
using korvel::FakeGpioChip;
using korvel::GpioError;
using korvel::GpioEvent;

namespace {

// This machine has no GPIO chip at all: the real library must report that as an error
// naming the device, not crash or pretend.
TEST(GpioLineSystem, MissingChipIsAnErrorNamingThePath) {
  ASSERT_TRUE(korvel::gpiod_available());
  auto chip = korvel::system_gpio();
  try {
    chip->request_output("/dev/gpiochip-does-not-exist", 3, "trelane-test", false);
    FAIL() << "request succeeded";
  } catch (const GpioError& e) {
    EXPECT_EQ(std::string(e.what()),
              "[Errno 2] No such file or directory: '/dev/gpiochip-does-not-exist'");
  }
}

struct GpioLineFake : ::testing::Test {
  // The chip is built from this clock, so the clock has to stay declared first. The second
  // argument is the start of the recorded times: a request made at once is stamped 100.0.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(0.0, 100.0);
  FakeGpioChip chip{clock};
};

TEST_F(GpioLineFake, RecordsTheTimelineOfRequestValuesAndRelease) {
  auto line = chip.request_output("/dev/gpiochip1", 226, "trelane-power-cycle", false);
  clock->advance(1.0);
  line->set_value(true);
  clock->advance(5.0);
  line->set_value(false);
  line->release();
  line->release();  // a second release records nothing
  using K = GpioEvent::Kind;
  // Times add up from the start value: 100 + 1 = 101 for the first set, then 101 + 5 = 106 for the
  // second. The release shares 106 because the clock did not move in between.
  std::vector<GpioEvent> want{
      {K::Request, "/dev/gpiochip1", 226, false, 100.0, "trelane-power-cycle"},
      {K::Set, "/dev/gpiochip1", 226, true, 101.0, ""},
      {K::Set, "/dev/gpiochip1", 226, false, 106.0, ""},
      {K::Release, "/dev/gpiochip1", 226, false, 106.0, ""},
  };
  EXPECT_EQ(chip.events(), want);
  EXPECT_FALSE(chip.held("/dev/gpiochip1", 226));
}

TEST_F(GpioLineFake, AHeldLineRefusesASecondRequestUntilReleased) {
  auto first = chip.request_output("/dev/gpiochip1", 7, "a", false);
  EXPECT_THROW(chip.request_output("/dev/gpiochip1", 7, "b", false), GpioError);
  EXPECT_NO_THROW(chip.request_output("/dev/gpiochip1", 8, "b", false));  // released at once
  first.reset();  // destruction releases
  EXPECT_NO_THROW(chip.request_output("/dev/gpiochip1", 7, "b", false));
}

// The kernel gives a line to one requester at a time, also when two ask at the same moment.
TEST_F(GpioLineFake, OnlyOneOfManySimultaneousRequestsGetsTheLine) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> granted{0};
    // The handles outlive the threads so that the winner keeps the line until all have been
    // joined; a handle local to a thread would free it for a later one. Each thread writes only
    // its own slot, and leaving the round releases the line for the next.
    std::vector<std::unique_ptr<korvel::GpioLine>> lines(4);
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
      ts.emplace_back([&, i] {
        try {
          lines[i] = chip.request_output("/dev/gpiochip1", 226, "racer", false);
          ++granted;
        } catch (const GpioError&) {
        }
      });
    for (auto& t : ts) t.join();
    ASSERT_EQ(granted, 1) << "round " << round;
  }
}

TEST_F(GpioLineFake, FaultsThrowOnceAndLeaveTheValueAlone) {
  // Eight lines have offsets 0 to 7, so 8 is the first one refused.
  chip.set_line_count(8);
  EXPECT_THROW(chip.request_output("/dev/gpiochip1", 8, "x", false), GpioError);
  auto line = chip.request_output("/dev/gpiochip1", 2, "x", false);
  chip.fail_set(true, "[Errno 5] Input/output error");
  EXPECT_THROW(line->set_value(true), GpioError);
  EXPECT_EQ(chip.value("/dev/gpiochip1", 2), false);
  line->set_value(true);  // the fault was for one call
  EXPECT_EQ(chip.value("/dev/gpiochip1", 2), true);
  chip.fail_request("[Errno 13] Permission denied");
  EXPECT_THROW(chip.request_output("/dev/gpiochip0", 1, "x", false), GpioError);
}

}  // namespace
