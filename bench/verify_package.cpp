// Package verification on a generated 1 GiB package with a few thousand
// entries, against "unzip -tq" on the same file in the same run. Figures:
// verify_s and unzip_s (seconds, warm page cache), ratio = verify_s / unzip_s
// (target at most 1.0) and peak_MiB, the process's peak resident memory while
// verifying (target below 64 MiB).
//
// The package is generated once beside the benchmark program and reused.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "downloads/verify.hpp"
#include "generated_data.hpp"
#include "platform/process.hpp"
#include "support/zip_records.hpp"
#include "unzip.hpp"

namespace {

namespace fs = std::filesystem;
using tamrisk::downloads::DownloadRequest;

constexpr std::uint64_t kTargetSize = 1ULL << 30;
constexpr const char* kFileName = "bench-verify-package-v2.ipa";

using tamrisk::bench::noise_data;
using tamrisk::bench::Rng;
using tamrisk::bench::text_data;

struct Prepared {
  std::string name;
  std::string payload;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  bool deflated = false;
};

Prepared prepare(std::string name, const std::string& data, bool deflate) {
  Prepared p;
  p.name = std::move(name);
  p.crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  p.size = data.size();
  p.deflated = deflate;
  p.payload = deflate ? tamrisk::test::zip_records::raw_deflate(data, 1) : data;
  return p;
}

using tamrisk::test::zip_records::put16;
using tamrisk::test::zip_records::put32;

class Writer {
 public:
  explicit Writer(const fs::path& path) : out_(path, std::ios::binary | std::ios::trunc) {}
  std::uint64_t written() const { return offset_; }
  std::size_t entries() const { return count_; }

  void add(const Prepared& p) {
    std::string h;
    put32(h, 0x04034b50);
    put16(h, 20);
    put16(h, 0);
    put16(h, p.deflated ? 8 : 0);
    put16(h, 0);
    put16(h, 0x21);
    put32(h, p.crc);
    put32(h, static_cast<std::uint32_t>(p.payload.size()));
    put32(h, static_cast<std::uint32_t>(p.size));
    put16(h, static_cast<std::uint32_t>(p.name.size()));
    put16(h, 0);
    h += p.name;
    out_.write(h.data(), static_cast<std::streamsize>(h.size()));
    out_.write(p.payload.data(), static_cast<std::streamsize>(p.payload.size()));

    put32(dir_, 0x02014b50);
    put16(dir_, 0x031E);
    put16(dir_, 20);
    put16(dir_, 0);
    put16(dir_, p.deflated ? 8 : 0);
    put16(dir_, 0);
    put16(dir_, 0x21);
    put32(dir_, p.crc);
    put32(dir_, static_cast<std::uint32_t>(p.payload.size()));
    put32(dir_, static_cast<std::uint32_t>(p.size));
    put16(dir_, static_cast<std::uint32_t>(p.name.size()));
    put16(dir_, 0);
    put16(dir_, 0);
    put16(dir_, 0);
    put16(dir_, 0);
    put32(dir_, 0100644u << 16);
    put32(dir_, static_cast<std::uint32_t>(offset_));
    dir_ += p.name;
    offset_ += h.size() + p.payload.size();
    ++count_;
  }

  void finish() {
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, static_cast<std::uint32_t>(count_));
    put16(end, static_cast<std::uint32_t>(count_));
    put32(end, static_cast<std::uint32_t>(dir_.size()));
    put32(end, static_cast<std::uint32_t>(offset_));
    put16(end, 0);
    out_.write(dir_.data(), static_cast<std::streamsize>(dir_.size()));
    out_.write(end.data(), static_cast<std::streamsize>(end.size()));
    out_.close();
    if (!out_) throw std::runtime_error("cannot write the benchmark package");
  }

 private:
  std::ofstream out_;
  std::string dir_;
  std::uint64_t offset_ = 0;
  std::size_t count_ = 0;
};

std::string plist_xml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n" +
         body + "</dict>\n</plist>\n";
}

