// The relay that cuts and restores the scanner's DC power through one GPIO line.
//
// Driving the line active energises the relay and cuts the power; inactive restores it. The
// relay's normally-closed contact carries the supply, so a service that never drives the
// line leaves the scanner powered, and every way out of a power cycle leaves the line
// inactive.
#pragma once

#include <memory>
#include <string>

#include "core/base/clock.h"
#include "core/platform/gpio_line.h"

namespace trelane {

// The consumer label under which the line is requested (shown to other users of the chip).
inline constexpr const char* POWER_CYCLE_CONSUMER = "trelane-power-cycle";

struct PowerCycleDeps {
  std::shared_ptr<korvel::GpioChip> gpio;  // null: the system's GPIO (libgpiod)
  std::shared_ptr<korvel::Clock> clock;    // null: the system clock (the off time is slept)
};

// Requests `gpio_line` of `gpio_chip` as an output that starts inactive, drives it active
// for `off_seconds` (no pause when negative) and inactive again, then releases it. Logs
// "Power cycle: %s line %d -> ACTIVE (cutting scanner power) for %.0fs" before the cut and
// "Power cycle: %s line %d -> INACTIVE (scanner power restored)" after a clean restore.
//
// Blocks its caller for the off time. Throws on every failure, retrying nothing:
// std::runtime_error "gpiod is not installed on this system" without GPIO support;
// korvel::GpioError when the line cannot be requested (nothing driven, nothing logged) or
// driven; std::invalid_argument for a negative line or an off time that is not a finite
// number (nothing touched). Once the line was driven active, it is set inactive again on
// every path, the first error is rethrown after that, and the request is always released.
void power_cycle_scanner(const std::string& gpio_chip, int gpio_line, double off_seconds,
                         const PowerCycleDeps& deps = {});

}  // namespace trelane
