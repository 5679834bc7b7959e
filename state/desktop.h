#pragma once
// The server context: one per process, made by start-up after the listener is bound, never
// freed, shared by every request thread and the background job. A plain record: behaviour lives
// in free functions of the folders that own it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "state/status.h"
#include "store/locks.h"

namespace vorix {

struct httpClient;  // transfer/remote.h
namespace web {
struct incoming;  // web/reply.h
struct reply;
}  // namespace web

struct desktop {
  // Written once by start-up before serving begins; read without a lock afterwards.
  std::filesystem::path root;  // the storage root, absolute and cleaned
  std::string source;          // the content source, "https://host[:port]"
  std::string token;           // the control token, 64 lowercase hex digits
  std::string host;            // "127.0.0.1:" + the bound port: the only accepted Host
  std::shared_ptr<httpClient> client;
  // The program runs from the user's temporary folder with the default storage folder beside
  // it (a zip opened in Explorer): the page tells the reader to extract the zip first.
  bool inTemporaryFolder = false;

  // Guarded by mu; never held while waiting on the network.
  std::mutex mu;
  state status;
  // Cancels the context of the last accepted transfer job; empty until one is accepted.
  std::function<void()> cancel;
  // A transfer job runs (busy is also true during a clear).
  bool jobRunning = false;
  jobMode resumeMode = jobMode::full;
  std::string resumePortalID;
  std::vector<std::string> resumePrefixes;
  // When status.freeBytes was last read from the drive; never, at first.
  std::chrono::steady_clock::time_point freeBytesRead{};

  lockTable files;  // per-key mutexes; has its own lock

  std::function<void()> shutdown;  // closes the HTTP server at once; callable from any thread

  // Answers a request to the control path; the gate hands every such request here. Set once by
  // start-up before serving begins (the control path sits above the gate, which cannot name it).
  std::function<void(desktop&, const web::incoming&, web::reply&)> answerControl;
};

}  // namespace vorix
