// Package verification against the limit of its own work: a bare pass that
// reads every entry with libdeflate (inflate and CRC-32, nothing else) over the
// same archive, with the same number of threads, measured side by side in one
// run. Each figure comes from a child process whose CPU affinity holds the
// given number of processors (the check counts processors by affinity).
//
// Packages: "mixed" (about 256 MiB: a 24 MiB executable, resources of 32 KiB
// to 1 MiB, text deflated and images stored) and "tiny" (50,000 entries of a
// few hundred bytes). Counters: verify_s, bare_s, ratio = verify_s / bare_s
// (target at most 1.2), verify_peak_MiB (what the check adds to the resident
// memory at its peak; target below 64); for "tiny" also unzip_s, the time of
// "unzip -tq" on the same file under the same processors, and unzip_ratio =
// verify_s / unzip_s (target below 1). Each counter is the median of the
// rounds; every round measures all passes in turn, so they share the load.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "downloads/verify.hpp"
#include "generated_data.hpp"
#include "platform/process.hpp"
#include "platform/zip.hpp"
#include "proc_status.hpp"
#include "support/zip_builder.hpp"
#include "unzip.hpp"

namespace {

namespace fs = std::filesystem;
namespace zip = tamrisk::platform::zip;

using tamrisk::bench::noise_data;
using tamrisk::bench::Rng;
using tamrisk::bench::text_data;

std::vector<tamrisk::test::ZipEntryPlan> application(std::vector<tamrisk::test::ZipEntryPlan> resources) {
  auto entries = tamrisk::test::ipa_entries({.bundle_id = "com.example.app"});
  auto metadata = entries.back();
  entries.pop_back();
  for (auto& r : resources) entries.push_back(std::move(r));
  entries.push_back(std::move(metadata));
  return entries;
}

fs::path package(const char* kind) {
  const auto exe = tamrisk::platform::current_executable();
  const fs::path path = (exe ? exe->parent_path() : fs::temp_directory_path()) / (std::string("bench-cores-") + kind + ".ipa");
  if (fs::exists(path)) return path;
  std::vector<tamrisk::test::ZipEntryPlan> resources;
  Rng rng{0x9E3779B97F4A7C15ULL};
  if (std::string(kind) == "mixed") {
    resources.push_back({.name = "Payload/App.app/Frameworks/Core", .data = text_data(rng, 24u << 20)});
    std::uint64_t total = 24u << 20;
    for (std::size_t i = 0; total < (256u << 20); ++i) {
      const bool image = i % 2 == 0;
      const std::size_t size = image ? 32768 + rng.next() % (480 * 1024) : 65536 + rng.next() % (960 * 1024);
      resources.push_back({.name = "Payload/App.app/Assets/r" + std::to_string(i) + (image ? ".png" : ".strings"),
                           .data = image ? noise_data(rng, size) : text_data(rng, size),
                           .deflate = !image});
      total += size;
    }
  } else {
    for (std::size_t i = 0; i < 50000; ++i)
      resources.push_back({.name = "Payload/App.app/l/" + std::to_string(i) + ".strings",
                           .data = text_data(rng, 100 + rng.next() % 600)});
  }
  const std::string bytes = tamrisk::test::build_zip(application(std::move(resources)));
  const fs::path partial = fs::path(path).concat(".partial");
  std::ofstream(partial, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  fs::rename(partial, path);
  return path;
}

// Every entry inflated whole and its CRC-32 computed by libdeflate, entries
// taken in order by `threads` threads: no checks, no limits.
bool bare_pass(const fs::path& path, unsigned threads) {
  auto file = zip::File::open(path);
  if (!file) return false;
  auto dir = zip::read_central_directory(*file, 1000000);
  if (!dir) return false;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> ok{true};
  auto work = [&] {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::vector<unsigned char> in, out;
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= dir->entries.size()) break;
      const auto& e = dir->entries[i];
      const auto local = zip::read_local_header(*file, e);
      if (!local) {
        ok = false;
        continue;
      }
      in.resize(e.compressed_size);
      if (!file->read_at(local->data_offset, in.data(), in.size())) ok = false;
      std::uint32_t crc = 0;
      if (e.method == 0) {
        crc = libdeflate_crc32(0, in.data(), in.size());
      } else {
        out.resize(e.size);
        if (libdeflate_deflate_decompress(d, in.data(), in.size(), out.data(), out.size(), nullptr) !=
            LIBDEFLATE_SUCCESS)
          ok = false;
        crc = libdeflate_crc32(0, out.data(), out.size());
      }
      if (crc != e.crc32) ok = false;
    }
    libdeflate_free_decompressor(d);
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (auto& h : helpers) h.join();
  return ok;
}

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Figures {
  double verify_s = -1;
  double bare_s = -1;
  double unzip_s = -1;
  double verify_peak_mib = -1;  // what the check added to the child's resident memory at its peak
};

// Both passes in a child limited to `cores` processors; the child's runtime
// is made there, so its pools see the limit too.
Figures measure(const fs::path& path, unsigned cores, bool with_unzip) {
  int p[2];
  if (::pipe(p) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned c = 0; c < cores; ++c) CPU_SET(c, &set);
    Figures f;
    if (::sched_setaffinity(0, sizeof set, &set) == 0) {
      tamrisk::downloads::DownloadRequest request;
      request.bundle_id = "com.example.app";
      request.app_store_id = "123";
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts at the current figure
      const long before = tamrisk::bench::status_kib("VmRSS:");
      auto start = std::chrono::steady_clock::now();
      const bool verified = tamrisk::downloads::verify_package(path, request).ok();
      f.verify_s = verified ? seconds(start) : -1;
      f.verify_peak_mib = static_cast<double>(tamrisk::bench::status_kib("VmHWM:") - before) / 1024.0;
      start = std::chrono::steady_clock::now();
      const bool bare = bare_pass(path, cores);
      f.bare_s = bare ? seconds(start) : -1;
      if (with_unzip) f.unzip_s = tamrisk::bench::unzip_tq_seconds(path);  // inherits the same processors
    }
    if (::write(p[1], &f, sizeof f) != sizeof f) std::_Exit(1);
    std::_Exit(0);
  }
  ::close(p[1]);
  Figures f;
  if (::read(p[0], &f, sizeof f) != sizeof f) f = {};
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void run(benchmark::State& state, const char* kind) {
  const unsigned cores = static_cast<unsigned>(state.range(0));
  if (cores > std::thread::hardware_concurrency()) {
    state.SkipWithError("fewer processors on this machine");
    return;
  }
  const fs::path path = package(kind);
  const bool with_unzip = std::string(kind) == "tiny";
  bare_pass(path, 1);  // the page cache holds the file from here on
  std::vector<double> verify, bare, unzip;
  double peak = 0;
  for (auto _ : state) {
    const auto f = measure(path, cores, with_unzip);
    if (f.verify_s < 0 || f.bare_s < 0 || (with_unzip && f.unzip_s < 0)) {
      state.SkipWithError("the package was not read");
      return;
    }
    state.SetIterationTime(f.verify_s);
    verify.push_back(f.verify_s);
    bare.push_back(f.bare_s);
    unzip.push_back(f.unzip_s);
    peak = std::max(peak, f.verify_peak_mib);
  }
  state.counters["verify_s"] = median(verify);
  state.counters["bare_s"] = median(bare);
  state.counters["ratio"] = median(verify) / median(bare);
  if (with_unzip) {
    state.counters["unzip_s"] = median(unzip);
    state.counters["unzip_ratio"] = median(verify) / median(unzip);
  }
  state.counters["verify_peak_MiB"] = peak;
}

void BM_VerifyMixed(benchmark::State& state) { run(state, "mixed"); }
void BM_VerifyTiny(benchmark::State& state) { run(state, "tiny"); }
BENCHMARK(BM_VerifyMixed)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyTiny)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
