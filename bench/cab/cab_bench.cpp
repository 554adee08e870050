// Extraction of a 100 MB MSZIP cabinet (180 MB of content in 12 files) into a
// folder, against cabextract on the same cabinet in the same run. The
// cabinet is made once with gcab and kept in the build tree.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "upgrade/cabinet.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 12;
constexpr std::size_t kFileBytes = 15u << 20;

std::string WorkDir() {
  const char* d = std::getenv("RC_BENCH_DIR");
  return d && *d ? d : (fs::temp_directory_path() / "rc-bench-cab").string();
}

// Text of pseudo-random words: it compresses about as well as module files
// and settings do, so the inflater does real work.
void MakeInput(const std::string& dir) {
  std::mt19937 rng(2024);
  std::vector<std::string> words(4096);
  for (auto& w : words) {
    w.resize(3 + rng() % 9);
    for (char& c : w) c = static_cast<char>('a' + rng() % 26);
  }
  std::string buf;
  buf.reserve(kFileBytes + 64);
  for (int f = 0; f < kFiles; ++f) {
    buf.clear();
    while (buf.size() < kFileBytes) {
      buf += words[rng() % words.size()];
      buf += (rng() % 12 == 0) ? '\n' : ' ';
    }
    buf.resize(kFileBytes);
    std::ofstream(dir + "/part" + std::to_string(f) + ".bin", std::ios::binary) << buf;
  }
}

const std::string& Cabinet() {
  static std::string cab = [] {
    std::string dir = WorkDir();
    std::string path = dir + "/payload-" + std::to_string(kFiles) + "x" + std::to_string(kFileBytes >> 20) +
                       ".cab";
    if (fs::exists(path)) return path;
    fs::create_directories(dir + "/in");
    MakeInput(dir + "/in");
    std::string cmd = "cd '" + dir + "/in' && gcab -cz '" + path + "'";
    for (int f = 0; f < kFiles; ++f) cmd += " part" + std::to_string(f) + ".bin";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "gcab failed\n");
      std::exit(1);
    }
    fs::remove_all(dir + "/in");
    return path;
  }();
  return cab;
}

std::string FreshOut(const char* tag) {
  std::string out = WorkDir() + "/out-" + tag;
  fs::remove_all(out);
  fs::create_directories(out);
  return out;
}

void CheckOutput(benchmark::State& state, const std::string& out) {
  for (int f = 0; f < kFiles; ++f) {
    std::error_code ec;
    if (fs::file_size(out + "/part" + std::to_string(f) + ".bin", ec) != kFileBytes) {
      state.SkipWithError("extracted output is incomplete");
      return;
    }
  }
}

void BM_ExtractCabinetToFolder(benchmark::State& state) {
  std::string cab = Cabinet();
  for (auto _ : state) {
    state.PauseTiming();
    std::string out = FreshOut("ours");
    state.ResumeTiming();
    if (!ExtractCabinetToFolder(cab.c_str(), out.c_str())) state.SkipWithError("extraction failed");
    state.PauseTiming();
    CheckOutput(state, out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * static_cast<int64_t>(kFileBytes));
}

void BM_Cabextract(benchmark::State& state) {
  std::string cab = Cabinet();
  for (auto _ : state) {
    state.PauseTiming();
    std::string out = FreshOut("cabextract");
    std::string cmd = "cabextract -q -d '" + out + "' '" + cab + "'";
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cabextract failed");
    state.PauseTiming();
    CheckOutput(state, out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * static_cast<int64_t>(kFileBytes));
}

// Real time, as cabextract runs in a child process; medians of five
// repetitions keep a noisy machine from deciding the comparison.
BENCHMARK(BM_ExtractCabinetToFolder)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Cabextract)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
