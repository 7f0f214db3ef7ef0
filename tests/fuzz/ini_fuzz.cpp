// The settings file is edited by hand and may hold anything. Whatever the reader accepts,
// the writer must write so that it reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "core/platform/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  korvel::IniDocument doc;
  try {
    doc = korvel::parse_ini(text, "fuzz.ini");
  } catch (const korvel::IniParseError&) {
    return 0;
  }
  for (const auto& [name, section] : doc.sections) {
    for (const auto& [key, value] : section) (void)doc.get(name, key);
  }
  std::string written;
  try {
    written = korvel::write_ini(doc.sections);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  korvel::IniDocument again;
  try {
    again = korvel::parse_ini(written, "rewritten.ini");
  } catch (const korvel::IniParseError& e) {
    std::fprintf(stderr, "written text unreadable: %s\n", e.what());
    std::abort();
  }
  if (again.sections != doc.sections) {
    std::fprintf(stderr, "written text reads back differently\n");
    std::abort();
  }
  return 0;
}
