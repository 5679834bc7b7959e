// The control path through the real server and gate: who gets in, which bodies are actions, and
// what the actions start (this binary also runs under TSan).
#include "control/endpoint.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "control/background.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"
#include "transfer/remote.h"
#include "web/gate.h"
#include "web/server.h"

namespace vorix::control {
namespace {

using namespace vorix::testing;
using namespace std::chrono_literals;

// Sends raw requests over loopback to a real server, which hands the control path to action
// through d_.answerControl. A job writes its transfer record and then fails, and that record is
// what the scope tests read. Server, jobs and test share d_, so its status is read through
// snapshot.
class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    d_.root = dir_.path();
    d_.token = std::string(63, 'a') + "b";
    d_.answerControl = action;
    d_.source = "https://127.0.0.1:1";  // nothing answers: a job fails at its first fetch
    d_.client = newHttpClient(clientSettings{});
    d_.status = initialStatus(d_.root);
    // Port 0 lets the system pick a free port, so d_.host is known only after binding. It must be
    // set before serving begins, since action compares Origin with it.
    auto bound = web::bindServer("127.0.0.1", 0);
    ASSERT_TRUE(bound);
    srv_ = *bound;
    port_ = web::boundPort(*srv_);
    d_.host = "127.0.0.1:" + std::to_string(port_);
    d_.shutdown = [this] { web::closeServer(*srv_); };
    done_ = std::async(std::launch::async, [this] {
      return web::serve(srv_, [this](const web::incoming& req, web::reply& out) { web::ServeHTTP(d_, req, out); });
    });
  }
  void TearDown() override {
    // The order matters: the server stops first so that no new request can start a job, then the
    // background threads are waited for, since they still use d_.
    web::closeServer(*srv_);
    done_.get();
    waitForBackground();
  }

  // Opens a new connection for each request. A HEAD reply carries no body, so the client is told
  // not to expect one.
  httpResult send(const std::string& method, const std::string& headers, const std::string& body = "") {
    rawClient c(port_);
    std::string text = method + " /_vorix/desktop HTTP/1.1\r\nHost: " + d_.host + "\r\n" + headers;
    if (method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return c.exchange(text + "\r\n" + body, method == "HEAD");
  }
  std::string token() { return "X-Vorix-Token: " + d_.token + "\r\n"; }
  httpResult post(const std::string& body) { return send("POST", token(), body); }

  // Waits about ten seconds at most for busy to fall, then without limit for the threads
  // themselves.
  state idle() {
    for (int i = 0; i < 1000 && snapshot(d_).busy; ++i) std::this_thread::sleep_for(10ms);
    waitForBackground();
    return snapshot(d_);
  }

  tempDir dir_;
  desktop d_;
  std::shared_ptr<web::server> srv_;
  int port_ = 0;
  std::future<result<void>> done_;
};

TEST_F(Endpoint, RefusesCallersWithoutTheTokenOrFromAnotherOrigin) {
  struct refusal {
    std::string method, headers;
    unsigned status;
    std::string text;
  };
  // The token is 63 times "a" and then "b". This value has the right length but a wrong last byte,
  // the next is the token with one byte added, and the third lacks its last byte.
  const std::string wrongByte = "X-Vorix-Token: " + std::string(64, 'a') + "\r\n";
  const std::string longer = "X-Vorix-Token: " + std::string(63, 'a') + "bb\r\n";
  const std::string shorter = "X-Vorix-Token: " + std::string(63, 'a') + "\r\n";
  // Token and Origin are checked before the method, so 405 appears only where both pass. HEAD is
  // refused there too, as action accepts only GET and POST.
  const std::vector<refusal> cases = {
      {"GET", "", 403, "Forbidden\n"},
      {"POST", "", 403, "Forbidden\n"},
      {"HEAD", "", 403, ""},
      {"GET", wrongByte, 403, "Forbidden\n"},
      {"GET", longer, 403, "Forbidden\n"},
      {"GET", shorter, 403, "Forbidden\n"},
      {"GET", "X-Vorix-Token: \r\n", 403, "Forbidden\n"},
      {"GET", wrongByte + token(), 403, "Forbidden\n"},  // only the first value counts
      {"GET", token() + "Origin: null\r\n", 403, "Forbidden\n"},
      {"GET", token() + "Origin: http://localhost:" + std::to_string(port_) + "\r\n", 403, "Forbidden\n"},
      {"GET", token() + "Origin: https://" + d_.host + "\r\n", 403, "Forbidden\n"},
      {"HEAD", token(), 405, ""},
      {"PUT", token(), 405, "Method not allowed\n"},
      {"DELETE", token() + "Origin: http://" + d_.host + "\r\n", 405, "Method not allowed\n"},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.headers);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.res.result_int(), c.status) << c.method << " " << c.headers;
    EXPECT_EQ(r.res.body(), c.text) << c.method << " " << c.headers;
    EXPECT_EQ(r.res[web::http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(r.res["X-Content-Type-Options"], "nosniff");
  }
}

TEST_F(Endpoint, ServesTheStatusRecordToTheTokenHolder) {
  // Accepted forms: no Origin, the server's own, an empty one, which counts as absent, and the
  // token header's name in lower case.
  for (const std::string& extra : {std::string(), "Origin: http://" + d_.host + "\r\n", std::string("Origin: \r\n"),
                                   "x-vorix-token: " + d_.token + "\r\n"}) {
    auto r = send("GET", extra.starts_with("x-vorix") ? extra : token() + extra);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.res.result_int(), 200) << extra;
    EXPECT_EQ(r.res[web::http::field::content_type], "application/json");
    EXPECT_EQ(r.res.body(), serializeState(snapshot(d_)));
  }
  // The drive's free bytes come last and change under the test; the keys before them do not.
  const std::string body = send("GET", token()).res.body();
  const std::string before =
      "\"persistence\":\"disk\",\"savingBytes\":0,\"readerPaused\":false,\"errorKind\":\"\",\"freeBytes\":";
  ASSERT_NE(body.find(before), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with("}\n")) << body;
}

