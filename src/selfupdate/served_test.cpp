#include "selfupdate/served.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/digest.h"
#include "base/format.h"
#include "selfupdate/channel_test.h"

namespace zk::selfupdate {
namespace {

using testing::Canned;
using testing::Exists;
using testing::FakeChannel;
using testing::ReadAll;
using testing::StandIn;
using testing::TempDir;
using testing::WriteExe;

const base::Context kServedBg;

// Sets the modification time outright, so tests can make files older, newer or equally old without
// sleeping.
void touch(const std::string& path, int64_t unix_seconds) {
  std::filesystem::last_write_time(
      path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds(unix_seconds)}));
}

// ---- labels and hashes ----

TEST(Served, VersionLabelIsCachedUntilTheFileChanges) {
  TempDir dir;
  const std::string exe = dir / "zelto";
  WriteExe(exe, StandIn(3));
  touch(exe, 1000);
  EXPECT_EQ(BinaryVersion(exe), "0.1.0+3.abcdef12");
  WriteExe(exe, StandIn(4));
  touch(exe, 1000);  // same modification time: the cached label stands
  EXPECT_EQ(BinaryVersion(exe), "0.1.0+3.abcdef12");
  touch(exe, 2000);
  EXPECT_EQ(BinaryVersion(exe), "0.1.0+4.abcdef12");
  WriteExe(exe, StandIn(0));
  touch(exe, 3000);
  EXPECT_EQ(BinaryVersion(exe), "");
  EXPECT_EQ(ServedBuild(exe).Found, false);
  EXPECT_EQ(BinaryVersion(dir / "none"), "");
  EXPECT_TRUE(ServedBuild(dir / "none").Found);  // absent counts as build 0
}

TEST(Served, VersionRunsWithOnlyPathAndNoInput) {
  TempDir dir;
  const std::string exe = dir / "env";
  // Put into this process's environment to show that it does not reach the program being run.
  setenv("ZK_SECRET_FOR_TEST", "leak", 1);
  // The script echoes what it reads, the variable and HOME. Each of them must be empty, so nothing
  // may follow "0.1.0+1." in the label.
  WriteExe(exe, "#!/bin/sh\nread x; echo \"0.1.0+1.$ZK_SECRET_FOR_TEST$x$HOME\"\n");
  EXPECT_EQ(BinaryVersion(exe), "0.1.0+1.");
  unsetenv("ZK_SECRET_FOR_TEST");
}

TEST(Served, AHangingExecutableIsGivenFiveSecondsOnce) {
  TempDir dir;
  const std::string exe = dir / "hang";
  // exec makes the sleep replace the shell, so ending that one process leaves no sleeping child
  // behind.
  WriteExe(exe, "#!/bin/sh\nexec sleep 3600\n");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(BinaryVersion(exe), "");
  auto first = std::chrono::steady_clock::now() - t0;
  // The lower bound allows for a slightly early timer around the five seconds; the upper one is
  // wide so that a loaded machine does not fail the test.
  EXPECT_GE(first, std::chrono::milliseconds(4500));
  EXPECT_LT(first, std::chrono::seconds(60));
  // Remembered: well under the five seconds a second run would take.
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(BinaryVersion(exe), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
}

TEST(Served, OpenServedHashesTheOpenedBytes) {
  TempDir dir;
  const std::string exe = dir / "bin";
  WriteExe(exe, "first");
  auto f = OpenServed(exe);
  ASSERT_TRUE(f.has_value());
  // A refresh renames a new file in: the open file and its hash still agree.
  WriteExe(dir / "bin.new", "second");
  // rename swaps the directory entry, while the descriptor already open keeps the old inode.
  ASSERT_EQ(::rename((dir / "bin.new").c_str(), exe.c_str()), 0);
  EXPECT_EQ((*f)->SHA256, base::Sha256Hex("first"));
  char buf[16];
  // Five bytes is the length of "first". Reading at offset 0 shows the old contents are still
  // there to be served.
  EXPECT_EQ(::pread((*f)->Fd, buf, sizeof buf, 0), 5);
  // A new open follows the path to the new inode, whose key is not in the hash cache, so it gets
  // its own hash.
  auto g = OpenServed(exe);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ((*g)->SHA256, base::Sha256Hex("second"));
  auto missing = OpenServed(dir / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist()));
  std::filesystem::create_directory(dir / "adir");
  EXPECT_FALSE(OpenServed(dir / "adir").has_value());
}

