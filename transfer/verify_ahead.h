#pragma once
// Checks of local copies made ahead of a job, on other cores. The job still goes through its
// entries one by one in order, with its counters and messages; what moves off its thread is the
// hashing of copies it is about to come to, so that a refresh of a library that is already saved
// runs at the speed of several cores instead of one.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "transfer/context.h"
#include "transfer/inventory.h"
#include "transfer/verify.h"

namespace vorix {

class verifyAhead {
 public:
  // Starts up to workers threads over entries, which must outlive this; none when workers is 0
  // or no thread can be started, and take then always answers nullopt. A cancelled ctx ends the
  // reading at once.
  verifyAhead(const std::filesystem::path& root, const std::vector<entry>& entries, const context& ctx,
              unsigned workers);
  // Stops the workers, waiting for each to finish the read in hand (one piece of a file).
  ~verifyAhead();
  verifyAhead(const verifyAhead&) = delete;
  verifyAhead& operator=(const verifyAhead&) = delete;

  // The check of entries[i], waiting while a worker is still on it. Calls come in increasing i;
  // each releases what was kept for the entries before i.
  std::optional<localCheck> take(std::size_t i);

  // Workers for this machine: the cores besides the job's own, at most four (each holds a block
  // buffer of 4 MiB).
  static unsigned defaultWorkers();

 private:
  // Entries checked ahead of the one the job is at: enough to keep every worker busy past a
  // file that must be fetched, few enough that little is read in vain before a pause.
  static constexpr std::size_t window = 64;

  struct slot {
    std::size_t index = static_cast<std::size_t>(-1);  // the entry whose check this holds
    localCheck check;
  };

  void work();
  bool stopping() const;

  const std::filesystem::path root_;
  const std::vector<entry>& entries_;
  const context& ctx_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  // Separate, so that a wake-up goes only to whom it concerns: the workers when the job has moved
  // on far enough, the job when the entry it waits for is done.
  std::condition_variable moved_, checked_;
  // Guarded by mu_.
  std::size_t next_ = 0;    // the next entry a worker takes
  std::size_t reader_ = 0;  // the entry the job is at: workers stay below reader_ + window
  bool waiting_ = false;    // whether the job waits for entry reader_
  std::vector<slot> slots_;  // entry i's check, once made, in slots_[i % window]
  std::vector<std::thread> threads_;
};

}  // namespace vorix
