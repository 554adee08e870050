#include "support/server_process.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace rctest {

int RunNative(const std::vector<std::string>& argv, std::string* output) {
  std::mutex lock;
  ServerProcess program;
  if (!program.Start(
          argv,
          [&](const std::string& chunk) {
            std::lock_guard<std::mutex> guard(lock);
            output->append(chunk);
          },
          true))
    return -1;
  int code = -1;
  while (!program.Ended(&code)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  program.Stop();
  return code;
}

}  // namespace rctest