// What this process has read so far (/proc/self/io "rchar").
long long bytesRead() {
  // Each line is a name with its colon and a number, so the pair is read together and the colon
  // belongs to the key. The counter includes reads answered from the page cache, so a repeated
  // read shows up even when no disk is touched.
  std::ifstream in("/proc/self/io");
  std::string key;
  long long n = 0;
  while (in >> key >> n) {
    if (key == "rchar:") return n;
  }
  // Reached when the file cannot be opened or holds no such entry.
  return -1;
}

// A crowd asking at once for a file not yet hashed, or a label not yet
// known, costs one read of the file and one run of the program.
TEST(Served, ACrowdAskingAtOnceHashesAndRunsOnce) {
  // Sixteen threads ask for an 8 MiB file and a label. Had each hashed the file itself, about 128
  // MiB would be read.
  constexpr int kCrowd = 16;
  TempDir dir;
  const std::string big = dir / "big";
  const std::string body(8 << 20, 'z');
  WriteExe(big, body);
  const std::string runs = dir / "runs";
  const std::string exe = dir / "labelled";
  // Each run appends a line to the runs file, which makes runs countable. The short sleep keeps
  // the first run going while other threads arrive.
  WriteExe(exe, "#!/bin/sh\necho run >> '" + runs + "'\nsleep 0.2\necho 0.1.0+5.abcdef12\n");

  // Releases the threads together, so that they meet an empty cache at about the same time.
  std::latch start(kCrowd);
  // Each thread writes just its own element and the vectors are not resized, so no lock is needed.
  std::vector<std::string> hashes(kCrowd), labels(kCrowd);
  const long long before = bytesRead();
  {
    // The threads are joined when this block ends, so the results and the byte count below are
    // complete.
    std::vector<std::jthread> crowd;
    for (int i = 0; i < kCrowd; ++i) {
      crowd.emplace_back([&, i] {
        start.arrive_and_wait();
        if (auto f = OpenServed(big)) hashes[i] = (*f)->SHA256;
        labels[i] = BinaryVersion(exe);
      });
    }
  }
  const long long read = bytesRead() - before;
  for (int i = 0; i < kCrowd; ++i) {
    EXPECT_EQ(hashes[i], base::Sha256Hex(body)) << i;
    EXPECT_EQ(labels[i], "0.1.0+5.abcdef12") << i;
  }
  // One pass costs 8 MiB plus small reads elsewhere, and two passes would reach the 16 MiB limit.
  EXPECT_LT(read, 2LL * static_cast<long long>(body.size())) << "the file was read " << read / body.size() << " times";
  EXPECT_EQ(ReadAll(runs), "run\n");
}

TEST(Served, CanonicalBuild) {
  for (auto [text, want] : std::vector<std::pair<std::string, int64_t>>{
           {"7", 7}, {"100", 100}, {"007", 0}, {"0", 0}, {"+7", 0}, {"-3", 0}, {" 7", 0}, {"7a", 0}, {"", 0}}) {
    // Zero stands for a rejection here, which is unambiguous because no accepted build can be 0.
    auto n = CanonicalBuild(text);
    EXPECT_EQ(n.value_or(0), want) << text;
  }
}

