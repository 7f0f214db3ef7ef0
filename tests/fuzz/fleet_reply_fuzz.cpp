// The one fleet-server reply whose body the service reads is the pending favourites packet
// (every other reply is judged by its HTTP status alone). Its body goes the way the push
// thread and the applying side take it: UTF-8 check, blank check, the packet reader, then
// the ASCII check every text passes before it is written to the scanner.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base/text.h"
#include "core/fldp.h"
#include "core/fldp_apply_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  if (!korvel::is_valid_utf8(body) || korvel::strip(body).empty()) return 0;
  try {
    korvel::FLDPFile packet = korvel::FLDPFile::from_json(body);
    for (const auto& e : packet.entries) {
      for (const std::string* t : {&e.fl_name, &e.system, &e.dept, &e.channel, &e.modulation}) {
        try {
          korvel::detail::check_ascii_encode(*t);
        } catch (const korvel::FldpApplyError&) {
        }
      }
    }
    (void)packet.grouped();
  } catch (const korvel::FLDPError&) {
  }
  return 0;
}
