// Every reply parser of the scanner's UDP command port sees each input: a scanner (or
// anything answering from its address) may send any bytes at all.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/models.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)korvel::parse_mdl(raw);
  (void)korvel::parse_esn(raw);
  (void)korvel::parse_sts(raw);
  const korvel::GLGData glg = korvel::parse_glg(raw);
  const auto gsi = korvel::parse_gsi(raw);
  (void)korvel::derive_state(glg, gsi.value_or(korvel::GSIData{}));
  return 0;
}
