/*
 * The constructor scripts a default 201 JSON reply on an HttpFake without TLS.
 */
#include "peers/signal_fake.h"

namespace testpeers {

SignalFake::SignalFake() : HttpFake(Tls::None) {
  set_reply("POST", "/v2/send", ScriptedReply::with(201, "{\"timestamp\":\"1\"}"));
}

}  // namespace testpeers