TEST_F(Endpoint, AcceptsOnlyAControlRequestWithinTheBodyLimit) {
  // The padding alone is as long as the 16384-byte limit, so the object cannot close within it. In
  // the table below, 20000 bytes after a complete object do not matter.
  const std::string open16k = "{\"action\":\"pause\",\"pad\":\"" + std::string(16384, 'p') + "\"}";
  struct bodyCase {
    std::string body;
    unsigned status;
    std::string text;
  };
  // "Invalid action" answers a body that does not decode, "Unknown action" one that decodes but
  // names no known action. The key "ACTION" works, while the value "Full" does not match. Text
  // after the first object is ignored.
  const std::vector<bodyCase> cases = {
      {"", 400, "Invalid action\n"},
      {"{\"action\":", 400, "Invalid action\n"},
      {"action=pause", 400, "Invalid action\n"},
      {"[\"pause\"]", 400, "Invalid action\n"},
      {"{\"action\":1}", 400, "Invalid action\n"},
      {"{\"action\":\"portal\",\"prefixes\":\"/data/\"}", 400, "Invalid action\n"},
      {open16k, 400, "Invalid action\n"},
      {"{\"action\":\"pause\"}" + std::string(20000, 'x'), 200, ""},
      {"{\"ACTION\":\"pause\",\"other\":[1,2]} {\"action\":\"Full\"}", 200, ""},
      {"{\"action\":\"Full\"}", 400, "Unknown action\n"},
      {"{\"action\":\"\"}", 400, "Unknown action\n"},
      {"{}", 400, "Unknown action\n"},
      {"{\"action\":null}", 400, "Unknown action\n"},
  };
  // Every status read may look at the drive's free bytes again; nothing else may change.
  auto fixed = [](std::string record) {
    // freeBytes is the last key, so cutting there keeps all the others.
    std::size_t at = record.find("\"freeBytes\":");
    return at == std::string::npos ? record : record.substr(0, at);
  };
  const std::string before = fixed(serializeState(snapshot(d_)));
  for (const auto& c : cases) {
    auto r = post(c.body);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.res.result_int(), c.status) << c.body.substr(0, 60);
    if (c.status == 200) EXPECT_EQ(fixed(r.res.body()), before) << c.body.substr(0, 60);
    else EXPECT_EQ(r.res.body(), c.text) << c.body.substr(0, 60);
  }
  // A pause before any job changes nothing.
  EXPECT_EQ(fixed(serializeState(snapshot(d_))), before);
  std::lock_guard guard(d_.mu);
  // start sets d_.cancel when it accepts a job, so an empty one shows that no body started a job.
  EXPECT_FALSE(d_.cancel);
}

