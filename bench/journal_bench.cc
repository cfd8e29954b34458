// The spool journal's cost per job: the two records of a delivered job (started, ended), each
// written and flushed to the disk before the agent goes on, as the agent writes them. The end pause
// that every delivery has anyway is 1000 ms; this is what the journal adds to it.
//
//   build/release/bench/journal_bench [--benchmark_repetitions=5]
//
// Environment: JOURNAL_BENCH_DIR, the directory the journal is written in (default /tmp): put it
// on the disk whose flushes you want to know, not on a tmpfs.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kspooler/spool_journal.h"

namespace {

namespace fs = std::filesystem;

void BM_DeliveredJobRecords(benchmark::State& state) {
  const char* place = std::getenv("JOURNAL_BENCH_DIR");
  const fs::path dir = fs::path(place ? place : "/tmp") / "kvspl-journal-bench";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "JOB1.TKT") << "a ticket";
  CKString text = CKString::FromFileName(dir.string());
  text += u"/";
  auto journal = SpoolJournal::Load(text);
  journal->Rewrite();
  const auto key = journal->KeyOf(u"JOB1.TKT");
  if (!key) {
    state.SkipWithError("no ticket");
    return;
  }
  for (auto _ : state) {
    journal->RecordStarted(*key);
    journal->RecordEnded(*key, JobEnding::kDelivered, 65536);
  }
  state.SetItemsProcessed(state.iterations());
  journal.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_DeliveredJobRecords)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
