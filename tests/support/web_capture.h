// Captures what the module writes to its log sink and to the debugger
// output, for tests that check the exact lines.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "relaycomms/controller.h"

namespace rc_test {

class WebCapture {
 public:
  // Installs itself as log sink and debugger-output capture; the destructor
  // removes both.
  WebCapture();
  ~WebCapture();
  WebCapture(const WebCapture&) = delete;
  WebCapture& operator=(const WebCapture&) = delete;

  std::vector<std::string> Log() const;    // one entry per WriteText call
  std::vector<std::string> Debug() const;  // one entry per OutputDebugStringA call
  std::string LogText() const;
  std::string DebugText() const;
  void Clear();

 private:
  class Sink;
  static void OnDebug(const char* text, void* self);
  mutable std::mutex lock_;
  std::vector<std::string> log_;
  std::vector<std::string> debug_;
  Sink* sink_;
};

}  // namespace rc_test
