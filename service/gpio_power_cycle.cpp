#include "service/gpio_power_cycle.h"

#include <cmath>
#include <exception>
#include <stdexcept>

#include "core/logger.h"

namespace trelane {

using korvel::log;

void power_cycle_scanner(const std::string& gpio_chip, int gpio_line, double off_seconds,
                         const PowerCycleDeps& deps) {
  if (!korvel::gpiod_available())
    throw std::runtime_error("gpiod is not installed on this system");
  // An infinite off time would leave the scanner without power for good.
  if (!std::isfinite(off_seconds))
    throw std::invalid_argument("power cycle off time is not a finite number");
  if (gpio_line < 0) throw std::invalid_argument("invalid GPIO line offset");
  auto gpio = deps.gpio ? deps.gpio : korvel::system_gpio();
  auto clock = deps.clock ? deps.clock : korvel::system_clock();

  auto line = gpio->request_output(gpio_chip, static_cast<unsigned>(gpio_line),
                                   POWER_CYCLE_CONSUMER, /*initial_active=*/false);
  // The request is released on every path out (the line's destructor too).
  struct Release {
    korvel::GpioLine& line;
    ~Release() { line.release(); }
  } release{*line};

  log.info("Power cycle: %s line %d -> ACTIVE (cutting scanner power) for %.0fs", gpio_chip,
           gpio_line, off_seconds);
  std::exception_ptr first;
  try {
    line->set_value(true);
    clock->sleep(std::max(0.0, off_seconds));
  } catch (...) {
    first = std::current_exception();
  }
  // Power comes back whatever happened while it was cut; an error here replaces the first.
  line->set_value(false);
  if (first) std::rethrow_exception(first);
  log.info("Power cycle: %s line %d -> INACTIVE (scanner power restored)", gpio_chip, gpio_line);
}

}  // namespace trelane
