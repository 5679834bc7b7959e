// libcurl, loaded on first use instead of at every start.
//
// libcurl's own dependencies (HTTP/2, IDN, SSH, LDAP, Kerberos and the rest, some thirty shared
// libraries) cost more than the rest of start-up together, and most starts answer the browser
// long before anything is fetched. So the program is not linked against libcurl: this file
// defines the libcurl functions the program calls, and the first call of any of them opens the
// library and resolves them all. The calls elsewhere stay plain libcurl calls.
//
// If the library cannot be loaded, every call fails the way libcurl fails when it cannot start
// (a null handle, CURLE_FAILED_INIT), and the error texts name the load failure.
//
// Not built on Windows, where libcurl is linked in statically.
#define CURL_DISABLE_TYPECHECK  // the type-checking macros would rewrite the definitions below
#include <cstdarg>
#include <string>

#include <curl/curl.h>

#include "base/platform.h"

namespace {

// The soname of the libcurl the program was built against: its ABI, whatever its minor version.
constexpr const char* libraryName = "libcurl.so.4";

// Each pointer has the type of the function libcurl's header declares.
struct entryPoints {
  decltype(&::curl_global_init) globalInit;
  decltype(&::curl_easy_init) easyInit;
  decltype(&::curl_easy_cleanup) easyCleanup;
  decltype(&::curl_easy_reset) easyReset;
  decltype(&::curl_easy_setopt) easySetopt;
  decltype(&::curl_easy_getinfo) easyGetinfo;
  decltype(&::curl_easy_perform) easyPerform;
  decltype(&::curl_easy_pause) easyPause;
  decltype(&::curl_easy_strerror) easyStrerror;
  decltype(&::curl_multi_init) multiInit;
  decltype(&::curl_multi_cleanup) multiCleanup;
  decltype(&::curl_multi_add_handle) multiAddHandle;
  decltype(&::curl_multi_remove_handle) multiRemoveHandle;
  decltype(&::curl_multi_perform) multiPerform;
  decltype(&::curl_multi_poll) multiPoll;
  decltype(&::curl_multi_wakeup) multiWakeup;
  decltype(&::curl_multi_info_read) multiInfoRead;
  decltype(&::curl_multi_strerror) multiStrerror;
  decltype(&::curl_multi_setopt) multiSetopt;
  decltype(&::curl_share_init) shareInit;
  decltype(&::curl_share_cleanup) shareCleanup;
  decltype(&::curl_share_setopt) shareSetopt;
  decltype(&::curl_slist_append) slistAppend;
  decltype(&::curl_slist_free_all) slistFreeAll;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) urlCleanup;
  decltype(&::curl_url_get) urlGet;
  decltype(&::curl_url_set) urlSet;
  decltype(&::curl_url_strerror) urlStrerror;
  decltype(&::curl_free) free;
};

struct loaded {
  bool ok = false;
  entryPoints fn{};
  std::string error;  // why not ok
};

template <typename F>
void resolve(vorix::platform::sharedLibrary lib, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(vorix::platform::librarySymbol(lib, name));
  if (!out && missing.empty()) missing = name;
}

loaded load() {
  loaded l;
  auto lib = vorix::platform::openLibrary(libraryName);
  if (!lib) {
    l.error = vorix::message(lib.error());
    return l;
  }
  entryPoints& f = l.fn;
  std::string missing;
  resolve(*lib, "curl_global_init", f.globalInit, missing);
  resolve(*lib, "curl_easy_init", f.easyInit, missing);
  resolve(*lib, "curl_easy_cleanup", f.easyCleanup, missing);
  resolve(*lib, "curl_easy_reset", f.easyReset, missing);
  resolve(*lib, "curl_easy_setopt", f.easySetopt, missing);
  resolve(*lib, "curl_easy_getinfo", f.easyGetinfo, missing);
  resolve(*lib, "curl_easy_perform", f.easyPerform, missing);
  resolve(*lib, "curl_easy_pause", f.easyPause, missing);
  resolve(*lib, "curl_easy_strerror", f.easyStrerror, missing);
  resolve(*lib, "curl_multi_init", f.multiInit, missing);
  resolve(*lib, "curl_multi_cleanup", f.multiCleanup, missing);
  resolve(*lib, "curl_multi_add_handle", f.multiAddHandle, missing);
  resolve(*lib, "curl_multi_remove_handle", f.multiRemoveHandle, missing);
  resolve(*lib, "curl_multi_perform", f.multiPerform, missing);
  resolve(*lib, "curl_multi_poll", f.multiPoll, missing);
  resolve(*lib, "curl_multi_wakeup", f.multiWakeup, missing);
  resolve(*lib, "curl_multi_info_read", f.multiInfoRead, missing);
  resolve(*lib, "curl_multi_strerror", f.multiStrerror, missing);
  resolve(*lib, "curl_multi_setopt", f.multiSetopt, missing);
  resolve(*lib, "curl_share_init", f.shareInit, missing);
  resolve(*lib, "curl_share_cleanup", f.shareCleanup, missing);
  resolve(*lib, "curl_share_setopt", f.shareSetopt, missing);
  resolve(*lib, "curl_slist_append", f.slistAppend, missing);
  resolve(*lib, "curl_slist_free_all", f.slistFreeAll, missing);
  resolve(*lib, "curl_url", f.url, missing);
  resolve(*lib, "curl_url_cleanup", f.urlCleanup, missing);
  resolve(*lib, "curl_url_get", f.urlGet, missing);
  resolve(*lib, "curl_url_set", f.urlSet, missing);
  resolve(*lib, "curl_url_strerror", f.urlStrerror, missing);
  resolve(*lib, "curl_free", f.free, missing);
  if (!missing.empty()) {
    l.error = "Cannot load " + std::string(libraryName) + ": it has no " + missing;
    return l;
  }
  l.ok = true;
  return l;
}