TEST(Served, CanonicalBuildSettingAllowsZero) {
  // The expected value is an optional, since 0 is now a valid answer and must differ from a
  // rejection. The two long numbers sit on either side of the int64_t limit.
  for (auto [text, want] :
       std::vector<std::pair<std::string, std::optional<int64_t>>>{{"0", 0},
                                                                   {"1520", 1520},
                                                                   {"9223372036854775807", INT64_MAX},
                                                                   {"9223372036854775808", std::nullopt},
                                                                   {"00", std::nullopt},
                                                                   {"007", std::nullopt},
                                                                   {"+7", std::nullopt},
                                                                   {"-0", std::nullopt},
                                                                   {"7 ", std::nullopt},
                                                                   {"", std::nullopt}}) {
    EXPECT_EQ(CanonicalBuildSetting(text), want) << text;
  }
}

TEST(Served, ResolveUpdatePin) {
  // An empty err means success and want is compared; otherwise want is ignored and the full
  // message must match.
  struct Case {
    std::string flag;
    int64_t configured;
    int64_t want;
    std::string err;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"", 0, 0, ""},
      {"", 1520, 1520, ""},
      {"0", 1520, 0, ""},  // the flag removes a configured pin
      {"1600", 1520, 1600, ""},
      {"007", 0, 0, "--update-pin \"007\" is not a build number: give a decimal build such as 1520, or 0 for no pin"},
      {"+5", 0, 0, "--update-pin \"+5\" is not a build number: give a decimal build such as 1520, or 0 for no pin"},
      {"", -2, 0,
       "updatePin -2 in the config is not a build number: give a decimal build such as 1520, or 0 for no pin"},
      {"3", -2, 3, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = ResolveUpdatePin(c.flag, c.configured);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.flag << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.flag;
    } else {
      ASSERT_FALSE(got.has_value()) << c.flag;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(Served, PruneKeepsThePinAndTheThreeNewest) {
  TempDir dir;
  const std::string x = dir / "zelto-work";
  for (int64_t b : {1, 2, 3, 4, 5, 6}) {
    // The contents do not matter, as pruning goes by directory names and modification times and
    // runs nothing.
    ASSERT_TRUE(StoreServedBuild(x, b, "/bin/sh").has_value());
    // Builds 1 to 5 get the times 101 to 105 and build 6 gets 4, so that being the pin is the one
    // thing that can save it.
    touch(PinnedBuildPath(x, b), b == 6 ? 4 : 100 + b);  // 6 is the oldest
  }
  touch(PinnedBuildPath(x, 2), 103);  // ties with 3: the higher build counts as newer
  // Neither this name nor the partial download's is a canonical build, so pruning must pass both
  // over.
  std::filesystem::create_directories(x + ".v/007");
  WriteExe(x + ".v/.fill-9-abc", "partial");
  PruneServedBuilds(x, 6);
  std::vector<int64_t> kept;
  for (int64_t b : {1, 2, 3, 4, 5, 6}) {
    if (Exists(PinnedBuildPath(x, b))) kept.push_back(b);
  }
  // Without the pin the order is 5, 4, 3, 2, 1, with 3 before 2 on the tie at 103. The first three
  // stay, 2 and 1 go, and 6 stays as the pin.
  EXPECT_EQ(kept, (std::vector<int64_t>{3, 4, 5, 6}));
  EXPECT_TRUE(Exists(x + ".v/007"));
  EXPECT_TRUE(Exists(x + ".v/.fill-9-abc"));
}

// ---- pinned fills ----

struct fillFixture {
  // Members are built in this order and destroyed in reverse. The clock comes before fills, which
  // is constructed from it, and dir before work, whose path it supplies.
  FakeChannel ch;
  TempDir dir;
  base::FakeClock clock{1000};
  PinFills fills{clock};
  ServedExe work{"zelto-work", "work", dir / "zelto-work"};
  FillConfig cfg;
  fillFixture() {
    WriteExe(work.Path, StandIn(50, "live"));
    cfg.UpdateURL = ch.URL() + "/update/";
  }
};

TEST(Fills, HeldLiveFilledOrRefused) {
  fillFixture f;
  // The live executable's own build: no fill, no store.
  FillResult live = f.fills.PinnedFile(kServedBg, f.work, 50, f.cfg);
  EXPECT_EQ(live.Code, 200);
  EXPECT_EQ(live.Path, f.work.Path);
  EXPECT_FALSE(Exists(f.work.Path + ".v"));

  f.ch.Publish("/update/work/v/100", "0.1.0+100.abcdef12", StandIn(100));
  FillResult filled = f.fills.PinnedFile(kServedBg, f.work, 100, f.cfg);
  ASSERT_EQ(filled.Code, 200) << filled.Why;
  EXPECT_EQ(filled.Path, PinnedBuildPath(f.work.Path, 100));
  EXPECT_EQ(ReadAll(filled.Path), StandIn(100));
  FillResult held = f.fills.PinnedFile(kServedBg, f.work, 100, f.cfg);
  EXPECT_EQ(held.Path, filled.Path);
  // One download for two calls: the second was answered from the held copy.
  EXPECT_EQ(f.ch.Hits("/update/work/v/100/binary"), 1);

  struct refusal {
    int64_t build;
    // The answers the channel gives for this build's manifest and binary. Case 55 leaves both
    // empty, so nothing is published for it.
    Canned manifest, binary;
    int code;
    std::string why;
  };
  const std::string big = std::string(2, 'x');
  // clang-format off
  const std::vector<refusal> cases = {
      {55, {}, {}, 404, "build 55 of zelto-work is not published on the update channel"},
      {56, {500, "no"}, {}, 502, "the update channel did not answer for build 56 of zelto-work: fetch manifest from "},
      {57, {200, "{\"version\":\"0.1.0+58.x\",\"sha256\":\"ab\"}"}, {}, 502,
       "the update channel's manifest for build 57 of zelto-work names \"0.1.0+58.x\" with sha256 \"ab\""},
      {58, {200, "{\"version\":\"0.1.0+58.x\",\"sha256\":\"" + base::Sha256Hex(StandIn(59)) + "\"}"},
       {200, StandIn(59)}, 502, "the channel's build 58 of zelto-work reports its own build as 59, so it was not kept"},
      {60, {200, "{\"version\":\"0.1.0+60.x\",\"sha256\":\"00\"}"}, {200, StandIn(60)}, 502,
       "fetch build 60 of zelto-work: checksum mismatch: got "},
      {61, {200, "{\"version\":\"0.1.0+61.x\",\"sha256\":\"00\"}"}, {.Status = 200, .Zeros = kMaxFillBytes + 1}, 502,
       "fetch build 61 of zelto-work: binary is over the size limit (268435456 bytes)"},
  };
  // clang-format on
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.build);
    const std::string base = "/update/work/v/" + std::to_string(c.build);
    // Publishes just the answers the case gives, so a build without them stays unknown to the
    // channel.
    if (c.manifest.Status != 200 || !c.manifest.Body.empty()) f.ch.Set(base + "/manifest", c.manifest);
    if (!c.binary.Body.empty() || c.binary.Zeros > 0) f.ch.Set(base + "/binary", c.binary);
    FillResult r = f.fills.PinnedFile(kServedBg, f.work, c.build, f.cfg);
    EXPECT_EQ(r.Code, c.code);
    // Compares a prefix, because some messages go on with an address or a computed hash that the
    // table does not spell out.
    EXPECT_EQ(r.Why.substr(0, c.why.size()), c.why);
    // Whatever went wrong, the build must not have been stored, or later requests would be served
    // from it.
    EXPECT_FALSE(Exists(PinnedBuildPath(f.work.Path, c.build)));
  }
  // No fill leaves a partial download behind.
  for (const auto& e : std::filesystem::directory_iterator(f.work.Path + ".v")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".fill-")) << e.path();
  }

  // An empty path marks an executable that is not served, and the answer says so before any build
  // is looked for.
  ServedExe unserved{"zelto", "cli", ""};
  EXPECT_EQ(f.fills.PinnedFile(kServedBg, unserved, 1, f.cfg).Why, "zelto is not served by this coordinator");
  // A default configuration has no update address, so a build that is neither held nor live cannot
  // be fetched.
  FillConfig none;
  FillResult r = f.fills.PinnedFile(kServedBg, f.work, 70, none);
  EXPECT_EQ(r.Code, 404);
  EXPECT_EQ(r.Why, "build 70 of zelto-work is not held, and no update channel is configured");
}

