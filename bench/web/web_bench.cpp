// From nginx on loopback, in the same run: curl -o against the module's
// transfer of 200 MB into a file, and of 48 MB into memory (pages in memory
// are capped at 64 MB, so the memory case fetches a page below the cap and
// curl fetches the same page for its peer figure).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/nginx_server.h"
#include "web/CWebGetFile.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kSize = 200u * 1024 * 1024;
constexpr std::size_t kMemorySize = 48u * 1024 * 1024;

// Builds the pages, then starts the server on their folder. The process id in the folder name
// keeps two runs at once from sharing files.
struct Fixture {
  Fixture() {
    dir = fs::temp_directory_path() / ("rc-bench-web-" + std::to_string(getpid()));
    fs::create_directories(dir + "/root");
    std::string block(1 << 20, '\0');
    // Scatters the index over the byte values so the block is not uniform: index 1 gives
    // 2654435761 >> 13 = 324027, whose low byte is 187.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream out(dir + "/root/200mb.bin", std::ios::binary);
    for (std::size_t i = 0; i < kSize / block.size(); ++i) {
      // Changes the first byte of each 1 MB block. The 200 blocks get the values 0 to 199, so no
      // two are identical.
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // Closed by hand, since the copy below reads the file and the stream's buffer must have been
    // written out by then.
    out.close();
    fs::copy_file(dir + "/root/200mb.bin", dir + "/root/48mb.bin");
    fs::resize_file(dir + "/root/48mb.bin", kMemorySize);
    rc_test::NginxOptions options;
    options.root = dir + "/root";
    nginx = std::make_unique<rc_test::NginxServer>(options);
    url = nginx->HttpUrl("/200mb.bin");
    memoryUrl = nginx->HttpUrl("/48mb.bin");
    target = dir + "/out.bin";
  }
  ~Fixture() {
    // The server is stopped before the folder it serves is deleted.
    nginx.reset();
    fs::remove_all(dir);
  }
  std::string dir, url, memoryUrl, target;
  std::unique_ptr<rc_test::NginxServer> nginx;
};

// Set up on the first call. The benchmarks call it before their loops, so writing the pages is not
// timed.
Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

class Transfer : public CWebGetFile {
 public:
  Transfer() { m_bNoRetry = 1; }
  // Ends the transfer while the OnFailed override is still in place.
  ~Transfer() override { EndTransfer(); }
  DWORD Length() const { return m_nDataLen; }
  bool failed = false;
  void OnFailed(DWORD) override { failed = true; }
};

void Report(benchmark::State& state, std::size_t size = kSize) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void Curl(benchmark::State& state, const std::string& url, std::size_t size) {
  Fixture& f = TheFixture();
  for (auto _ : state) {
    // Starting the curl process is part of the time measured for it.
    pid_t pid = fork();
    if (pid == 0) {
      execlp("curl", "curl", "-s", "-o", f.target.c_str(), url.c_str(), static_cast<char*>(nullptr));
      // Reached if curl could not be started. _exit ends the child without running static
      // destructors; a normal exit could run the fixture's and delete the folder the parent is
      // using.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit code is meaningful just for a normal exit, so that is tested first. The size test
    // then catches a download that ended short.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fs::file_size(f.target) != size)
      state.SkipWithError("curl failed");
  }
  Report(state, size);
}

void BM_CurlToFile(benchmark::State& state) { Curl(state, TheFixture().url, kSize); }
void BM_CurlToFile48MB(benchmark::State& state) { Curl(state, TheFixture().memoryUrl, kMemorySize); }

void BM_WebGetFileToFile(benchmark::State& state) {
  Fixture& f = TheFixture();
  for (auto _ : state) {
    // Removes the previous pass's file, so the size test below cannot succeed on old data.
    fs::remove(f.target);
    Transfer t;
    if (!t.GetFileNow(f.url.c_str(), f.target.c_str(), nullptr, 3) || fs::file_size(f.target) != kSize)
      state.SkipWithError("transfer failed");
  }
  Report(state);
}

void BM_WebGetFileToMemory(benchmark::State& state) {
  Fixture& f = TheFixture();
  for (auto _ : state) {
    Transfer t;
    // A null file name keeps the page in memory, so the received length is checked instead of a
    // file size.
    if (!t.GetFileNow(f.memoryUrl.c_str(), nullptr, nullptr, 3) || t.Length() != kMemorySize)
      state.SkipWithError("transfer failed");
  }
  Report(state, kMemorySize);
}

// Three repetitions of five transfers, with just the aggregates printed. Real time is needed here
// because curl's work happens in a child process.
BENCHMARK(BM_CurlToFile)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_WebGetFileToFile)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CurlToFile48MB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_WebGetFileToMemory)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
