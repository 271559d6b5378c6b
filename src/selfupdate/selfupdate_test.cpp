/*
 * Tests the update client against a local fake channel: manifest reads, downloads, the planning
 * table, and installs into a temporary directory. Planning and polling go through decide,
 * decidePinned and runAt, which take the running executable's hash or path as arguments, so the
 * test program itself is not what gets replaced. applyFixture holds a channel, a directory and a
 * build 5 executable; its plan method publishes a build and plans it, and Apply then carries that
 * plan out.
 */
#include "selfupdate/selfupdate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/file.h"
#include "selfupdate/channel_test.h"
#include "selfupdate/selfupdate_internal.h"

namespace zk::selfupdate {
namespace {

using testing::Canned;
using testing::Exists;
using testing::FakeChannel;
using testing::ReadAll;
using testing::StandIn;
using testing::TempDir;
using testing::WriteExe;

const base::Context kBg;

std::string withUser(const std::string& url) { return "http://op:pw@" + url.substr(7); }

TEST(Channel, RedactAndPinBase) {
  EXPECT_EQ(RedactURL("http://op:pw@host:8/update"), "http://REDACTED@host:8/update");
  EXPECT_EQ(RedactURL("http://host/update"), "http://host/update");
  EXPECT_EQ(RedactURL("::not a url"), "::not a url");
  EXPECT_EQ(PinBase("http://h/update//", 42), "http://h/update/v/42");
}

TEST(Channel, FetchManifestReadsLenientlyWithTheChannelsCredentials) {
  FakeChannel ch;
  // The keys differ in case from the names the client writes, an unknown field follows them and
  // text trails the object; the read has to tolerate all three.
  ch.Set("/c/manifest", {200, "{\"VERSION\":\"0.1.0+7.abc\",\"Sha256\":\"AB\",\"more\":[1]} trailing"});
  // The three trailing slashes have to go, since the channel was set up to answer at /c/manifest.
  auto m = FetchManifest(kBg, withUser(ch.URL()) + "/c///");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Version, "0.1.0+7.abc");
  EXPECT_EQ(m->SHA256, "AB");
  EXPECT_EQ(ch.LastAuthorization(), "Basic " + base::Base64Encode("op:pw"));
}

TEST(Channel, FetchManifestFailures) {
  FakeChannel ch;
  ch.Set("/boom/manifest", {500, "no"});
  ch.Set("/bad/manifest", {200, "{not json"});
  // The body is valid JSON, so only the size limit can reject it: the filler alone is
  // kMaxManifestBytes long, and the 14 characters around it push the body over.
  ch.Set("/huge/manifest", {200, "{\"version\":\"" + std::string(kMaxManifestBytes, 'x') + "\"}"});
  const std::string shown = "http://REDACTED@127.0.0.1:" + std::to_string(ch.Port());
  auto gone = FetchManifest(kBg, withUser(ch.URL()) + "/none");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), ErrNotPublished()));
  EXPECT_EQ(gone.error().Message(),
            "fetch manifest from " + shown + "/none/manifest: update channel not published by this server");
  auto boom = FetchManifest(kBg, withUser(ch.URL()) + "/boom");
  ASSERT_FALSE(boom.has_value());
  // readPin finds the status code through the wrapped error, so the type has to survive the
  // context added to the message.
  ASSERT_NE(base::As<HTTPStatusError>(boom.error()), nullptr);
  EXPECT_EQ(base::As<HTTPStatusError>(boom.error())->Code, 500);
  EXPECT_EQ(boom.error().Message(), "fetch manifest from " + shown + "/boom/manifest: status 500");
  EXPECT_FALSE(FetchManifest(kBg, ch.URL() + "/bad").has_value());
  EXPECT_FALSE(FetchManifest(kBg, ch.URL() + "/huge").has_value());
}

