// ZIP writer against Info-ZIP's `zip -8`, on the same files in the same run.
//
// Two 256 MiB print-like files are generated once per run (deterministic): "print" is PostScript
// text with ASCII-hex images, as office documents print; "raster" is PCL-like raster graphics
// with noisy halftone rows, which compresses far less. Each benchmark packs one file into one
// archive and reports the archive's size as a ratio of the input (counter "ratio"). Time is wall
// time of the whole job including the file reads and writes; `zip` runs as a child process, so
// its start-up is included (a few milliseconds against seconds).
//
// bench/zip_bench.sh runs it with repetitions and prints the medians and our/zip ratios.
// Environment: ZIP_BENCH_DIR (scratch directory, default /tmp), ZIP_BENCH_MIB (file size).

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "kvzip/zip_writer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path ScratchDir() {
  const char* dir = std::getenv("ZIP_BENCH_DIR");
  static const fs::path path = fs::path(dir ? dir : "/tmp") / "kvspl-zip-bench";
  fs::create_directories(path);
  return path;
}

size_t FileBytes() {
  const char* mib = std::getenv("ZIP_BENCH_MIB");
  return static_cast<size_t>(mib ? std::atoi(mib) : 256) << 20;
}

// PostScript page descriptions: text runs with coordinates and fonts, and now and then an image
// as ASCII hex (the way many drivers embed pictures in PostScript).
void WritePrintLike(const fs::path& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937 random(42);
  const char* words[] = {"the",    "invoice", "total",   "amount", "customer", "page", "of",
                         "report", "quarter", "account", "date",   "number",   "and",  "for"};
  std::string chunk;
  size_t written = 0;
  int page = 1;
  while (written < size) {
    chunk.clear();
    chunk += "%%Page: " + std::to_string(page) + " " + std::to_string(page) + "\n";
    chunk += "save /Helvetica findfont 10 scalefont setfont\n";
    for (int line = 0; line < 60; ++line) {
      chunk +=
          std::to_string(72 + random() % 20) + " " + std::to_string(720 - line * 11) + " moveto (";
      for (int w = 0; w < 8 + static_cast<int>(random() % 6); ++w) {
        chunk += words[random() % 14];
        chunk += ' ';
      }
      chunk += std::to_string(random() % 100000) + ") show\n";
    }
    if (page % 3 == 0) {
      chunk +=
          "gsave 100 100 translate 200 150 scale 200 150 8 [200 0 0 -150 0 150]\n"
          "{currentfile picstr readhexstring pop} image\n";
      unsigned value = random() & 0xFF;
      for (int i = 0; i < 200 * 150; ++i) {
        value = (value + random() % 7 - 3) & 0xFF;  // a smooth picture
        static const char hex[] = "0123456789abcdef";
        chunk += hex[value >> 4];
        chunk += hex[value & 15];
        if (i % 40 == 39) chunk += '\n';
      }
      chunk += "\ngrestore\n";
    }
    chunk += "restore showpage\n";
    const size_t take = std::min(chunk.size(), size - written);
    out.write(chunk.data(), static_cast<std::streamsize>(take));
    written += take;
    ++page;
  }
}

// PCL raster as drivers send it: rows already compressed by the driver (delta-row and run-length
// modes), so they look nearly random, with now and then a row that repeats an earlier one (blank
// margins, unchanged rows of a band).
void WriteRasterLike(const fs::path& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937 random(7);
  std::string previous(400, '\0');
  std::string chunk;
  size_t written = 0;
  while (written < size) {
    std::string row(300 + random() % 200, '\0');
    if (random() % 4 == 0) {
      row = previous.substr(0, row.size());
    } else {
      for (auto& c : row) c = static_cast<char>(random());
      if (row.size() <= previous.size()) previous = row + previous.substr(row.size());
    }
    chunk = "\x1b*b" + std::to_string(row.size()) + "W" + row;
    const size_t take = std::min(chunk.size(), size - written);
    out.write(chunk.data(), static_cast<std::streamsize>(take));
    written += take;
  }
}

const fs::path& Input(int kind) {
  static const fs::path print = [] {
    const fs::path path = ScratchDir() / "print.ps";
    if (!fs::exists(path) || fs::file_size(path) != FileBytes()) WritePrintLike(path, FileBytes());
    return path;
  }();
  static const fs::path raster = [] {
    const fs::path path = ScratchDir() / "raster.pcl";
    if (!fs::exists(path) || fs::file_size(path) != FileBytes()) WriteRasterLike(path, FileBytes());
    return path;
  }();
  return kind == 0 ? print : raster;
}

double Seconds(const struct rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void ReportRatio(benchmark::State& state, const fs::path& input, const fs::path& archive) {
  state.counters["ratio"] =
      static_cast<double>(fs::file_size(archive)) / static_cast<double>(fs::file_size(input));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(input)));
}

void BM_OurWriter(benchmark::State& state) {
  const fs::path& input = Input(static_cast<int>(state.range(0)));
  const fs::path archive = ScratchDir() / "ours.zip";
  ZipWriter::Tuning tuning;
  tuning.mem_level = static_cast<int>(state.range(1));
  tuning.buffer_bytes = static_cast<size_t>(state.range(2)) << 10;
  struct rusage before {};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    auto handle = ZipWriter::CreateArchive(CKString::FromUtf8(archive.string()), tuning);
    if (!handle ||
        ZipWriter::AddFile(*handle, u"job.ps", CKString::FromUtf8(input.string())) != 0 ||
        ZipWriter::CloseArchive(std::move(handle)) != 0) {
      state.SkipWithError("packing failed");
      break;
    }
  }
  struct rusage after {};
  getrusage(RUSAGE_SELF, &after);
  ReportRatio(state, input, archive);
  state.counters["cpu_s"] =
      (Seconds(after) - Seconds(before)) / static_cast<double>(state.iterations());
}

void BM_InfoZip8(benchmark::State& state) {
  const fs::path& input = Input(static_cast<int>(state.range(0)));
  const fs::path archive = ScratchDir() / "infozip.zip";
  double child_cpu = 0;  // zip's own CPU time, which the benchmark's CPU column cannot see
  for (auto _ : state) {
    fs::remove(archive);  // zip would otherwise update the old archive
    const std::string archive_arg = archive.string();
    const std::string input_arg = input.string();
    char* argv[] = {const_cast<char*>("zip"),
                    const_cast<char*>("-8"),
                    const_cast<char*>("-q"),
                    const_cast<char*>("-j"),
                    const_cast<char*>(archive_arg.c_str()),
                    const_cast<char*>(input_arg.c_str()),
                    nullptr};
    pid_t pid = 0;
    int status = 0;
    struct rusage usage {};
    if (posix_spawnp(&pid, "zip", nullptr, nullptr, argv, environ) != 0 ||
        wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("zip -8 failed");
      break;
    }
    child_cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  ReportRatio(state, input, archive);
  state.counters["cpu_s"] = child_cpu / static_cast<double>(state.iterations());
}

// Arguments: kind (0 print, 1 raster), memLevel, buffer KiB. The first of each kind is what the
// agent uses; the others show what the settings are worth.
BENCHMARK(BM_OurWriter)
    ->ArgNames({"kind", "memLevel", "bufferKiB"})
    ->Args({0, 9, 256})
    ->Args({1, 9, 256})
    ->Args({0, 8, 256})
    ->Args({1, 8, 256})
    ->Args({0, 9, 16})
    ->Args({1, 9, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_InfoZip8)
    ->ArgNames({"kind"})
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
