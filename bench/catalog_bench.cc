// The mount's listing of one folder as it grows: the request round trip and
// building the entries, against a scripted server on 127.0.0.1. Half the
// entries are folders, half files, so that each answer stays under 1 MiB.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_server.h"
#include "mount/catalog.h"

namespace {

std::map<int, std::unique_ptr<FakeServer>> g_servers;

FakeServer& server_for(int n) {
  auto& s = g_servers[n];
  if (!s) {
    FakeScript sc;
    sc.folders = R"([{"Name":"R","FullName":"R","HasSubFolder":true}])";
    std::string subs = "[", files = "[";
    for (int i = 0; i < n / 2; ++i) {
      std::string k = std::to_string(i);
      subs += (i ? "," : "") + std::string("{\"Name\":\"d") + k + "\",\"FullName\":\"R/d" + k +
              "\",\"HasSubFolder\":true}";
      files +=
          (i ? "," : "") + std::string("{\"Name\":\"f") + k + "\",\"FullName\":\"R/f" + k + "\"}";
    }
    sc.sub_folders["R"] = subs + "]";
    sc.open_folder["R"] = files + "]";
    s = std::make_unique<FakeServer>(sc);
  }
  return *s;
}

void BM_CatalogList(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  mount::Server srv;
  srv.host = "127.0.0.1";
  srv.port = server_for(n).port();
  mount::with_timeout(&srv, 10000);
  for (auto _ : state) {
    // Nothing cached: each list asks the server again.
    mount::Catalog c(srv, std::chrono::milliseconds(0));
    std::vector<mount::Entry> out;
    if (c.list("/R", &out) != 0 || out.size() != static_cast<size_t>(n)) {
      state.SkipWithError("the listing failed");
      break;
    }
  }
  state.counters["entries"] = n;
  state.counters["per_entry"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_CatalogList)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