TEST(Download, VerifiedBytesBecomeExecutable) {
  FakeChannel ch;
  TempDir dir;
  const std::string bytes(300000, 'q');
  ch.Set("/bin", {200, bytes});
  const std::string dest = dir / "exe.new";
  auto r = DownloadVerify(kBg, ch.URL() + "/bin", base::Sha256Hex(bytes), dest);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(ReadAll(dest), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A channel download carries no credential of its own.
  EXPECT_EQ(ch.LastAuthorization(), "");
}

TEST(Download, FailuresLeaveNoFileNamedDest) {
  FakeChannel ch;
  TempDir dir;
  ch.Set("/bin", {200, "payload"});
  const std::string dest = dir / "exe.new";
  const std::string shown = "http://REDACTED@127.0.0.1:" + std::to_string(ch.Port()) + "/bin";

  // With an older file already at dest, the check below shows that a mismatch leaves nothing under
  // that name, not merely that nothing was created.
  WriteExe(dest, "older");
  auto mismatch = DownloadVerify(kBg, withUser(ch.URL()) + "/bin", "00ff", dest);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Message(),
            "checksum mismatch for " + shown + ": got " + base::Sha256Hex("payload") + " want 00ff");
  EXPECT_FALSE(Exists(dest));

  // A refused download never created dest, so what was there stays.
  WriteExe(dest, "older");
  auto missing = DownloadVerify(kBg, withUser(ch.URL()) + "/nothing", "00ff", dest);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "download verify from http://REDACTED@127.0.0.1:" + std::to_string(ch.Port()) + "/nothing: status 404");
  EXPECT_EQ(ReadAll(dest), "older");
}