TEST(Fills, AnUnpublishedBuildIsRememberedForTheTTL) {
  fillFixture f;
  // One hour is measured on the fake clock, so the test controls when the remembered absence runs
  // out.
  f.cfg.AbsentTTL = std::chrono::hours(1);
  EXPECT_EQ(f.fills.Fill(kServedBg, f.work, 55, f.cfg).Code, 404);
  EXPECT_EQ(f.fills.Fill(kServedBg, f.work, 55, f.cfg).Code, 404);
  EXPECT_EQ(f.ch.Hits("/update/work/v/55/manifest"), 1);
  // 61 minutes is just past the hour, so the next request asks the channel again and the count
  // goes from 1 to 2.
  f.clock.Advance(std::chrono::minutes(61));
  EXPECT_EQ(f.fills.Fill(kServedBg, f.work, 55, f.cfg).Code, 404);
  EXPECT_EQ(f.ch.Hits("/update/work/v/55/manifest"), 2);
}

// Builds 101 and 102 are held at their manifests and take both places. The requester of 101 leaves
// after 50 ms, two requests share 102, and 103 finds no place free. Once released, each of the two
// builds must have been downloaded a single time.
TEST(Fills, TwoAtOnceSharedByWaitersAndNotTiedToTheRequest) {
  fillFixture f;
  for (int b : {101, 102, 103}) {
    f.ch.Publish("/update/work/v/" + std::to_string(b), "0.1.0+" + std::to_string(b) + ".x", StandIn(b));
    f.ch.Set("/update/work/v/" + std::to_string(b) + "/manifest",
             {200, "{\"version\":\"0.1.0+" + std::to_string(b) + ".x\",\"sha256\":\"" + base::Sha256Hex(StandIn(b)) +
                       "\"}"});
  }
  // Both fills wait for their manifests until the test lets them go on.
  f.ch.Hold("/update/work/v/101/manifest");
  f.ch.Hold("/update/work/v/102/manifest");
  // The first requester gives up at once; its fill goes on.
  auto [gone, cancel] = base::WithTimeout(kServedBg, std::chrono::milliseconds(50));
  EXPECT_EQ(f.fills.Fill(gone, f.work, 101, f.cfg).Why, "the request ended before the fill did");
  cancel();
  auto second = std::async(std::launch::async, [&] { return f.fills.Fill(kServedBg, f.work, 102, f.cfg); });
  auto shared = std::async(std::launch::async, [&] { return f.fills.Fill(kServedBg, f.work, 102, f.cfg); });
  // Polls until both requests wait on the fill, for at most 6000 times 10 ms, about a minute.
  // Without this, 103 might ask before 102 had taken its place.
  for (int i = 0; i < 6000 && f.fills.Waiting(f.work, 102) < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(f.fills.Waiting(f.work, 102), 2);
  // The abandoned fill of 101 still counts, so together with 102 the limit of two is reached.
  FillResult third = f.fills.Fill(kServedBg, f.work, 103, f.cfg);
  EXPECT_EQ(third.Code, 503);
  EXPECT_EQ(third.Why, "2 fills are already running; try again later");
  f.ch.Release("/update/work/v/102/manifest");
  f.ch.Release("/update/work/v/101/manifest");
  for (auto* r : {&second, &shared}) {
    FillResult got = r->get();
    EXPECT_EQ(got.Code, 200) << got.Why;
  }
  EXPECT_EQ(f.ch.Hits("/update/work/v/102/binary"), 1);
  // By now 101 is either stored or still being filled, and the call is answered in both cases
  // without a second download.
  FillResult first = f.fills.PinnedFile(kServedBg, f.work, 101, f.cfg);
  EXPECT_EQ(first.Code, 200) << first.Why;
  EXPECT_EQ(f.ch.Hits("/update/work/v/101/binary"), 1);
}

TEST(Fills, DeadlineAndStop) {
  fillFixture f;
  // A manifest that never comes: only the fill's deadline or a stop ends it.
  f.ch.Set("/update/work/v/110/manifest", {200, "{}"});
  f.ch.Hold("/update/work/v/110/manifest");
  // Short enough for the fill to end by its own deadline while the manifest is still held.
  f.cfg.Deadline = std::chrono::milliseconds(100);
  FillResult late = f.fills.Fill(kServedBg, f.work, 110, f.cfg);
  EXPECT_EQ(late.Code, 504);
  // Back to two minutes, so that the stop, not the deadline, has to end the next fill.
  f.cfg.Deadline = std::chrono::seconds(120);
  auto waiting = std::async(std::launch::async, [&] { return f.fills.Fill(kServedBg, f.work, 110, f.cfg); });
  // The second fill is running once it asks for the manifest again.
  ASSERT_TRUE(f.ch.WaitForHits("/update/work/v/110/manifest", 2));
  auto t0 = std::chrono::steady_clock::now();
  f.fills.Stop();
  EXPECT_EQ(waiting.get().Code, 504);
  // Far below the fill's own deadline, far above a loaded machine's wake-up.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

// In a group of the owner's, a fill ends with that group, and its waiter
// is answered.
TEST(Fills, RunInTheOwnersGroup) {
  fillFixture f;
  // Declared after the fixture and so destroyed before it, as the group must be finished before
  // the PinFills that uses it goes away.
  base::Group work;
  f.fills.RunIn(work);
  f.ch.Set("/update/work/v/120/manifest", {200, "{}"});
  f.ch.Hold("/update/work/v/120/manifest");
  auto waiting = std::async(std::launch::async, [&] { return f.fills.Fill(kServedBg, f.work, 120, f.cfg); });
  while (work.Size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  work.Stop();
  EXPECT_EQ(waiting.get().Code, 504);
  // The group has already stopped, so a fill of a build not asked for before is answered at once
  // instead of waiting.
  FillResult refused = f.fills.Fill(kServedBg, f.work, 121, f.cfg);
  EXPECT_EQ(refused.Code, 504);
  EXPECT_EQ(refused.Why, "the request ended before the fill did");
}

// ---- refresh ----

struct refreshFixture {
  FakeChannel ch;
  TempDir dir;
  std::string x = dir / "zelto-runner";
  std::vector<std::string> logs;
  // Captures this fixture's address, so the lines land in its own logs; a copied fixture would
  // still write to the original.
  Logf logf = [this](const std::string& l) { logs.push_back(l); };
  std::string channel() { return ch.URL() + "/up/runner"; }
  // Looks for a part of a line, since the messages may also carry temporary paths or channel
  // addresses that change from run to run.
  bool logged(const std::string& part) {
    for (const auto& l : logs) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(Refresh, WithoutAPin) {
  {
    refreshFixture f;  // absent: installed, the backup failure logged
    f.ch.Publish("/up/runner", "0.1.0+9.abcdef12", StandIn(9));
    auto r = RefreshServedBinaryPinned(kServedBg, f.channel(), f.x, "zelto-runner", 0, f.logf);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_TRUE(*r);
    EXPECT_EQ(ReadAll(f.x), StandIn(9));
    // There was no earlier file to back up. That is logged and does not stop the install.
    EXPECT_TRUE(f.logged("self-update: zelto-runner backup failed (continuing): "));
    EXPECT_TRUE(f.logged("self-update: refreshed served zelto-runner → 0.1.0+9.abcdef12 (was build 0)"));
  }
  {
    refreshFixture f;  // no version: refused
    WriteExe(f.x, StandIn(0));
    f.ch.Publish("/up/runner", "0.1.0+9.abcdef12", StandIn(9));
    auto r = RefreshServedBinaryPinned(kServedBg, f.channel(), f.x, "zelto-runner", 0, f.logf);
    // Declining to replace a file is a normal result, false without an error, and the reason goes
    // to the log.
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    EXPECT_EQ(ReadAll(f.x), StandIn(0));
    EXPECT_TRUE(
        f.logged("self-update: served zelto-runner at " + f.x + ": version unknown, refresh refuses to replace it"));
  }
  {
    refreshFixture f;  // mislabelled: never kept
    WriteExe(f.x, StandIn(5));
    // The manifest promises build 9 while the program reports 8, so the check has to run what was
    // downloaded and not rely on the manifest.
    f.ch.Publish("/up/runner", "0.1.0+9.abcdef12", StandIn(8));
    auto r = RefreshServedBinaryPinned(kServedBg, f.channel(), f.x, "zelto-runner", 0, f.logf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "the channel's zelto-runner for build 9 reports its own build as 8; not served");
    EXPECT_EQ(ReadAll(f.x), StandIn(5));
    // The rejected download must not be left beside the served file either.
    EXPECT_FALSE(Exists(f.x + ".new"));
  }
}

TEST(Refresh, WithAPin) {
  {
    refreshFixture f;  // at the pin: held copy kept, no download
    WriteExe(f.x, StandIn(7));
    // Nothing is published here, so success shows that the channel was not needed when the live
    // build already equals the pin.
    auto r = RefreshServedBinaryPinned(kServedBg, f.channel(), f.x, "zelto-runner", 7, f.logf);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    EXPECT_EQ(ReadAll(PinnedBuildPath(f.x, 7)), StandIn(7));
  }
  {
    refreshFixture f;  // pin above: replaced, backed up, held, pruned
    WriteExe(f.x, StandIn(5));
    // Five held builds are more than pruning keeps, so the count below shows whether it ran.
    for (int64_t b : {1, 2, 3, 4, 5}) ASSERT_TRUE(StoreServedBuild(f.x, b, "/bin/sh").has_value());
    f.ch.Publish("/up/runner/v/7", "0.1.0+7.abcdef12", StandIn(7));
    auto r = RefreshServedBinaryPinned(kServedBg, f.channel(), f.x, "zelto-runner", 7, f.logf);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_TRUE(*r);
    EXPECT_EQ(ReadAll(f.x), StandIn(7));
    EXPECT_EQ(ReadAll(f.x + ".bak"), StandIn(5));
    EXPECT_EQ(ReadAll(PinnedBuildPath(f.x, 7)), StandIn(7));
    int held = 0;
    for (const auto& e : std::filesystem::directory_iterator(f.x + ".v")) held += e.is_directory();
    // The pin 7 plus three of the builds 1 to 5. The loop adds 1 for each entry that is a
    // directory.
    EXPECT_EQ(held, 4);
  }
  {
    refreshFixture f;  // pin below
    WriteExe(f.x, StandIn(9));
    f.ch.Publish("/up/runner/v/7", "0.1.0+7.abcdef12", StandIn(7));
    // value_or(false) makes an error and an unreplaced file fail the assertion alike.
    ASSERT_TRUE(RefreshServedBinaryPinned(kServedBg, f.channel(), f.x, "zelto-runner", 7, f.logf).value_or(false));
    EXPECT_TRUE(
        f.logged("self-update: ⚠ PINNED DOWNGRADE — replacing served zelto-runner build 9 with build 7 "
                 "because the update pin is 7; sha256 integrity check still enforced"));
  }
  {
    refreshFixture f;  // pin unpublished, channel between
    WriteExe(f.x, StandIn(5));
    // Build 6 lies between the live 5 and the pin 7, so with the pin unpublished the refresh may
    // still move up to it without passing the pin.
    f.ch.Publish("/up/runner", "0.1.0+6.abcdef12", StandIn(6));
    ASSERT_TRUE(RefreshServedBinaryPinned(kServedBg, f.channel(), f.x, "zelto-runner", 7, f.logf).value_or(false));
    EXPECT_TRUE(f.logged("pin not published — build 7 is not at "));
    EXPECT_TRUE(f.logged(
        "self-update: refreshed served zelto-runner → 0.1.0+6.abcdef12 (was build 5), below the unpublished pin 7"));
    EXPECT_EQ(ReadAll(f.x), StandIn(6));
  }
}

TEST(Refresh, OneChannelMissingDoesNotStopTheOthers) {
  FakeChannel ch;
  TempDir dir;
  // The executable without a channel comes first, so its failure happens before the other two are
  // tried.
  std::vector<ServedExe> served = {{"zelto-runner", "runner", dir / "zelto-runner"},
                                   {"zelto-work", "work", dir / "zelto-work"},
                                   {"zelto", "cli", dir / "zelto"}};
  for (const auto& s : served) WriteExe(s.Path, StandIn(1));
  // Different contents for the two channels show that each path received its own program and not
  // the other's.
  ch.Publish("/up/work", "0.1.0+2.abcdef12", StandIn(2, "work"));
  ch.Publish("/up/cli", "0.1.0+2.abcdef12", StandIn(2, "cli"));
  std::vector<std::string> logs;
  RefreshServed(kServedBg, ch.URL() + "/up/", 0, served, [&](const std::string& l) { logs.push_back(l); });
  EXPECT_EQ(ReadAll(served[1].Path), StandIn(2, "work"));
  EXPECT_EQ(ReadAll(served[2].Path), StandIn(2, "cli"));
  ASSERT_FALSE(logs.empty());
  // The runner is handled first, so its failure is the first line logged.
  EXPECT_EQ(logs[0], "self-update: refresh served zelto-runner: fetch manifest from " + ch.URL() +
                         "/up/runner/manifest: update channel not published by this server");
}

// ---- refusal line ----

TEST(Refusal, Line) {
  const std::string long_text(400, 'a');
  // Covers the dropped prefix and second line, redaction by slash, backslash and at sign, and the
  // length cut. In the last two cases the first line is empty, and text on a later line is not
  // used in its place.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"update: pinned downgrade REFUSED: build 9\nsecond line", "pinned downgrade REFUSED: build 9"},
           {"  fetch http://op:pw@h/x failed at C:\\bin or me@host  ",
            "fetch <redacted> failed at <redacted> or <redacted>"},
           {long_text, std::string(297, 'a') + "..."},
           {"", "refused"},
           {"  \nupdate: more", "refused"},
       }) {
    EXPECT_EQ(RefusalLine(in), want) << in;
  }
  std::string accents;
  // Each accented letter takes two bytes in UTF-8, so a cut made by bytes would keep too few
  // letters or split one.
  for (int i = 0; i < 400; ++i) accents += "é";
  std::string cut;
  for (int i = 0; i < 297; ++i) cut += "é";
  EXPECT_EQ(RefusalLine(accents), cut + "...");
}

TEST(Refusal, RecordKeepsTheLastRefusal) {
  UpdateRefusal r;
  Plan refused;
  refused.Status = kRefused;
  refused.Note = "update: pinned downgrade REFUSED: nothing";
  r.Record(refused, {});
  EXPECT_EQ(r.Line(), "pinned downgrade REFUSED: nothing");
  // An ordinary failure says nothing about refusals, so the earlier line must stay.
  r.Record(Plan{}, base::NewError("network down"));
  EXPECT_EQ(r.Line(), "pinned downgrade REFUSED: nothing");
  // The refusal is wrapped in another error. It must still be found, and the line holds the
  // refusal's own message without the "apply: " in front.
  r.Record(Plan{}, base::Errorf("apply: %w", base::MakeError<RefusedError>(base::NewError("backup failed"))));
  EXPECT_EQ(r.Line(), "backup failed");
  // Neither a refusal nor an error, so this counts as a clean check and empties the line.
  r.Record(Plan{}, {});
  EXPECT_EQ(r.Line(), "");
}

}  // namespace
}  // namespace zk::selfupdate
