// Favourites packets come from the fleet server. Whatever the reader accepts must survive
// being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/base/clock.h"
#include "core/fldp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  korvel::FLDPFile file;
  try {
    file = korvel::FLDPFile::from_json(text);
  } catch (const korvel::FLDPError&) {
    return 0;
  }
  (void)file.grouped();
  korvel::FLDPFile again;
  try {
    again = korvel::FLDPFile::from_json(file.to_json());
  } catch (const korvel::FLDPError& e) {
    std::fprintf(stderr, "written packet unreadable: %s\n", e.what());
    std::abort();
  }
  if (!(again == file)) {
    std::fprintf(stderr, "written packet reads back differently\n");
    std::abort();
  }
  return 0;
}