TEST(Download, AStaleLinkAtDestNeverReceivesTheBytes) {
  FakeChannel ch;
  TempDir dir;
  ch.Set("/bin", {200, "payload"});
  const std::string victim = dir / "victim";
  const std::string dest = dir / "exe.new";
  WriteExe(victim, "keep me");
  // Writing through this link would change victim, so the download has to remove the link and
  // create a new file in its place.
  ASSERT_EQ(::symlink(victim.c_str(), dest.c_str()), 0);
  auto r = DownloadVerify(kBg, ch.URL() + "/bin", base::Sha256Hex("payload"), dest);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(ReadAll(victim), "keep me");
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link and report a regular file either
  // way.
  ASSERT_EQ(::lstat(dest.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadAll(dest), "payload");
}

// ---- planning ----

struct planCase {
  std::string name{};
  int64_t local = 0;
  bool force = false;
  bool store_backed = false;
  int64_t pin = 0;
  int64_t same_schema = 0;
  // channel manifest (version, sha); "" version: channel answers 404
  std::string chan_version{}, chan_sha = "cafe";
  std::string pin_version{}, pin_sha = "beef";  // "" version: pin answers 404
  std::string want_status{};
  int64_t want_target = 0;
  std::string want_bin{};  // suffix after the channel URL; "" none
  bool want_err = false;
  std::string want_note{};  // substring
  bool downgrade = false, pinned_downgrade = false, unknown_install = false;
};

// Runs each row against a fresh channel. Some rows differ from a neighbour in a single value and
// mark a boundary: from build 9 with pin 7, an assertion of 7 installs and 8 refuses; from build 5
// with pin 9 unpublished, channel 7 is installed and channel 11 is not.
TEST(Plan, DecideAndDecidePinned) {
  // clang-format off
  const std::vector<planCase> cases = {
      {.name = "newer", .local = 5, .chan_version = "0.1.0+7.x", .want_status = "available", .want_target = 7,
       .want_bin = "/ch/binary"},
      {.name = "same build", .local = 7, .chan_version = "0.1.0+7.x", .want_status = "up-to-date", .want_target = 7},
      {.name = "hash matches self in upper case", .local = 5, .chan_version = "0.1.0+7.x", .chan_sha = "SELF",
       .want_status = "up-to-date", .want_target = 7},
      {.name = "no build number, forced", .local = 5, .force = true, .chan_version = "abcdef123456",
       .want_status = "up-to-date", .want_note = "no comparable version (\"abcdef123456\")"},
      {.name = "unknown local", .chan_version = "0.1.0+7.x", .want_status = "unknown", .want_target = 7,
       .want_note = "running build is unknown, so channel build 7 (0.1.0+7.x)"},
      {.name = "forced downgrade without pin", .local = 9, .force = true, .store_backed = true,
       .chan_version = "0.1.0+7.x", .want_status = "available", .want_target = 7, .want_bin = "/ch/binary",
       .downgrade = true},
      {.name = "no sha", .local = 5, .chan_version = "0.1.0+7.x", .chan_sha = "", .want_status = "up-to-date",
       .want_err = true},
      {.name = "channel gone", .local = 5, .want_status = "up-to-date", .want_err = true},
      {.name = "at pin, channel gone", .local = 7, .pin = 7, .want_status = "up-to-date", .want_target = 7,
       .want_note = "at pin 7; the channel could not be read"},
      {.name = "at pin, channel above", .local = 7, .pin = 7, .chan_version = "0.1.0+9.x", .want_status = "held",
       .want_target = 7, .want_note = "held at pin 7 — the channel's build 9 (0.1.0+9.x) is above the pin"},
      {.name = "pin above", .local = 5, .pin = 7, .pin_version = "0.1.0+7.x", .want_status = "available",
       .want_target = 7, .want_bin = "/ch/v/7/binary"},
      {.name = "pin below, store-backed", .local = 9, .store_backed = true, .pin = 7, .pin_version = "0.1.0+7.x",
       .want_status = "refused", .want_target = 7,
       .want_note = "update: pinned downgrade REFUSED: build 9 to build 7", .downgrade = true,
       .pinned_downgrade = true},
      {.name = "pin below, asserted", .local = 9, .store_backed = true, .pin = 7, .same_schema = 7,
       .pin_version = "0.1.0+7.x", .want_status = "available", .want_target = 7, .want_bin = "/ch/v/7/binary",
       .downgrade = true, .pinned_downgrade = true},
      {.name = "pin below, other assertion", .local = 9, .store_backed = true, .pin = 7, .same_schema = 8,
       .pin_version = "0.1.0+7.x", .want_status = "refused", .want_target = 7, .downgrade = true,
       .pinned_downgrade = true},
      {.name = "unknown local, pinned, store-backed", .store_backed = true, .pin = 7, .pin_version = "0.1.0+7.x",
       .want_status = "refused", .want_target = 7,
       .want_note = "update: pinned install REFUSED: the running coordinator's build is unknown, so installing build 7",
       .unknown_install = true},
      {.name = "pin wrong build", .local = 5, .pin = 7, .pin_version = "0.1.0+8.x", .want_status = "pin-unverified",
       .want_note = "names build 8 (\"0.1.0+8.x\"), sha256 \"beef\", not build 7"},
      {.name = "pin unpublished, channel between", .local = 5, .pin = 9, .chan_version = "0.1.0+7.x",
       .want_status = "available", .want_target = 7, .want_bin = "/ch/binary",
       .want_note = "pin not published — build 9 is not at "},
      {.name = "pin unpublished, channel above pin", .local = 5, .pin = 9, .chan_version = "0.1.0+11.x",
       .want_status = "pin-not-published"},
      {.name = "forced, channel above pin", .local = 5, .force = true, .pin = 7, .chan_version = "0.1.0+9.x",
       .pin_version = "0.1.0+7.x", .want_status = "available", .want_target = 7, .want_bin = "/ch/v/7/binary"},
  };
  // clang-format on
  for (const planCase& c : cases) {
    FakeChannel ch;
    // For "SELF" the channel serves "SELF-HASH" while the planner is given "self-hash", so that
    // row passes only if the comparison ignores case.
    if (!c.chan_version.empty()) ch.Manifest("/ch", c.chan_version, c.chan_sha == "SELF" ? "SELF-HASH" : c.chan_sha);
    if (!c.pin_version.empty()) ch.Manifest("/ch/v/" + std::to_string(c.pin), c.pin_version, c.pin_sha);
    Options o;
    // Because of the trailing slash, the expected "/ch/binary" and "/ch/v/7/binary" come out right
    // only if the planner trims it.
    o.BaseURL = ch.URL() + "/ch/";
    o.LocalVersion = c.local;
    o.Force = c.force;
    o.StoreBacked = c.store_backed;
    o.Pin = c.pin;
    o.DowngradeSameSchema = c.same_schema;
    // Chooses between the two as CheckPlan does, but passes the hash in, so no executable has to
    // be read.
    CheckResult r = c.pin > 0 ? decidePinned(kBg, o, "self-hash") : decide(kBg, o, "self-hash");
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.Plan.Status, c.want_status);
    EXPECT_EQ(r.Plan.Target, c.want_target);
    EXPECT_EQ(r.Plan.BinURL, c.want_bin.empty() ? "" : ch.URL() + c.want_bin);
    EXPECT_EQ(static_cast<bool>(r.Err), c.want_err) << r.Err.Message();
    // An empty want_note is found at position 0, so a row without one does not check the note.
    EXPECT_NE(r.Plan.Note.find(c.want_note), std::string::npos) << r.Plan.Note;
    EXPECT_EQ(r.Plan.Downgrade, c.downgrade);
    EXPECT_EQ(r.Plan.PinnedDowngrade, c.pinned_downgrade);
    EXPECT_EQ(r.Plan.UnknownInstall, c.unknown_install);
  }
}

