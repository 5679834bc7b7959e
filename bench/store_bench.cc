// The cost of storing one fetched file: writeAtomic (temporary file, write, flush to stable
// storage, rename) against the same steps without the flush, for files of a few KiB. This is
// the floor under fetch-through of new files, which stores every file it fetches.
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "store/atomic_write.h"
#include "store/paths.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string body(4000, 'x');

void writeAtomicSmallFile(benchmark::State& state) {
  vorix::testing::tempDir dir;
  int i = 0;
  for (auto _ : state) {
    auto dest = dir.path() / vorix::contentAddress("/data/bench/f" + std::to_string(i++));
    if (!vorix::writeAtomic(dest, body)) state.SkipWithError("writeAtomic failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// The same steps with plain POSIX calls and no fsync: what the flush costs on this disk.
void createWriteRenameNoFlush(benchmark::State& state) {
  vorix::testing::tempDir dir;
  int i = 0;
  for (auto _ : state) {
    auto dest = dir.path() / vorix::contentAddress("/data/bench/f" + std::to_string(i++));
    std::filesystem::create_directories(dest.parent_path());
    auto temp = dest.parent_path() / (".download-" + std::to_string(i));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()))
      state.SkipWithError("write failed");
    ::close(fd);
    std::filesystem::rename(temp, dest);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(writeAtomicSmallFile)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(createWriteRenameNoFlush)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK_MAIN();
