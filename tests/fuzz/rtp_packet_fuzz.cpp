// RTP datagrams arrive from the network unchecked; the decoder must take any of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/rtsp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view pkt(reinterpret_cast<const char*>(data), size);
  const auto pcm = korvel::RTSPClient::_decode_rtp_pcmu(pkt);
  // Two bytes of PCM per payload byte, and never more payload than the datagram held.
  if (pcm && (pcm->empty() || pcm->size() % 2 != 0 || pcm->size() / 2 > size)) std::abort();
  return 0;
}
