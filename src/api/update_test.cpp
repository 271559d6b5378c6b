/*
 * Runs the update routes over HTTP against a live server whose options name small shell scripts in
 * place of real executables. A test writes its scripts, fills options_ before Start(), and
 * compares replies with values computed from the same script text, so bytes, hashes and version
 * labels must agree. Options changed later take effect through Restart(). The self-update and
 * pinned-build tests also start a PeerServer as the upstream channel, so downloads travel between
 * two servers and end as files on disk that the test reads back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/testserver_test.h"
#include "api/update_internal.h"
#include "base/digest.h"
#include "base/file.h"
#include "base/format.h"
#include "selfupdate/served.h"
#include "version/version.h"

namespace zk::api {
namespace {

using testing::PeerServer;
using testing::Reply;
using testing::ServerTest;

// A positive build gives a script that answers --version, so build 7 prints 0.1.0+7.abcdef12.
// Build 0 gives one that prints nothing and exits 3, which makes the manifest fall back to the
// hash. The tag lands in a comment line, so two scripts of the same build still differ in bytes
// and SHA-256.
std::string standIn(int64_t build, const std::string& tag = "") {
  std::string s = "#!/bin/sh\n# " + tag + "\n";
  if (build > 0) {
    s += "if [ \"$1\" = --version ]; then echo 0.1.0+" + std::to_string(build) + ".abcdef12; exit 0; fi\n";
  } else {
    s += "exit 3\n";
  }
  return s;
}

// Mode 0755 lets the script be run for its version. A failed ASSERT leaves only this helper, so
// the calling test carries on after it.
void writeExe(const std::string& path, const std::string& content) {
  ASSERT_TRUE(base::WriteFileMode(path, content, 0755).has_value()) << path;
}

// Spells out the exact reply, key order and final newline included, because the tests compare
// manifests byte for byte.
std::string manifestOf(const std::string& bytes, const std::string& version) {
  return "{\"sha256\":\"" + base::Sha256Hex(bytes) + "\",\"version\":\"" + version + "\"}\n";
}

class UpdateRoutes : public ServerTest {
 protected:
  std::string path(const std::string& name) { return dir_ + "/" + name; }
};

TEST_F(UpdateRoutes, ServedExecutablesAndTheirManifests) {
  const std::string work = standIn(7, "work"), runner = standIn(8, "runner");
  writeExe(path("zelto-work"), work);
  writeExe(path("zelto-runner"), runner);
  writeExe(path("zelto"), standIn(0, "silent"));
  options_.WorkBin = path("zelto-work");
  options_.RunnerBin = path("zelto-runner");
  options_.CLIBin = path("zelto");
  Start();

  Reply m = Do("GET", "/update/work/manifest");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.body, manifestOf(work, "0.1.0+7.abcdef12"));
  EXPECT_EQ(m.Header("Content-Type"), "application/json");
  // A silent executable is labelled by its hash.
  EXPECT_EQ(Do("GET", "/update/cli/manifest").body,
            manifestOf(standIn(0, "silent"), base::Sha256Hex(standIn(0, "silent")).substr(0, 12)));
  // The runner's routes need the runner role only with authentication on.
  EXPECT_EQ(Do("GET", "/runner/version").body, manifestOf(runner, "0.1.0+8.abcdef12"));

  Reply b = Do("GET", "/update/work/binary");
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, work);
  EXPECT_EQ(b.Header("X-Zelto-Sha256"), base::Sha256Hex(work));
  EXPECT_EQ(b.Header("Content-Type"), "application/octet-stream");
  const std::string modified = b.Header("Last-Modified");
  EXPECT_TRUE(base::ParseHTTPTime(modified).has_value()) << modified;
  Reply rb = Do("GET", "/runner/binary");
  EXPECT_EQ(rb.body, runner);
  EXPECT_EQ(rb.Header("X-Runner-Sha256"), base::Sha256Hex(runner));

  // HEAD must announce the full size and hash while sending no body.
  Reply head = Do("HEAD", "/update/work/binary");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(work.size()));
  EXPECT_EQ(head.Header("X-Zelto-Sha256"), base::Sha256Hex(work));

  // Both ends of a byte range count, so 0-9 is ten bytes. The next request starts at 100000, past
  // the end of the short script, so no range overlaps and the answer is 416 instead of 206.
  Reply part = Do("GET", "/update/work/binary", "", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, work.substr(0, 10));
  EXPECT_EQ(Do("GET", "/update/work/binary", "", {{"Range", "bytes=100000-"}}).status, 416);
  // The file's own Last-Modified sent back equals its time, and not newer means 304. A date in
  // 2006 is older than the file just written, so the next request gets the whole file.
  EXPECT_EQ(Do("GET", "/update/work/binary", "", {{"If-Modified-Since", modified}}).status, 304);
  EXPECT_EQ(Do("GET", "/update/work/binary", "", {{"If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"}}).status, 200);
}

TEST_F(UpdateRoutes, NotServedMissingOrUnreadable) {
  // No file is ever written under this name, so the route is configured but its file is missing.
  // That is a 500 with a state header, unlike the 404 for a path left empty.
  options_.RunnerBin = path("gone");
  std::filesystem::create_directory(path("zelto"));  // a directory where the file should be
  options_.CLIBin = path("zelto");
  Start();
  for (auto [target, text] :
       std::vector<std::pair<std::string, std::string>>{{"/update/manifest", "update binary not configured\n"},
                                                        {"/update/binary", "update binary not configured\n"},
                                                        {"/update/work/manifest", "update binary not configured\n"},
                                                        {"/update/work/binary", "update binary not configured\n"}}) {
    Reply r = Do("GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, text) << target;
  }
  Reply missing = Do("GET", "/runner/binary");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.Header("X-Zelto-Served-State"), "missing");
  // rfind with position 0 tests for a prefix; the rest of the body is the error's own text, which
  // is not pinned here.
  EXPECT_EQ(missing.body.rfind("served binary missing: ", 0), 0u) << missing.body;
  Reply unreadable = Do("GET", "/update/cli/manifest");
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_EQ(unreadable.Header("X-Zelto-Served-State"), "unreadable");
  EXPECT_EQ(unreadable.body.rfind("served binary unreadable: ", 0), 0u) << unreadable.body;
}

TEST_F(UpdateRoutes, VersionShowsTheChannelRedacted) {
  options_.UpdateURL = "http://op:pw@127.0.0.1:1/update";
  Start();
  Reply r = Do("GET", "/version");
  EXPECT_EQ(r.status, 200);
  // With no pin and no refusal both keys are left out of the JSON, and the user and password in
  // the URL are replaced.
  EXPECT_EQ(r.body, "{\"updateUrl\":\"http://REDACTED@127.0.0.1:1/update\",\"version\":\"" + version::Text() + "\"}\n");
  Restart([](ServerOptions& o) { o.UpdatePin = 7; });
  // Recorded after the restart, on the server that answers next. The note's leading "update: "
  // does not appear in the reply.
  server_->RecordUpdateCheck(
      selfupdate::Plan{.Status = selfupdate::kRefused, .Note = "update: pinned downgrade REFUSED"}, {});
  EXPECT_EQ(Do("GET", "/version").body,
            "{\"updatePin\":7,\"updateRefused\":\"pinned downgrade REFUSED\",\"updateUrl\":"
            "\"http://REDACTED@127.0.0.1:1/update\",\"version\":\"" +
                version::Text() + "\"}\n");
}

TEST_F(UpdateRoutes, CheckWithoutAChannelIs503) {
  Start();
  Reply r = Do("POST", "/update/check");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"self-update is not configured\"}\n");
}

// The upstream always offers build 7; only LocalVersion, Frozen and the force flag change, and
// they alone decide the plan.
TEST_F(UpdateRoutes, CheckAnswersEachPlan) {
  PeerServer upstream;
  const std::string fresh = standIn(7, "coordinator");
  writeExe(upstream.Dir() + "/coord", fresh);
  upstream.options.UpdateBin = upstream.Dir() + "/coord";
  upstream.Start();

  // This script reports build 5, yet the first check below says up-to-date: the plan compares
  // LocalVersion, not the file. The file matters as the target that the install overwrites.
  writeExe(path("coord"), standIn(5, "running"));
  options_.UpdateBin = path("coord");
  std::atomic<int> restarts = 0;
  selfupdate::Options o;
  o.BaseURL = upstream.URL() + "/update";
  o.LocalVersion = 7;
  options_.UpdateOpts = o;
  parts_.Restart = [&] { ++restarts; };
  Start();
  // Each plan below is the answer of a server made with its options.
  const auto plan = [&] {
    // The lambda holds o by reference, so each call to plan() starts a server with the values
    // assigned just before it.
    parts_.Restart = [&] { ++restarts; };
    Restart([&](ServerOptions& opts) { opts.UpdateOpts = o; });
  };

  EXPECT_EQ(Do("POST", "/update/check").body,
            "{\"status\":\"up-to-date\",\"available\":false,\"frozen\":false,\"updated\":false,\"forced\":false}\n");
  // Zero stands for a build that is not known, so nothing can be compared and the answer is
  // "unknown" with a detail.
  o.LocalVersion = 0;
  plan();
  Reply unknown = Do("POST", "/update/check");
  EXPECT_NE(unknown.body.find("{\"status\":\"unknown\",\"available\":false,\"frozen\":false,\"updated\":false,"
                              "\"forced\":false,\"detail\":\"self-update: running build is unknown"),
            std::string::npos)
      << unknown.body;
  // Build 7 is above 5, so an update is available, but Frozen holds it back and nothing is
  // installed.
  o.Frozen = true;
  o.LocalVersion = 5;
  plan();
  EXPECT_EQ(Do("POST", "/update/check").body,
            "{\"status\":\"withheld\",\"available\":true,\"frozen\":true,\"updated\":false,\"forced\":false}\n");
  // Going from 9 to 7 is a step down, which only the force flag in the body allows.
  o.Frozen = false;
  o.LocalVersion = 9;
  plan();
  Reply forced = testing::RawRequest(port_, "POST", "/update/check", {}, "{\"force\":true}");
  EXPECT_EQ(forced.body,
            "{\"status\":\"updating\",\"available\":true,\"frozen\":false,\"updated\":true,\"forced\":true}\n");
  // The reply leaves before the install, which starts a second later on another thread; hence the
  // atomic counter and a wait of up to 600 times 50 ms, or 30 seconds.
  for (int i = 0; i < 600 && restarts == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(restarts, 1);
  // The restart callback runs only after a successful install, so once it has been counted the new
  // file is in place.
  auto installed = base::ReadFile(path("coord"));
  EXPECT_EQ(installed.value_or(""), fresh);
  // A malformed body plans without force: build 7 is not above 9.
  EXPECT_EQ(testing::RawRequest(port_, "POST", "/update/check", {}, "{force").body,
            "{\"status\":\"up-to-date\",\"available\":false,\"frozen\":false,\"updated\":false,\"forced\":false}\n");
}

TEST_F(UpdateRoutes, PinnedBuildsFillFromAPeer) {
  PeerServer a;
  writeExe(a.Dir() + "/zelto-work", standIn(100, "a-work"));
  writeExe(a.Dir() + "/zelto", standIn(60, "a-cli"));
  a.options.WorkBin = a.Dir() + "/zelto-work";
  a.options.CLIBin = a.Dir() + "/zelto";
  a.Start();

  writeExe(path("zelto-work"), standIn(50, "b-work"));
  writeExe(path("zelto"), standIn(50, "b-cli"));
  options_.WorkBin = path("zelto-work");
  options_.CLIBin = path("zelto");
  options_.UpdateURL = "http://op:pw@127.0.0.1:" + std::to_string(a.Port()) + "/update";
  Start();

  // This server holds build 50 and the peer publishes 100, so the request has to fetch it from the
  // peer before answering.
  Reply filled = Do("GET", "/update/work/v/100/binary");
  EXPECT_EQ(filled.status, 200) << filled.body;
  EXPECT_EQ(filled.body, standIn(100, "a-work"));
  // The fetched build is kept beside the configured executable, under its path plus ".v/" and the
  // build number.
  EXPECT_EQ(base::ReadFile(path("zelto-work") + ".v/100/binary").value_or(""), standIn(100, "a-work"));
  EXPECT_EQ(Do("GET", "/update/work/v/100/manifest").body, manifestOf(standIn(100, "a-work"), "0.1.0+100.abcdef12"));
  // The peer offers 100, so build 50 must come from this server's own executable.
  EXPECT_EQ(Do("GET", "/update/work/v/50/manifest").body, manifestOf(standIn(50, "b-work"), "0.1.0+50.abcdef12"));

  // Build 55 is neither the local 50 nor the peer's 60.
  Reply gone = Do("GET", "/update/cli/v/55/manifest");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "build 55 of zelto is not published on the update channel\n");
  // Only the plain decimal form of a positive number is a build: leading zeros, zero itself and
  // signs are refused before any file is looked up.
  for (const char* p : {"007", "0", "+7", "-3"}) {
    Reply bad = Do("GET", std::string("/update/work/v/") + p + "/binary");
    EXPECT_EQ(bad.status, 404) << p;
    EXPECT_EQ(bad.body, "not a build number\n") << p;
  }
  // RunnerBin is still empty here, so a valid number is refused because the program itself is not
  // served.
  EXPECT_EQ(Do("GET", "/runner/v/5/version").body, "zelto-runner is not served by this coordinator\n");

  // The refresh from the peer: it serves no runner channel under /update.
  writeExe(path("zelto-runner"), standIn(1, "b-runner"));
  Restart([&](ServerOptions& o) { o.RunnerBin = path("zelto-runner"); });
  std::vector<std::string> logs;
  // Called directly, so the files can be read as soon as it returns: 50 has become 100 for one and
  // 60 for the other.
  server_->RefreshServed(base::Context(), [&](const std::string& l) { logs.push_back(l); });
  EXPECT_EQ(base::ReadFile(path("zelto-work")).value_or(""), standIn(100, "a-work"));
  EXPECT_EQ(base::ReadFile(path("zelto")).value_or(""), standIn(60, "a-cli"));
  // Stops the test before logs[0] is read from an empty vector. The runner's failure comes first
  // because servedSiblings() lists it first.
  ASSERT_FALSE(logs.empty());
  EXPECT_NE(logs[0].find("self-update: refresh served zelto-runner: fetch manifest from http://REDACTED@"),
            std::string::npos)
      << logs[0];
  EXPECT_NE(logs[0].find("update channel not published by this server"), std::string::npos) << logs[0];
}

}  // namespace
}  // namespace zk::api
