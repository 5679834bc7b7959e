// Driver of bench/transfer.sh: calls the offline download's functions directly and prints what
// one call cost as key=value lines (seconds, bytes, memory in KiB), for the script to set beside
// its references. Also writes the benchmark's data and runs the fsync-and-rename reference, so
// that neither is a shell loop.
//
//   transfer_bench populate DIR COUNT MIN_BYTES MAX_BYTES [BIG_COUNT]
//       COUNT files DIR/dNNN/fNNNNNN.bin of pseudo-random bytes, sizes spread over MIN..MAX;
//       BIG_COUNT of them (spread evenly) get 4-12 MiB instead.
//   transfer_bench verify LIST
//       verify of the local files named in LIST (one path a line), fingerprints made beforehand.
//   transfer_bench save SOURCE CA ROOT SITE_PATH LOCAL_COPY
//       saveVerified of SITE_PATH into storage ROOT; LOCAL_COPY is the site's file, read only to
//       make its fingerprints. Prints the memory held before the call and the peak during it.
//   transfer_bench pause SOURCE CA ROOT SITE_PATH LOCAL_COPY
//       saveVerified of SITE_PATH cancelled once half of it has arrived; prints the resumable
//       temporary it left.
//   transfer_bench resume SOURCE CA ROOT SITE_PATH LOCAL_COPY
//       the re-verification of that temporary (timed alone), then the resumed saveVerified.
//   transfer_bench job SOURCE CA ROOT MODE [PORTAL_ID PREFIX...]
//       transferScoped over storage ROOT; also when the selection was done (phase "downloading").
//   transfer_bench fsync-rename DIR LIST
//       for each file in LIST, one after another: a new file of its size in DIR, written,
//       fsynced, closed and renamed.
//   transfer_bench curl-fsync-rename CA URL_LIST DIR
//       for each URL in URL_LIST, one after another, over one libcurl handle (its connection and
//       TLS session reused, as the curl tool does): the body into a new file in DIR, fsynced,
//       closed and renamed, before the next request.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>

#include "base/platform.h"
#include "base/sha256.h"
#include "state/desktop.h"
#include "state/status.h"
#include "store/layout.h"
#include "transfer/http_client.h"
#include "transfer/inventory.h"
#include "transfer/scoped.h"
#include "transfer/verify.h"

namespace {

using namespace vorix;
using clock_type = std::chrono::steady_clock;

double secondsSince(clock_type::time_point start) { return std::chrono::duration<double>(clock_type::now() - start).count(); }

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
long statusKib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Starts a new high-water mark of resident memory at the current size (Linux: clear_refs 5).
bool resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

int failed(const std::string& what, const error& e) {
  std::cerr << "transfer_bench: " << what << ": " << message(e) << "\n";
  return 1;
}

std::vector<std::string> readList(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// A fast deterministic generator: the data must not compress, and /dev/urandom is too slow for
// a few GiB.
struct xorshift {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

int populate(const std::string& dir, std::uint64_t count, std::uint64_t minBytes, std::uint64_t maxBytes,
             std::uint64_t bigCount) {
  std::vector<std::uint64_t> buf(1 << 17);  // 1 MiB
  xorshift rng{0x9e3779b97f4a7c15ULL};
  std::uint64_t bigEvery = bigCount ? std::max<std::uint64_t>(1, count / bigCount) : 0;
  std::uint64_t bigMade = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t size = minBytes + (maxBytes > minBytes ? rng.next() % (maxBytes - minBytes + 1) : 0);
    if (bigEvery && i % bigEvery == bigEvery / 2 && bigMade < bigCount) {
      size = 4194304 + rng.next() % 8388609;
      ++bigMade;
    }
    char sub[24], name[32];
    std::snprintf(sub, sizeof sub, "d%03llu", static_cast<unsigned long long>(i / 1000));
    std::snprintf(name, sizeof name, "f%06llu.bin", static_cast<unsigned long long>(i + 1));
    std::filesystem::path folder = std::filesystem::path(dir) / sub;
    std::filesystem::create_directories(folder);
    std::FILE* f = std::fopen((folder / name).c_str(), "wb");
    if (!f) {
      std::perror((folder / name).c_str());
      return 1;
    }
    for (std::uint64_t left = size; left > 0;) {
      for (auto& w : buf) w = rng.next();
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size() * 8));
      if (std::fwrite(buf.data(), 1, n, f) != n) {
        std::perror("write");
        return 1;
      }
      left -= n;
    }
    if (std::fclose(f) != 0) {
      std::perror("close");
      return 1;
    }
  }
  return 0;
}