// A URL in the manifest replaces the channel's own "/binary", even when it points to another host.
TEST(Plan, ManifestURLIsWhereTheDownloadComesFrom) {
  FakeChannel ch;
  ch.Manifest("/ch", "0.1.0+7.x", "cafe", "http://elsewhere/exe");
  Options o{.BaseURL = ch.URL() + "/ch", .LocalVersion = 5};
  EXPECT_EQ(decide(kBg, o, "").Plan.BinURL, "http://elsewhere/exe");
  // With no base URL the check ends before the running executable is hashed.
  EXPECT_EQ(CheckPlan(kBg, Options{}).Plan.Status, kUnconfigured);
}

// ---- applying ----

struct applyFixture {
  FakeChannel ch;
  TempDir dir;
  // Has to be declared after dir, which it is built from: members are initialised in declaration
  // order.
  std::string exe = dir / "zelto-work";
  std::vector<std::string> logs;
  std::mutex mu;
  Options opts;

  // The file's own build and LocalVersion both start at 5 but are independent: a test can set
  // LocalVersion to 9 while the file stays build 5. The logger captures this, so the fixture must
  // outlive every use of opts.
  applyFixture() {
    WriteExe(exe, StandIn(5, "old"));
    opts.BaseURL = ch.URL() + "/ch";
    opts.LocalVersion = 5;
    opts.Logf = [this](const std::string& line) {
      std::lock_guard lock(mu);
      logs.push_back(line);
    };
  }
  // Publishes bytes as build target and plans it with decide. Set opts first: a target not above a
  // known LocalVersion is available only with Force. The target is just the manifest's label, so
  // bytes that report another build can be published under it.
  Plan plan(int64_t target, const std::string& bytes) {
    ch.Publish("/ch", "0.1.0+" + std::to_string(target) + ".abcdef12", bytes);
    CheckResult r = decide(kBg, opts, "self");
    EXPECT_FALSE(r.Err) << r.Err.Message();
    return r.Plan;
  }
};

TEST(Apply, InstallsAVerifiedBuildAndKeepsABackup) {
  applyFixture f;
  const std::string fresh = StandIn(7, "new");
  auto r = Apply(kBg, f.opts, f.plan(7, fresh), f.exe);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(ReadAll(f.exe), fresh);
  EXPECT_EQ(ReadAll(f.exe + ".bak"), StandIn(5, "old"));
  EXPECT_FALSE(Exists(f.exe + ".new"));
  ASSERT_EQ(f.logs.size(), 1u);
  EXPECT_EQ(f.logs[0], "self-update: installed build 7 (0.1.0+7.abcdef12) at " + f.exe + " (was build 5)");
}

// Two files report a build other than 7 and fail the check; in the third row BeforeReplace returns
// an error. Only that last one is a refusal by policy, so only it carries RefusedError.
TEST(Apply, RefusalsLeaveTheExecutableUntouched) {
  struct refusal {
    std::string name;
    std::string bytes;  // what the channel serves for build 7
    int64_t local;
    bool before_fails;
    std::string want;
    bool refused;
  };
  // clang-format off
  const std::vector<refusal> cases = {
      {"mislabelled", StandIn(8, "lie"), 5, false,
       "the channel's zelto-work for build 7 reports its own build as 8; not installed", false},
      {"silent", StandIn(0, "mute"), 5, false,
       "the channel's zelto-work for build 7 reports its own build as 0; not installed", false},
      {"backup refused", StandIn(7, "down"), 9, true, "no backup", true},
  };
  // clang-format on
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    applyFixture f;
    f.opts.LocalVersion = c.local;
    // The last row runs build 9, above the offered 7, so without Force its plan would be
    // up-to-date and Apply would have nothing to refuse.
    f.opts.Force = true;
    // No build here is -1, so the comparison below also proves that the hook ran.
    int64_t from = -1, to = -1;
    f.opts.BeforeReplace = [&](const base::Context&, int64_t a, int64_t b) -> base::Result<> {
      from = a;
      to = b;
      if (c.before_fails) return base::Fail(base::NewError("no backup"));
      return {};
    };
    Plan p = f.plan(7, c.bytes);
    // Makes sure that the failure that follows comes from Apply and not from the planning.
    ASSERT_EQ(p.Status, kAvailable);
    auto r = Apply(kBg, f.opts, p, f.exe);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(base::As<RefusedError>(r.error()) != nullptr, c.refused);
    if (c.refused) {
      EXPECT_EQ(std::make_pair(from, to), std::make_pair(int64_t{9}, int64_t{7}));
    }
    // LocalVersion is 9 in the last row, but the file is still the fixture's build 5.
    EXPECT_EQ(ReadAll(f.exe), StandIn(5, "old"));
    EXPECT_FALSE(Exists(f.exe + ".new"));
    // No backup either, so each of these stops has to come before the old executable is copied.
    EXPECT_FALSE(Exists(f.exe + ".bak"));
  }
}

