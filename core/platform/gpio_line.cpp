/*
 * Drives GPIO output lines through libgpiod, and offers an in-memory chip that follows the same
 * request, set and release cycle for tests. A successful request hands back a line object that
 * owns the hold; its destructor calls release(), so dropping the object frees the line. With
 * libgpiod, one of two class pairs is compiled, depending on the header generation. The fake's
 * lines report back to their chip through _record, which keeps the event list, the held set and
 * the last values in step under one mutex.
 */
#include "core/platform/gpio_line.h"

#include <gpiod.h>

#include <cerrno>
#include <utility>

#include "core/base/errors.h"

// libgpiod 1.x has the line-bulk interface, which 2.x removed; its macro tells the two
// header generations apart without a build-time switch.
#if defined(GPIOD_LINE_BULK_MAX_LINES)
#define KORVEL_GPIOD_V1 1
#else
#define KORVEL_GPIOD_V1 0
#endif

namespace korvel {

namespace {

// The path goes into the text only where one is given, which here is when opening a chip fails.
std::string errno_text(int err, const std::string& path = {}) {
  return path.empty() ? os_error_text(err) : os_error_text(err, path);
}

#if KORVEL_GPIOD_V1

// Owns both the chip handle and the line: in 1.x the line belongs to its chip, so the chip stays
// open for as long as the line is in use.
class LibgpiodLine : public GpioLine {
 public:
  LibgpiodLine(gpiod_chip* chip, gpiod_line* line) : _chip(chip), _line(line) {}
  ~LibgpiodLine() override { release(); }

  void set_value(bool active) override {
    if (!_line) throw GpioError(errno_text(EBADF));
    if (gpiod_line_set_value(_line, active ? 1 : 0) < 0) throw GpioError(errno_text(errno));
  }

  // The line goes first, because closing the chip frees its line objects. Nulling both pointers
  // makes a second call, such as the destructor's, do nothing and lets set_value answer EBADF.
  void release() noexcept override {
    if (_line) gpiod_line_release(_line);
    _line = nullptr;
    if (_chip) gpiod_chip_close(_chip);
    _chip = nullptr;
  }

 private:
  gpiod_chip* _chip;
  gpiod_line* _line;
};

class LibgpiodChip : public GpioChip {
 public:
  std::unique_ptr<GpioLine> request_output(const std::string& chip_path, unsigned offset,
                                           const std::string& consumer,
                                           bool initial_active) override {
    gpiod_chip* chip = gpiod_chip_open(chip_path.c_str());
    if (!chip) throw GpioError(errno_text(errno, chip_path));
    gpiod_line* line = gpiod_chip_get_line(chip, offset);
    if (!line) {
      // errno is saved before the close, which may overwrite it.
      int err = errno;
      gpiod_chip_close(chip);
      throw GpioError(errno_text(err));
    }
    if (gpiod_line_request_output(line, consumer.c_str(), initial_active ? 1 : 0) < 0) {
      int err = errno;
      gpiod_chip_close(chip);
      throw GpioError(errno_text(err));
    }
    return std::make_unique<LibgpiodLine>(chip, line);
  }
};

#else  // libgpiod 2.x

// Holds only the request, which in 2.x outlives the chip handle. The offset is kept because a
// request addresses its lines by offset.
class LibgpiodLine : public GpioLine {
 public:
  LibgpiodLine(gpiod_line_request* req, unsigned offset) : _req(req), _offset(offset) {}
  ~LibgpiodLine() override { release(); }

  void set_value(bool active) override {
    if (!_req) throw GpioError(errno_text(EBADF));
    if (gpiod_line_request_set_value(_req, _offset, active ? GPIOD_LINE_VALUE_ACTIVE
                                                           : GPIOD_LINE_VALUE_INACTIVE) < 0)
      throw GpioError(errno_text(errno));
  }

  void release() noexcept override {
    if (_req) gpiod_line_request_release(_req);
    _req = nullptr;
  }

 private:
  gpiod_line_request* _req;
  unsigned _offset;
};

class LibgpiodChip : public GpioChip {
 public:
  std::unique_ptr<GpioLine> request_output(const std::string& chip_path, unsigned offset,
                                           const std::string& consumer,
                                           bool initial_active) override {
    gpiod_chip* chip = gpiod_chip_open(chip_path.c_str());
    if (!chip) throw GpioError(errno_text(errno, chip_path));
    gpiod_line_settings* settings = gpiod_line_settings_new();
    gpiod_line_config* line_cfg = gpiod_line_config_new();
    gpiod_request_config* req_cfg = gpiod_request_config_new();
    gpiod_line_request* req = nullptr;
    int err = ENOMEM;
    // The chain stops at the first null object or failed call and leaves req null, so success and
    // failure share the cleanup below.
    if (settings && line_cfg && req_cfg &&
        gpiod_line_settings_set_direction(settings, GPIOD_LINE_DIRECTION_OUTPUT) == 0 &&
        gpiod_line_settings_set_output_value(settings, initial_active
                                                           ? GPIOD_LINE_VALUE_ACTIVE
                                                           : GPIOD_LINE_VALUE_INACTIVE) == 0 &&
        gpiod_line_config_add_line_settings(line_cfg, &offset, 1, settings) == 0) {
      gpiod_request_config_set_consumer(req_cfg, consumer.c_str());
      req = gpiod_chip_request_lines(chip, req_cfg, line_cfg);
    }
    // Read before the frees, which may change errno; ENOMEM stands in when errno is 0.
    if (!req) err = errno ? errno : err;
    if (req_cfg) gpiod_request_config_free(req_cfg);
    if (line_cfg) gpiod_line_config_free(line_cfg);
    if (settings) gpiod_line_settings_free(settings);
    gpiod_chip_close(chip);  // the request stays valid without the chip
    if (!req) throw GpioError(errno_text(err));
    return std::make_unique<LibgpiodLine>(req, offset);
  }
};

#endif

}  // namespace

bool gpiod_available() { return true; }

std::shared_ptr<GpioChip> system_gpio() {
  static const std::shared_ptr<GpioChip> chip = std::make_shared<LibgpiodChip>();
  return chip;
}

// ---------------------------------------------------------------------------------------

class FakeGpioChip::Line : public GpioLine {
 public:
  Line(FakeGpioChip* chip, std::string path, unsigned offset)
      : _chip(chip), _path(std::move(path)), _offset(offset) {}
  ~Line() override { release(); }

