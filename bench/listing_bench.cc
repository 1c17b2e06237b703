// Cost of a folder listing as the folder grows: the shared builder, the
// OpenFolder round trip over loopback, and a plain readdir + stat loop over
// the same folder as the floor. Ends with one summary table.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "dova3s/dova3s.h"
#include "listing.h"
#include "loopback.h"
#include "sbuf.h"

namespace {

// Times three ways to list the same folders and prints them side by side. main creates one folder
// of empty files per size, hands them to the in-process server as roots and runs the benchmarks,
// which look up paths and identifiers by entry count; TableReporter gathers the times and prints
// its table at the end. A new size needs an entry here, a root name and an Arg on each benchmark.
const int kSizes[] = {100, 1000, 10000, 100000};
// Short names keep the records near 100 bytes, so that a 10,000-entry
// answer still fits the widest max_string (1 MiB).
const char* const kRootNames[] = {"a", "b", "c", "d"};

std::string g_base;
std::map<int, std::string> g_dir;  // folder size -> host folder
std::map<int, std::string> g_id;   // folder size -> identifier
int g_port = 0;

bool make_folders() {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/dova3s-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  g_base = tmpl;
  for (size_t i = 0; i < std::size(kSizes); ++i) {
    std::string dir = g_base + "/" + kRootNames[i];
    if (mkdir(dir.c_str(), 0755) != 0) return false;
    for (int k = 0; k < kSizes[i]; ++k) {
      char name[32];
      snprintf(name, sizeof name, "/f%06d.mkv", k);
      int fd = open((dir + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      close(fd);
    }
    g_dir[kSizes[i]] = dir;
    // A root's identifier is its own folder name, so the 1000-entry folder is asked for as b.
    g_id[kSizes[i]] = kRootNames[i];
  }
  return true;
}

// The floor: what any listing must do at least.
void BM_ReaddirStat(benchmark::State& state) {
  // The lookup inserts an empty path for a size that make_folders did not create, so each Arg must
  // be in kSizes.
  const std::string& dir = g_dir[static_cast<int>(state.range(0))];
  for (auto _ : state) {
    DIR* d = opendir(dir.c_str());
    int n = 0;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      struct stat st;
      std::string p = dir + "/" + e->d_name;
      if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++n;
    }
    closedir(d);
    benchmark::DoNotOptimize(n);
  }
  state.counters["entries"] = static_cast<double>(state.range(0));
}

// The builder both deliveries share (OpenFolder and the host query).
void BM_BuildListing(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  const std::string& dir = g_dir[n];
  const std::string& id = g_id[n];
  size_t bytes = 0;
  for (auto _ : state) {
    // A new buffer for each iteration, so its growth is part of the time measured.
    sbuf_owner doc;
    if (listing_files_host(dir.c_str(), id.c_str(), id.c_str(), doc.get()) != 0) {
      state.SkipWithError("listing failed");
      break;
    }
    bytes = doc->n;
    benchmark::DoNotOptimize(doc->s);
  }
  state.counters["entries"] = n;
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}

// OpenFolder with the folder's identifier, the whole answer read back.
void BM_OpenFolderRoundTrip(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  const std::string& id = g_id[n];
  // Connected once before the timed loop, so the figure leaves out the connect.
  int fd = bench::dial(g_port, 10);
  if (fd < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  // The explicit length is needed because the word starts with zero bytes. For identifier b the
  // whole request is 00 00 00 06 00 00 00 01 62.
  std::string req("\x00\x00\x00\x06", 4);
  uint32_t len = htonl(static_cast<uint32_t>(id.size()));
  req.append(reinterpret_cast<const char*>(&len), 4);
  req += id;
  std::string body;
  for (auto _ : state) {
    uint32_t blen;
    if (!bench::send_all(fd, req.data(), req.size()) || !bench::recv_all(fd, &blen, 4)) {
      // The largest folder is expected to end here: 100,000 records of about 100 bytes make some
      // 10 MB, far above 1,048,576.
      state.SkipWithError("answer longer than the widest max_string: connection ended");
      break;
    }
    body.resize(ntohl(blen));
    if (!bench::recv_all(fd, body.data(), body.size())) {
      state.SkipWithError("short answer");
      break;
    }
  }
  if (!bench::send_all(fd, "\0\0\0\0", 4)) {  // End
  }
  close(fd);
  state.counters["entries"] = n;
  state.counters["doc_bytes"] = static_cast<double>(body.size());
}

// TableReporter prints times as microseconds without converting, so all three benchmarks need this
// unit.
BENCHMARK(BM_ReaddirStat)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildListing)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenFolderRoundTrip)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

// The console output as usual, then one table: per listing and per entry.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Leaves out the mean and median rows that repetitions add.
      if (r.run_type != Run::RT_Iteration) continue;
      std::string name = r.benchmark_name();
      size_t slash = name.find('/');
      // For BM_BuildListing/100 the slash is at 15, so n is 100 and the key below is characters 3
      // to 14, BuildListing.
      int n = atoi(name.c_str() + slash + 1);
      // -1 marks a failed run, which Finalize prints as text.
      double us = r.error_occurred ? -1 : r.GetAdjustedRealTime();  // kMicrosecond
      cells_[name.substr(3, slash - 3)][n] = us;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    // These must match the function names without BM_, or the column says not run.
    const char* cols[] = {"BuildListing", "OpenFolderRoundTrip", "ReaddirStat"};
    printf(
        "\n| entries | build listing | build per entry | OpenFolder round trip | round trip per "
        "entry "
        "| readdir + stat | readdir + stat per entry |\n");
    printf("|---:|---:|---:|---:|---:|---:|---:|\n");
    for (int n : kSizes) {
      printf("| %d", n);
      for (const char* c : cols) {
        auto col = cells_.find(c);
        if (col == cells_.end() || !col->second.count(n)) {
          printf(" | not run | -");
          continue;
        }
        // 50 us for 100 entries prints as 500.0 ns per entry.
        double us = col->second[n];
        if (us < 0)
          printf(" | answer longer than max_string | -");
        else
          printf(" | %.1f us | %.1f ns", us, us * 1000.0 / n);
      }
      printf(" |\n");
    }
  }

 private:
  std::map<std::string, std::map<int, double>> cells_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!make_folders()) {
    fprintf(stderr, "cannot build the bench folders\n");
    return 1;
  }
  std::vector<const char*> roots;
  for (int n : kSizes) roots.push_back(g_dir[n].c_str());
  dova3s_config("max_string", "1048576");  // the widest setting
  if (dova3s_start("127.0.0.1", 0, roots.data(), static_cast<int>(roots.size())) != 0) {
    fprintf(stderr, "start: %s\n", dova3s_last_error());
    return 1;
  }
  g_port = dova3s_port();
  TableReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  dova3s_stop();
  std::error_code ec;
  // Runs after the server that lists these folders has stopped; a failed removal is reported in ec
  // instead of thrown.
  std::filesystem::remove_all(g_base, ec);
  benchmark::Shutdown();
  return 0;
}