struct fingerprinted {
  std::string file;
  std::int64_t size = 0;
  std::vector<std::string> hashes;
};

// The inventory's fingerprints of a local file: one SHA-256 per 4 MiB block.
result<fingerprinted> fingerprint(const std::string& file) {
  auto h = platform::openForRead(file);
  if (!h) return fail(std::move(h.error()));
  fingerprinted out{file, 0, {}};
  std::vector<char> buf(static_cast<std::size_t>(fingerprintBlockBytes));
  for (;;) {
    std::size_t have = 0;
    while (have < buf.size()) {
      auto n = platform::readAt(*h, static_cast<std::uint64_t>(out.size) + have, buf.data() + have, buf.size() - have);
      if (!n) {
        platform::closeFile(*h);
        return fail(std::move(n.error()));
      }
      if (*n == 0) break;
      have += *n;
    }
    if (have > 0 || out.hashes.empty()) out.hashes.push_back(sha256Hex(std::string_view(buf.data(), have)));
    out.size += static_cast<std::int64_t>(have);
    if (have < buf.size()) break;
  }
  platform::closeFile(*h);
  return out;
}

int verifyFiles(const std::string& listFile) {
  std::vector<fingerprinted> files;
  for (const auto& f : readList(listFile)) {
    auto fp = fingerprint(f);
    if (!fp) return failed(f, fp.error());
    files.push_back(std::move(*fp));
  }
  std::int64_t bytes = 0;
  auto start = clock_type::now();
  for (const auto& f : files) {
    auto h = platform::openForRead(f.file);
    if (!h) return failed(f.file, h.error());
    std::uint64_t offset = 0;
    byteReader reader = [&](char* buf, std::size_t size) -> result<std::size_t> {
      auto n = platform::readAt(*h, offset, buf, size);
      if (n) offset += *n;
      return n;
    };
    auto checked = verify(reader, f.size, f.hashes);
    platform::closeFile(*h);
    if (!checked) return failed(f.file, checked.error());
    bytes += f.size;
  }
  double s = secondsSince(start);
  std::cout << "files=" << files.size() << "\nbytes=" << bytes << "\nseconds=" << s << "\n";
  return 0;
}

// The desktop record a transfer needs: storage root, content source and the HTTPS client.
void prepare(desktop& d, const std::string& source, const std::string& ca, const std::string& root) {
  std::filesystem::create_directories(root);
  d.root = std::filesystem::absolute(root).lexically_normal();
  d.source = source;
  d.client = newHttpClient(clientSettings{.caBundle = ca});
  d.status = initialStatus(d.root);
}

int save(const std::string& source, const std::string& ca, const std::string& root, const std::string& sitePath,
         const std::string& localCopy) {
  auto fp = fingerprint(localCopy);
  if (!fp) return failed(localCopy, fp.error());
  desktop d;
  prepare(d, source, ca, root);
  auto ctx = newContext();
  bool reset = resetPeak();
  long idle = statusKib("VmRSS");
  auto start = clock_type::now();
  auto saved = saveVerified(d, *ctx, sitePath, fp->size, fp->hashes);
  double s = secondsSince(start);
  long peak = statusKib("VmHWM");
  if (!saved) return failed("saveVerified " + sitePath, saved.error());
  std::cout << "bytes=" << fp->size << "\nseconds=" << s << "\nidle_kib=" << idle << "\npeak_kib=" << peak
            << "\npeak_reset=" << (reset ? 1 : 0) << "\n";
  return 0;
}