// Never unloaded: handles and callbacks may live until the process ends.
const loaded& library() {
  static const loaded l = load();
  return l;
}

const entryPoints* entry() {
  const loaded& l = library();
  return l.ok ? &l.fn : nullptr;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  auto* f = entry();
  return f ? f->globalInit(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  auto* f = entry();
  return f ? f->easyInit() : nullptr;
}

// The functions below take handles, which exist only once the library is loaded.
void curl_easy_cleanup(CURL* h) {
  if (auto* f = entry()) f->easyCleanup(h);
}

void curl_easy_reset(CURL* h) {
  if (auto* f = entry()) f->easyReset(h);
}

}  // extern "C"

namespace {

// The argument's type follows from the option's number, as libcurl itself reads it (easy and
// multi options are numbered alike).
template <typename Fn, typename Handle, typename Option>
auto forwardOption(Fn fn, Handle h, Option option, va_list& args) {
  if (option < CURLOPTTYPE_OBJECTPOINT) return fn(h, option, va_arg(args, long));
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return fn(h, option, va_arg(args, void*));
  if (option < CURLOPTTYPE_OFF_T) return fn(h, option, va_arg(args, void (*)()));
  if (option < CURLOPTTYPE_BLOB) return fn(h, option, va_arg(args, curl_off_t));
  return fn(h, option, va_arg(args, void*));
}

}  // namespace

extern "C" {

// The header fixes these signatures, with an enum before the "...". libcurl reads its own
// arguments the same way; clang warns that an enum is promoted, which does not change where the
// arguments are on any ABI the program is built for.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  auto* f = entry();
  if (!f) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc = forwardOption(f->easySetopt, h, option, args);
  va_end(args);
  return rc;
}

// Every piece of information is read through a pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  auto* f = entry();
  if (!f) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return f->easyGetinfo(h, info, out);
}

CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  auto* f = entry();
  if (!f) return CURLM_BAD_HANDLE;
  va_list args;
  va_start(args, option);
  CURLMcode rc = forwardOption(f->multiSetopt, m, option, args);
  va_end(args);
  return rc;
}

// The share options are numbered plainly; each reads the type libcurl documents for it.
CURLSHcode curl_share_setopt(CURLSH* sh, CURLSHoption option, ...) {
  auto* f = entry();
  if (!f) return CURLSHE_INVALID;
  va_list args;
  va_start(args, option);
  CURLSHcode rc;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE: rc = f->shareSetopt(sh, option, va_arg(args, int)); break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC: rc = f->shareSetopt(sh, option, va_arg(args, void (*)())); break;
    default: rc = f->shareSetopt(sh, option, va_arg(args, void*)); break;
  }
  va_end(args);
  return rc;
}

#ifdef __clang__
#pragma clang diagnostic pop
#endif

CURLSH* curl_share_init() {
  auto* f = entry();
  return f ? f->shareInit() : nullptr;
}

CURLSHcode curl_share_cleanup(CURLSH* sh) {
  auto* f = entry();
  return f ? f->shareCleanup(sh) : CURLSHE_INVALID;
}

CURLcode curl_easy_perform(CURL* h) {
  auto* f = entry();
  return f ? f->easyPerform(h) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_pause(CURL* h, int bitmask) {
  auto* f = entry();
  return f ? f->easyPause(h, bitmask) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  auto* f = entry();
  return f ? f->easyStrerror(code) : library().error.c_str();
}

CURLM* curl_multi_init() {
  auto* f = entry();
  return f ? f->multiInit() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* m) {
  auto* f = entry();
  return f ? f->multiCleanup(m) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  auto* f = entry();
  return f ? f->multiAddHandle(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  auto* f = entry();
  return f ? f->multiRemoveHandle(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  auto* f = entry();
  return f ? f->multiPerform(m, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* m, curl_waitfd extra[], unsigned int count, int timeoutMs, int* ready) {
  auto* f = entry();
  return f ? f->multiPoll(m, extra, count, timeoutMs, ready) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* m) {
  auto* f = entry();
  return f ? f->multiWakeup(m) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  auto* f = entry();
  return f ? f->multiInfoRead(m, left) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  auto* f = entry();
  return f ? f->multiStrerror(code) : library().error.c_str();
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  auto* f = entry();
  return f ? f->slistAppend(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (auto* f = entry()) f->slistFreeAll(list);
}

CURLU* curl_url() {
  auto* f = entry();
  return f ? f->url() : nullptr;
}

void curl_url_cleanup(CURLU* u) {
  if (auto* f = entry()) f->urlCleanup(u);
}

CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  auto* f = entry();
  return f ? f->urlGet(u, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  auto* f = entry();
  return f ? f->urlSet(u, what, part, flags) : CURLUE_BAD_HANDLE;
}

const char* curl_url_strerror(CURLUcode code) {
  auto* f = entry();
  return f ? f->urlStrerror(code) : library().error.c_str();
}

void curl_free(void* p) {
  if (auto* f = entry()) f->free(p);
}

}  // extern "C"