// Lays out a package like an application's: the bundle with its Info.plist,
// a large executable, thousands of resources (text deflated, images stored)
// and the store metadata, about 1 GiB in all.
void generate(const fs::path& path) {
  const fs::path partial = fs::path(path).concat(".partial");
  Writer w(partial);
  w.add(prepare("Payload/", "", false));
  w.add(prepare("Payload/Bench.app/", "", false));
  w.add(prepare("Payload/Bench.app/Info.plist",
                plist_xml("<key>CFBundleIdentifier</key><string>com.example.bench</string>\n"
                          "<key>CFBundleShortVersionString</key><string>1.0</string>\n"),
                true));
  Rng exe_rng{0x9E3779B97F4A7C15ULL};
  w.add(prepare("Payload/Bench.app/Bench", text_data(exe_rng, 96u << 20), true));
  std::size_t index = 0;
  while (w.written() < kTargetSize) {
    // A batch of resources prepared in parallel, written in order.
    std::vector<std::future<Prepared>> batch;
    for (int k = 0; k < 64; ++k, ++index) {
      batch.push_back(std::async(std::launch::async, [index] {
        Rng rng{0x1234567ULL + index * 7919};
        const bool image = index % 2 == 0;
        const std::size_t size = image ? 32768 + rng.next() % (480 * 1024) : 65536 + rng.next() % (960 * 1024);
        char name[64];
        std::snprintf(name, sizeof name, "Payload/Bench.app/Assets/r%05zu.%s", index, image ? "png" : "strings");
        return prepare(name, image ? noise_data(rng, size) : text_data(rng, size), !image);
      }));
    }
    for (auto& f : batch) w.add(f.get());
  }
  w.add(prepare("iTunesMetadata.plist",
                plist_xml("<key>itemId</key><integer>123</integer>\n"
                          "<key>softwareVersionExternalIdentifier</key><integer>845</integer>\n"),
                true));
  w.finish();
  fs::rename(partial, path);
}

fs::path package_path() {
  const auto exe = tamrisk::platform::current_executable();
  const fs::path dir = exe ? exe->parent_path() : fs::temp_directory_path();
  const fs::path path = dir / kFileName;
  std::error_code ec;
  if (fs::exists(path, ec) && fs::file_size(path, ec) >= kTargetSize) return path;
  // Generated in a child process, so its buffers never count toward the
  // memory measured here.
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      generate(path);
      std::_Exit(0);
    } catch (...) {
      std::_Exit(1);
    }
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the benchmark package could not be generated");
  return path;
}

void warm_cache(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
  }
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double unzip_seconds(const fs::path& path) {
  const double s = tamrisk::bench::unzip_tq_seconds(path);
  if (s < 0) throw std::runtime_error("unzip -tq cannot run or refused the package");
  return s;
}

// Resets the kernel's record of the peak resident size to the current one.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// A line of /proc/self/status in MiB ("VmHWM:", "VmRSS:").
double status_mib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024.0;
  return -1;
}

void BM_VerifyPackage1GiB(benchmark::State& state) {
  const fs::path path = package_path();
  warm_cache(path);
  const DownloadRequest request{"Bench", "com.example.bench", "123", std::nullopt, "845", "1.0"};
  double verify_total = 0, unzip_total = 0, peak = 0, before = 0;
  int rounds = 0;
  for (auto _ : state) {
    malloc_trim(0);
    reset_peak();
    before = std::max(before, status_mib("VmRSS:"));
    const auto start = std::chrono::steady_clock::now();
    const auto result = tamrisk::downloads::verify_package(path, request);
    const double verify_s = seconds_since(start);
    state.SetIterationTime(verify_s);
    if (!result) {
      state.SkipWithError(("verification refused the package: " + result.error()).c_str());
      return;
    }
    peak = std::max(peak, status_mib("VmHWM:"));
    verify_total += verify_s;
    unzip_total += unzip_seconds(path);
    ++rounds;
  }
  const double verify_s = verify_total / rounds, unzip_s = unzip_total / rounds;
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
  state.counters["verify_s"] = verify_s;
  state.counters["unzip_s"] = unzip_s;
  state.counters["ratio"] = verify_s / unzip_s;
  state.counters["peak_MiB"] = peak;
  state.counters["rss_before_MiB"] = before;
  state.counters["meets_targets"] = verify_s / unzip_s <= 1.0 && peak < 64.0 ? 1 : 0;
}

BENCHMARK(BM_VerifyPackage1GiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