int pauseOrResume(bool pausing, const std::string& source, const std::string& ca, const std::string& root,
                  const std::string& sitePath, const std::string& localCopy) {
  auto fp = fingerprint(localCopy);
  if (!fp) return failed(localCopy, fp.error());
  desktop d;
  prepare(d, source, ca, root);
  auto dest = file(d.root, sitePath);
  if (!dest) return failed(sitePath, dest.error());
  const auto partial = dest->parent_path() / partialName(sitePath, fp->size, fp->hashes);
  auto ctx = newContext();
  if (pausing) {
    auto halfway = [&](std::int64_t bytes) {
      if (bytes >= fp->size / 2) cancel(*ctx);
    };
    auto first = saveVerified(d, *ctx, sitePath, fp->size, fp->hashes, halfway);
    if (first || !isCancelled(first.error())) {
      std::cerr << "transfer_bench: the save was not paused\n";
      return 1;
    }
    std::cout << "partial=" << partial.string() << "\n";
    return 0;
  }
  auto start = clock_type::now();
  std::int64_t kept = verifiedResumable(partial, fp->size, fp->hashes);
  double reverify = secondsSince(start);
  start = clock_type::now();
  auto saved = saveVerified(d, *ctx, sitePath, fp->size, fp->hashes);
  double s = secondsSince(start);
  if (!saved) return failed("saveVerified " + sitePath, saved.error());
  std::cout << "bytes=" << fp->size << "\nkept=" << kept << "\nreverify_seconds=" << reverify << "\nresume_seconds=" << s
            << "\n";
  return 0;
}

