#include "web/fetch_through.h"

#include <mutex>

#include "base/text.h"
#include "store/atomic_write.h"
#include "store/layout.h"
#include "transfer/remote.h"
#include "web/file_serving.h"
#include "web/hangup_watch.h"

namespace vorix::web {

bool fetchable(std::string_view p) {
  if (p.starts_with("/research-development-data/")) return p.ends_with(".json");
  for (std::string_view prefix : {"/data/", "/assets/", "/images/", "/fonts/", "/bible3d/", "/_libs_/", "/_deps_/", "/svg/"})
    if (p.starts_with(prefix)) return true;
  return false;
}

namespace {

bool uncacheable(const response& r) {
  std::string cc = toLower(headerValue(r, "Cache-Control"));
  return cc.find("no-store") != std::string::npos || cc.find("private") != std::string::npos;
}

}  // namespace

std::optional<platform::fileHandle> fetchThrough(desktop& d, const incoming& req, reply& out, std::string_view sitePath) {
  if (!fetchable(sitePath)) {
    errorReply(out, 404, notFoundText);
    return std::nullopt;
  }
  const std::string key(sitePath);
  keyLock lock(d.files, key);
  // The gate found no copy a moment ago; only a fetch that held this lock before us can have
  // made one since, and it writes to the content store.
  auto dest = file(d.root, sitePath);
  if (dest && vorix::exists(*dest))
    if (auto opened = platform::openForRead(*dest)) return *opened;

  auto watch = std::make_shared<hangupWatch>(req);
  auto got = remote(*d.client, d.source, *req.ctx, sitePath);
  if (!got) {
    lock.unlock();
    errorReply(out, 502, message(got.error()));
    return std::nullopt;
  }
  auto upstream = std::make_shared<response>(std::move(*got));

  if (uncacheable(*upstream)) {
    // The lock stays held until the copy to the browser ends, so one path is never fetched by
    // two writers at once; the reply owns both.
    out.status = 200;
    out.fields.set(http::field::content_type, headerValue(*upstream, "Content-Type"));
    struct passThrough {
      std::optional<keyLock> lock;
      std::shared_ptr<hangupWatch> watch;
      std::shared_ptr<response> upstream;
      ~passThrough() { closeBody(*upstream); }
    };
    auto hold = std::make_shared<passThrough>();
    hold->lock.emplace(std::move(lock));
    hold->watch = watch;
    hold->upstream = upstream;
    out.stream = [upstream](char* buf, std::size_t size) { return readBody(*upstream, buf, size); };
    out.hold = hold;
    return std::nullopt;
  }

  platform::fileHandle kept;
  bool bodyRead = false;
  byteReader body = [&bodyRead, read = bodyReader(*upstream)](char* buf, std::size_t size) {
    bodyRead = true;
    return read(buf, size);
  };
  result<void> written = dest ? writeAtomic(*dest, body, kept) : result<void>(fail(dest.error()));
  // A clear moved the store away while the save made its folder or its temporary: nothing of
  // the body is spent yet, so the save simply begins again, in the store made after the clear.
  for (int again = 0; dest && !written && !bodyRead && isNotFound(written.error()) && again < 3; ++again)
    written = writeAtomic(*dest, body, kept);
  closeBody(*upstream);
  if (!written && kept.valid() && isNotFound(written.error())) {
    // The whole file arrived, but a clear moved the store away before the rename. The reader
    // still gets the file, and the new store a copy: saved again from the bytes at hand, once
    // (a second clear meanwhile leaves it unsaved).
    std::uint64_t at = 0;
    (void)writeAtomic(*dest, [&](char* buf, std::size_t size) -> result<std::size_t> {
      auto n = platform::readAt(kept, at, buf, size);
      if (n) at += *n;
      return n;
    });
    written = {};
  }
  lock.unlock();
  if (!written) {
    platform::closeFile(kept);
    errorReply(out, 507, message(written.error()));
    return std::nullopt;
  }
  if (kept.valid()) return kept;
  // The content could not be reopened before the rename; the stored copy serves.
  auto opened = platform::openForRead(*dest);
  if (!opened) {
    fileErrorReply(opened.error(), out);
    return std::nullopt;
  }
  return *opened;
}

}  // namespace vorix::web