  void set_value(bool active) override {
    if (_released) throw GpioError(errno_text(EBADF));
    {
      MutexLock l(_chip->_mu);
      // Each direction has its own fault slot. Taking the text empties the slot, so the next call
      // succeeds, and the throw comes before _record, so a failed set leaves no event and the old
      // value.
      auto& fault = active ? _chip->_fail_active : _chip->_fail_inactive;
      if (fault) {
        std::string e = std::move(*fault);
        fault.reset();
        throw GpioError(e);
      }
    }
    _chip->_record({GpioEvent::Kind::Set, _path, _offset, active, 0.0, {}});
  }

  // The flag lets an explicit release followed by the destructor record a single Release event.
  // The false passed here is a placeholder that _record replaces with the last driven value.
  void release() noexcept override {
    if (_released) return;
    _released = true;
    _chip->_record({GpioEvent::Kind::Release, _path, _offset, false, 0.0, {}});
  }

 private:
  FakeGpioChip* _chip;
  std::string _path;
  unsigned _offset;
  bool _released = false;
};

FakeGpioChip::FakeGpioChip(std::shared_ptr<Clock> clock) : _clock(std::move(clock)) {}

std::unique_ptr<GpioLine> FakeGpioChip::request_output(const std::string& chip_path,
                                                       unsigned offset,
                                                       const std::string& consumer,
                                                       bool initial_active) {
  {
    MutexLock l(_mu);
    // Copied, not moved out, so this fault hits each request until fail_request(std::nullopt)
    // clears it.
    if (_fail_request) throw GpioError(*_fail_request);
    // Offsets count from 0: with a line count of 8, offset 7 passes and 8 gives EINVAL.
    if (offset >= _line_count) throw GpioError(errno_text(EINVAL));
    if (_held.count({chip_path, offset})) throw GpioError(errno_text(EBUSY));
    // Held from here on, in the same step as the check, as the kernel does it.
    _held.insert({chip_path, offset});
  }
  _record({GpioEvent::Kind::Request, chip_path, offset, initial_active, 0.0, consumer});
  return std::make_unique<Line>(this, chip_path, offset);
}

// Takes _mu itself, so callers leave their own locked block first. The clock is read before
// locking.
void FakeGpioChip::_record(GpioEvent e) {
  e.at = _clock->monotonic();
  MutexLock l(_mu);
  auto key = std::make_pair(e.chip, e.offset);
  bool found = false;
  // Each line has one entry, added by its first request. Request and Set write their value into
  // it, while Release reads from it: after a request at false and a set to true, the Release event
  // says true.
  for (auto& [k, v] : _values) {
    if (k != key) continue;
    found = true;
    if (e.kind == GpioEvent::Kind::Release) e.active = v;
    else v = e.active;
  }
  if (!found) _values.push_back({key, e.active});
  if (e.kind == GpioEvent::Kind::Request) _held.insert(key);
  if (e.kind == GpioEvent::Kind::Release) _held.erase(key);
  _events.push_back(std::move(e));
}

void FakeGpioChip::fail_request(std::optional<std::string> error) {
  MutexLock l(_mu);
  _fail_request = std::move(error);
}

void FakeGpioChip::fail_set(bool active, std::optional<std::string> error) {
  MutexLock l(_mu);
  (active ? _fail_active : _fail_inactive) = std::move(error);
}

// Affects later requests only; lines already held stay held.
void FakeGpioChip::set_line_count(unsigned n) {
  MutexLock l(_mu);
  _line_count = n;
}

std::vector<GpioEvent> FakeGpioChip::events() const {
  MutexLock l(_mu);
  return _events;
}

bool FakeGpioChip::held(const std::string& chip, unsigned offset) const {
  MutexLock l(_mu);
  return _held.count({chip, offset}) > 0;
}

// Entries survive a release, so this still gives the last value when held() is false.
std::optional<bool> FakeGpioChip::value(const std::string& chip, unsigned offset) const {
  MutexLock l(_mu);
  for (const auto& [k, v] : _values)
    if (k == std::make_pair(chip, offset)) return v;
  return std::nullopt;
}

}  // namespace korvel