int job(const std::string& source, const std::string& ca, const std::string& root, const std::string& mode,
        const std::string& portalId, const std::vector<std::string>& prefixes) {
  auto scope = modeOfWord(mode);
  if (!scope) {
    std::cerr << "transfer_bench: the mode is full, saved or portal, not " << mode << "\n";
    return 2;
  }
  desktop d;
  prepare(d, source, ca, root);
  auto ctx = newContext();
  long idle = statusKib("VmRSS");

  // The selection ends where the phase turns to "downloading"; a watcher notes the moment.
  std::atomic<bool> done{false};
  std::atomic<double> selectSeconds{-1};
  auto start = clock_type::now();
  std::thread watcher([&] {
    while (!done.load() && selectSeconds.load() < 0) {
      if (snapshot(d).phase == jobPhase::downloading) selectSeconds = secondsSince(start);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Past the selection, stay off d.mu so as not to slow the saves being measured.
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  auto ran = transferScoped(d, *ctx, *scope, portalId, prefixes);
  double s = secondsSince(start);
  done = true;
  watcher.join();
  long peak = statusKib("VmHWM");
  if (!ran) return failed("transferScoped " + mode, ran.error());
  state end = snapshot(d);
  std::cout << "seconds=" << s << "\nselect_seconds=" << selectSeconds.load() << "\nfiles=" << end.completedFiles
            << "\nbytes=" << end.completedBytes << "\nidle_kib=" << idle << "\npeak_kib=" << peak << "\n";
  return 0;
}

// A reference's file: made new as DIR/.tmp-I, then flushed, closed and renamed to DIR/fI, as a
// store commits a file. Both say what failed on stderr.
struct referenceFile {
  std::string temp, dest;
  int fd = -1;
};

std::optional<referenceFile> newReferenceFile(const std::string& dir, std::size_t i) {
  referenceFile f{dir + "/.tmp-" + std::to_string(i), dir + "/f" + std::to_string(i)};
  f.fd = ::open(f.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (f.fd < 0) {
    std::perror(f.temp.c_str());
    return std::nullopt;
  }
  return f;
}

bool commitReferenceFile(const referenceFile& f) {
  if (::fsync(f.fd) != 0 || ::close(f.fd) != 0 || ::rename(f.temp.c_str(), f.dest.c_str()) != 0) {
    std::perror(f.dest.c_str());
    return false;
  }
  return true;
}

// The floor under saving many files: plain POSIX writes, each file flushed and renamed into
// place before the next, as a store must do.
int fsyncRename(const std::string& dir, const std::string& listFile) {
  std::vector<std::uint64_t> sizes;
  for (const auto& f : readList(listFile)) sizes.push_back(std::filesystem::file_size(f));
  std::filesystem::create_directories(dir);
  std::vector<char> buf(1 << 20, 'x');
  auto start = clock_type::now();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto f = newReferenceFile(dir, i);
    if (!f) return 1;
    for (std::uint64_t left = sizes[i]; left > 0;) {
      auto n = ::write(f->fd, buf.data(), std::min<std::uint64_t>(left, buf.size()));
      if (n <= 0) {
        std::perror("write");
        return 1;
      }
      left -= static_cast<std::uint64_t>(n);
    }
    if (!commitReferenceFile(*f)) return 1;
  }
  std::cout << "files=" << sizes.size() << "\nseconds=" << secondsSince(start) << "\n";
  return 0;
}

std::size_t writeToFile(char* data, std::size_t size, std::size_t count, void* fd) {
  const std::size_t n = size * count;
  for (std::size_t done = 0; done < n;) {
    auto w = ::write(*static_cast<int*>(fd), data + done, n - done);
    if (w <= 0) return 0;  // libcurl ends the transfer with a write error
    done += static_cast<std::size_t>(w);
  }
  return n;
}

// The durable reference of a job: what a store built on the curl tool's library alone does per
// file. Flushing between requests, not in a loop of its own, matters: a flush after the network
// wait costs more than the same flush right after another (the disk and the processor have gone
// idle), so flushes timed apart from the fetches understate it.
int curlFsyncRename(const std::string& ca, const std::string& urlList, const std::string& dir) {
  auto urls = readList(urlList);
  std::filesystem::create_directories(dir);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  if (h == nullptr) return 1;
  int fd = -1;
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeToFile);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &fd);
  auto start = clock_type::now();
  for (std::size_t i = 0; i < urls.size(); ++i) {
    auto f = newReferenceFile(dir, i);
    if (!f) return 1;
    fd = f->fd;
    curl_easy_setopt(h, CURLOPT_URL, urls[i].c_str());
    if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
      std::cerr << urls[i] << ": " << curl_easy_strerror(rc) << "\n";
      return 1;
    }
    if (!commitReferenceFile(*f)) return 1;
  }
  const double seconds = secondsSince(start);
  curl_easy_cleanup(h);
  std::cout << "files=" << urls.size() << "\nseconds=" << seconds << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  auto n = [](const std::string& s) { return std::stoull(s); };
  if (a.size() >= 5 && a[0] == "populate") return populate(a[1], n(a[2]), n(a[3]), n(a[4]), a.size() > 5 ? n(a[5]) : 0);
  if (a.size() == 2 && a[0] == "verify") return verifyFiles(a[1]);
  if (a.size() == 6 && a[0] == "save") return save(a[1], a[2], a[3], a[4], a[5]);
  if (a.size() == 6 && (a[0] == "pause" || a[0] == "resume"))
    return pauseOrResume(a[0] == "pause", a[1], a[2], a[3], a[4], a[5]);
  if (a.size() >= 5 && a[0] == "job")
    return job(a[1], a[2], a[3], a[4], a.size() > 5 ? a[5] : "",
               std::vector<std::string>(a.begin() + std::min<std::size_t>(6, a.size()), a.end()));
  if (a.size() == 3 && a[0] == "fsync-rename") return fsyncRename(a[1], a[2]);
  if (a.size() == 4 && a[0] == "curl-fsync-rename") return curlFsyncRename(a[1], a[2], a[3]);
  std::cerr << "usage: transfer_bench populate|verify|save|pause|resume|job|fsync-rename|curl-fsync-rename ... (see the "
               "source's header)\n";
  return 2;
}