// Any install that is not an upgrade of a known build may meet a database
// it was not built for, forced ones included: the hook runs before each.
TEST(Apply, TheHookGuardsEveryInstallNotAboveAKnownBuild) {
  // Each row installs build 7, and hooked says whether BeforeReplace has to run first; only the
  // step up from a known build 5 goes without it.
  struct guarded {
    std::string name;
    int64_t local;
    bool force;
    bool hooked;
  };
  // clang-format off
  const std::vector<guarded> cases = {
      {"upgrade",           5, false, false},
      {"forced downgrade",  9, true,  true},
      {"forced same build", 7, true,  true},
      {"unknown build",     0, true,  true},
  };
  // clang-format on
  for (const guarded& c : cases) {
    SCOPED_TRACE(c.name);
    applyFixture f;
    f.opts.LocalVersion = c.local;
    f.opts.Force = c.force;
    std::vector<std::pair<int64_t, int64_t>> calls;
    f.opts.BeforeReplace = [&](const base::Context&, int64_t from, int64_t to) -> base::Result<> {
      calls.emplace_back(from, to);
      return {};
    };
    const std::string fresh = StandIn(7, c.name);
    Plan p = f.plan(7, fresh);
    ASSERT_EQ(p.Status, kAvailable);
    auto r = Apply(kBg, f.opts, p, f.exe);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(ReadAll(f.exe), fresh);
    // The hook has to run exactly once, with the local build and 7; an unknown build reaches it as
    // 0.
    if (c.hooked) {
      EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{c.local, 7}}));
    } else {
      EXPECT_TRUE(calls.empty());
    }
  }
}

// Each call lacks one of the two conditions, so each is tested alone: first an interval without a
// URL, then a URL with a zero interval. kBg is given no deadline, so a Run that began polling
// would hang the test.
TEST(Run, ReturnsAtOnceWithoutAChannelOrInterval) {
  std::atomic<int> checks = 0;
  Options o;
  o.OnCheck = [&](const Plan&, const Error&) { ++checks; };
  o.Interval = std::chrono::milliseconds(1);
  selfupdate::Run(kBg, o);  // no URL
  o.BaseURL = "http://127.0.0.1:1/x";
  o.Interval = std::chrono::nanoseconds(0);
  selfupdate::Run(kBg, o);
  EXPECT_EQ(checks, 0);
}

// Drives the poll loop once live and once frozen. Both runs find build 7 on offer over build 5;
// the live one has to install it, the frozen one only to report it. Each ends the loop by
// cancelling its context from a callback.
TEST(Run, TicksApplyOrWithholdAndReport) {
  for (bool frozen : {false, true}) {
    SCOPED_TRACE(frozen ? "frozen" : "live");
    applyFixture f;
    const std::string fresh = StandIn(7, "new");
    f.ch.Publish("/ch", "0.1.0+7.abcdef12", fresh);
    f.opts.Interval = std::chrono::milliseconds(50);
    f.opts.Frozen = frozen;
    std::mutex mu;
    std::vector<std::string> seen;
    std::atomic<int> after = 0;
    // Ends at the tick's report (frozen) or its install (live); the bound
    // only keeps a fault from hanging the test.
    auto [ctx, cancel] = base::WithTimeout(kBg, std::chrono::seconds(60));
    f.opts.OnCheck = [&, end = cancel](const Plan& p, const Error& e) {
      std::lock_guard lock(mu);
      seen.push_back(p.Status + (e ? ": " + e.Message() : ""));
      // A frozen run installs nothing and so never reaches AfterReplace; it has to end at its
      // first report. The live run ends in AfterReplace instead.
      if (frozen) end();
    };
    f.opts.AfterReplace = [&, end = cancel](const Plan&) {
      ++after;
      end();
    };
    // After an install the new build runs: the poller's own build moves on.
    runAt(ctx, f.opts, f.exe, "self");
    cancel();
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    // Only the first report is checked, since another tick could add more before the loop ends.
    EXPECT_EQ(seen[0], "available");
    EXPECT_EQ(ReadAll(f.exe), frozen ? StandIn(5, "old") : fresh);
    // The count has to stay at zero when frozen, because AfterReplace may follow only a real
    // install.
    EXPECT_EQ(after.load() > 0, !frozen);
  }
}

}  // namespace
}  // namespace zk::selfupdate