TEST_F(Endpoint, WaitsForABodyAnnouncedWithExpectContinue) {
  rawClient c(port_);
  std::string body = "{\"action\":\"pause\"}";
  std::string head = "POST /_vorix/desktop HTTP/1.1\r\nHost: " + d_.host + "\r\n" + token() +
                     "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // Only the headers go out here; the body follows on the same connection once the interim 100 has
  // come.
  auto interim = c.exchange(head);
  ASSERT_TRUE(interim.ok) << interim.error;
  EXPECT_EQ(interim.res.result_int(), 100);
  auto r = c.exchange(body);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.res.result_int(), 200);
}

TEST_F(Endpoint, UpdateAndResumeChooseTheirScope) {
  // The job writes this file before its first fetch and a failure leaves it, so it shows the scope
  // although nothing was downloaded.
  auto recorded = [&] { return readFileText(dir_.path() / "transfer.json"); };
  // Without full-edition.json update chooses the saved mode; an empty prefix list is written as
  // null.
  ASSERT_EQ(post("{\"action\":\"update\"}").res.result_int(), 200);
  idle();
  EXPECT_EQ(recorded(), "{\"mode\":\"saved\",\"portalId\":\"\",\"prefixes\":null}");

  writeFile(dir_.path() / "full-edition.json", "{}");
  ASSERT_EQ(post("{\"action\":\"update\"}").res.result_int(), 200);
  state s = idle();
  EXPECT_EQ(recorded(), "{\"mode\":\"full\",\"portalId\":\"\",\"prefixes\":null}");
  EXPECT_EQ(s.mode, jobMode::full);
  EXPECT_EQ(s.phase, jobPhase::error);
  EXPECT_TRUE(s.canResume);

  // Resume repeats the last accepted job, also after a clear removed its record.
  {
    // No earlier job used this portal id or prefix, so the last record must come from these
    // fields. clearReport resets the status but leaves them alone.
    std::lock_guard guard(d_.mu);
    d_.resumeMode = jobMode::saved;
    d_.resumePortalID = "kept";
    d_.resumePrefixes = {"/data/k/"};
  }
  ASSERT_EQ(post("{\"action\":\"clear\"}").res.result_int(), 200);
  s = idle();
  EXPECT_EQ(s.phase, jobPhase::ready) << s.error;
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "transfer.json"));
  ASSERT_EQ(post("{\"action\":\"resume\"}").res.result_int(), 200);
  s = idle();
  EXPECT_EQ(recorded(), "{\"mode\":\"saved\",\"portalId\":\"kept\",\"prefixes\":[\"/data/k/\"]}");
  EXPECT_EQ(s.portalId, "kept");
}

TEST_F(Endpoint, ResumeWithNothingToResumeStartsAFullJob) {
  // Nothing has filled the resume fields, so resume passes on what a new desktop holds.
  auto r = post("{\"action\":\"resume\"}");
  ASSERT_EQ(r.res.result_int(), 200);
  idle();
  EXPECT_EQ(readFileText(dir_.path() / "transfer.json"), "{\"mode\":\"full\",\"portalId\":\"\",\"prefixes\":null}");
}

TEST_F(Endpoint, AnInvalidPortalRequestRepliesWithTheError) {
  auto r = post("{\"action\":\"portal\",\"portalId\":\"\"}");
  // A refused scope still gets 200, with the error in the record. start rejects the empty id
  // before it creates a thread, so no idle() is needed.
  ASSERT_EQ(r.res.result_int(), 200);
  EXPECT_NE(
      r.res.body().find("\"phase\":\"error\",\"message\":\"\",\"error\":\"Invalid portal download scope\",\"busy\":false"),
      std::string::npos)
      << r.res.body();
}

TEST_F(Endpoint, QuitRepliesAndClosesTheServerAboutTwoHundredMillisecondsLater) {
  // Taken before the request is sent, so the time measured includes the whole 200 ms delay; the
  // 195 ms bound leaves a small margin.
  auto sent = std::chrono::steady_clock::now();
  auto r = post("{\"action\":\"quit\"}");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.res.result_int(), 200);
  EXPECT_EQ(r.res.body(), serializeState(snapshot(d_)));
  ASSERT_EQ(done_.wait_for(5s), std::future_status::ready);
  auto elapsed = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(elapsed, 195ms);
  EXPECT_LT(elapsed, 2s);
  EXPECT_TRUE(done_.get());
  // get() above used up the future and TearDown calls it again, so a deferred one that yields
  // success takes its place.
  done_ = std::async(std::launch::deferred, [] { return result<void>{}; });
}

}  // namespace
}  // namespace vorix::control
