// The Signal REST gateway fake: plain HTTP on 127.0.0.1, POST /v2/send answers 201 until
// scripted otherwise; every request is recorded (see HttpFake).
#pragma once

#include "peers/fleet_fake.h"

namespace testpeers {

class SignalFake : public HttpFake {
 public:
  SignalFake();
  // "http://127.0.0.1:<port>"
  std::string base_url() const { return "http://" + address(); }
};

}  // namespace testpeers
