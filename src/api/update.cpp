#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "api/respond_internal.h"
#include "api/update_internal.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "httpd/message.h"
#include "version/version.h"
#include "wire/update.h"

namespace zk::api {

namespace sup = zk::selfupdate;

const std::vector<servedSibling>& servedSiblings() {
  // clang-format off
  static const std::vector<servedSibling> rows = {
      {"zelto-runner", "runner", "X-Runner-Sha256", &ServerOptions::RunnerBin},
      {"zelto-work", "work", "X-Zelto-Sha256", &ServerOptions::WorkBin},
      {"zelto", "cli", "X-Zelto-Sha256", &ServerOptions::CLIBin},
  };
  // clang-format on
  return rows;
}

namespace {

// The answer that asked for the install goes out before the install
// begins, and a second carries it to the caller ahead of a restart.
constexpr std::chrono::seconds kApplyDelay{1};
// The install: a download of one build (at most sup::kMaxFillBytes) and a
// swap; ten minutes carry that over a slow link, and a stalled download
// does not hold the update state for ever.
constexpr std::chrono::minutes kApplyDeadline{10};
// When a pinned build's fill refused for want of a place (sup::kMaxFills
// running) may be asked for again: a fill takes seconds up to
// sup::kFillDeadline, and half a minute lets a usual one end without
// holding the caller for the longest.
constexpr std::chrono::seconds kFillRetryAfter{30};

const servedSibling& sibling(std::string_view sub) {
  for (const auto& s : servedSiblings()) {
    if (s.sub == sub) return s;
  }
  base::Fatalf("no served sibling %s", sub);
}

void writeJSONBody(Response& w, int status, base::Result<std::string> encoded) {
  if (encoded) encoded->push_back('\n');
  writeJSONText(w, status, std::move(encoded));
}

void writeErrorJSON(Response& w, int status, const std::string& message) {
  writeJSONBody(w, status, base::json::MarshalObject([&](base::json::ObjectWriter& o) { o.Field("error", message); }));
}

}  // namespace

// ---- shared answers ----

void writeServedFileError(Response& w, const base::Error& err) {
  const std::string state = base::Is(err, base::ErrNotExist()) ? "missing" : "unreadable";
  w.SetHeader("X-Zelto-Served-State", state);
  writeError(w, 500, "served binary " + state + ": " + err.Message());
}

void serveBinaryManifest(Response& w, const std::string& path) {
  if (path.empty()) return writeError(w, 404, "update binary not configured");
  auto f = sup::OpenServed(path);
  if (!f) return writeServedFileError(w, f.error());
  std::string ver = sup::BinaryVersion(path);
  if (ver.empty()) ver = (*f)->SHA256.substr(0, 12);
  writeJSON(w, 200, zk::wire::BinaryManifest{(*f)->SHA256, ver});
}

void serveBinaryFile(Request& r, Response& w, const std::string& path, const std::string& sha_header) {
  auto opened = sup::OpenServed(path);
  if (!opened) return writeServedFileError(w, opened.error());
  std::shared_ptr<sup::ServedFile> f = *opened;
  w.SetHeader(sha_header, f->SHA256);
  w.SetHeader("Last-Modified", base::FormatHTTPTime(f->ModUnix));
  w.SetHeader("Accept-Ranges", "bytes");
  const std::string since = r.Header("If-Modified-Since");
  if (!since.empty() && r.Header("If-None-Match").empty() && f->ModUnix > 0) {
    if (auto t = base::ParseHTTPTime(since); t && f->ModUnix <= *t) {
      w.SetStatus(304);
      return;
    }
  }
  const auto size = static_cast<std::size_t>(f->Size);
  if (r.HTTP.HasHeader("Range")) {
    // A range set of which no range overlaps the file cannot be served at all.
    auto ranges = httpd::ParseByteRanges(r.HTTP.Header("Range"), size);
    if (ranges && ranges->empty()) {
      w.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      return writeError(w, 416, "invalid range: failed to overlap");
    }
  }
  // Sent from the open file as the reader takes it, so a reader that never
  // reads holds no copy of it. The status stays unset so that the server
  // answers 206 for a range.
  w.Raw().SetFile(size, "application/octet-stream", f->Fd, 0, f);
}

void servePinned(Server& s, Request& r, Response& w, const servedSibling& sib, bool want_binary) {
  auto n = sup::CanonicalBuild(r.PathValue("P"));
  if (!n) return writeError(w, 404, "not a build number");
  const ServerOptions& o = s.Options();
  sup::FillConfig cfg;
  cfg.UpdateURL = o.UpdateURL;
  cfg.Pin = o.UpdatePin;
  if (o.UpdateInterval.count() > 0) cfg.AbsentTTL = o.UpdateInterval;
  sup::ServedExe exe{sib.name, sib.sub, o.*sib.file};
  sup::FillResult res = s.Updates().fills.PinnedFile(r.ctx, exe, *n, cfg);
  if (res.Code != 200) {
    if (res.Code == 503) w.SetHeader("Retry-After", std::to_string(kFillRetryAfter.count()));
    return writeError(w, res.Code, res.Why);
  }
  if (want_binary) return serveBinaryFile(r, w, res.Path, sib.sha_header);
  serveBinaryManifest(w, res.Path);
}

// ---- routes ----

void coordinatorVersion(Server& s, Request&, Response& w) {
  const ServerOptions& o = s.Options();
  const std::string refused = s.UpdateRefusal();
  writeJSON(
      w, 200,
      zk::wire::CoordinatorUpdate{version::Text(), o.UpdateURL.empty() ? std::string() : sup::RedactURL(o.UpdateURL),
                                  o.UpdatePin > 0 ? o.UpdatePin : 0, refused});
}

void updateManifest(Server& s, Request&, Response& w) { serveBinaryManifest(w, s.Options().UpdateBin); }

void updateBinary(Server& s, Request& r, Response& w) {
  const std::string& path = s.Options().UpdateBin;
  if (path.empty()) return writeError(w, 404, "update binary not configured");
  serveBinaryFile(r, w, path, "X-Zelto-Sha256");
}

void updateWorkManifest(Server& s, Request&, Response& w) { serveBinaryManifest(w, s.Options().WorkBin); }
void updateWorkBinary(Server& s, Request& r, Response& w) {
  if (s.Options().WorkBin.empty()) return writeError(w, 404, "update binary not configured");
  serveBinaryFile(r, w, s.Options().WorkBin, "X-Zelto-Sha256");
}
void updateCLIManifest(Server& s, Request&, Response& w) { serveBinaryManifest(w, s.Options().CLIBin); }
void updateCLIBinary(Server& s, Request& r, Response& w) {
  if (s.Options().CLIBin.empty()) return writeError(w, 404, "update binary not configured");
  serveBinaryFile(r, w, s.Options().CLIBin, "X-Zelto-Sha256");
}
void runnerVersion(Server& s, Request&, Response& w) {
  if (s.Options().RunnerBin.empty()) return writeError(w, 404, "runner binary not configured");
  serveBinaryManifest(w, s.Options().RunnerBin);
}
void runnerBinary(Server& s, Request& r, Response& w) {
  if (s.Options().RunnerBin.empty()) return writeError(w, 404, "runner binary not configured");
  serveBinaryFile(r, w, s.Options().RunnerBin, "X-Runner-Sha256");
}

void updateWorkPinnedManifest(Server& s, Request& r, Response& w) { servePinned(s, r, w, sibling("work"), false); }
void updateWorkPinnedBinary(Server& s, Request& r, Response& w) { servePinned(s, r, w, sibling("work"), true); }
void updateCLIPinnedManifest(Server& s, Request& r, Response& w) { servePinned(s, r, w, sibling("cli"), false); }
void updateCLIPinnedBinary(Server& s, Request& r, Response& w) { servePinned(s, r, w, sibling("cli"), true); }
void runnerPinnedVersion(Server& s, Request& r, Response& w) { servePinned(s, r, w, sibling("runner"), false); }
void runnerPinnedBinary(Server& s, Request& r, Response& w) { servePinned(s, r, w, sibling("runner"), true); }

namespace {

struct forceBody {
  bool Force = false;
};
template <class Io>
void JSONFields(Io& io, forceBody& b) {
  io.Field("force", b.Force);
}

// Installs the planned build over the coordinator's own executable a second
// after the answer went out, then restarts or says when it takes effect.
void applyUpdate(Server& s, sup::Options opts, sup::Plan plan) {
  UpdateState& u = s.Updates();
  const std::string exe = s.Options().UpdateBin;
  // Refused once the process is stopping: nothing is installed then.
  (void)u.work->Go([&s, &u, exe, opts = std::move(opts), plan = std::move(plan)](const base::Context& root) {
    if (!base::SleepFor(root, kApplyDelay)) return;
    auto [ctx, cancel] = base::WithTimeout(root, kApplyDeadline);
    if (exe.empty()) {
      base::Logf("self-update: the coordinator's own executable is not known; nothing installed");
      cancel();
      return;
    }
    auto r = sup::Apply(ctx, opts, plan, exe);
    cancel();
    s.RecordUpdateCheck(plan, r ? base::Error() : r.error());
    if (!r) {
      base::Logf("self-update: %v", r.error());
      return;
    }
    if (u.restart) {
      u.restart();
    } else {
      base::Logf("self-update: build %d is installed and runs from the next start", plan.Target);
    }
  });
}

}  // namespace

void updateCheck(Server& s, Request& r, Response& w) {
  const std::optional<sup::Options>& configured = s.Options().UpdateOpts;
  if (!configured) return writeErrorJSON(w, 503, "self-update is not configured");
  sup::Options opts = *configured;
  forceBody body;
  if (auto text = r.Body(); text) {
    base::json::Decoder dec(*text);
    if (!dec.Decode(body)) body.Force = false;
  }
  opts.Force = body.Force;
  sup::CheckResult c = sup::CheckPlan(r.ctx, opts);
  if (c.Err) return writeErrorJSON(w, 500, c.Err.Message());
  zk::wire::UpdateCheckResult out;
  const sup::Status& st = c.Plan.Status;
  if (st == sup::kAvailable && opts.Frozen) {
    out = {"withheld", true, true, false, "", false};
  } else if (st == sup::kAvailable) {
    out = {"updating", true, false, true, "", opts.Force};
  } else if (st == sup::kUnconfigured) {
    return writeErrorJSON(w, 503, "self-update is not configured");
  } else if (st == sup::kHeld || st == sup::kRefused || st == sup::kUnknown || st == sup::kPinUnverified ||
             st == sup::kPinNotPublished) {
    out = {st, false, opts.Frozen, false, c.Plan.Note, false};
  } else {
    out = {"up-to-date", false, false, false, "", false};
  }
  writeJSON(w, 200, out);
  if (out.Status == "updating") applyUpdate(s, opts, c.Plan);
}

// ---- the Server's update collaborators ----

void Server::RefreshServed(const base::Context& ctx, std::function<void(const std::string&)> logf) {
  std::vector<sup::ServedExe> served;
  for (const auto& sib : servedSiblings()) served.push_back({sib.name, sib.sub, options_.*sib.file});
  sup::RefreshServed(ctx, options_.UpdateURL, options_.UpdatePin, served, logf);
}

void Server::RecordUpdateCheck(const sup::Plan& plan, const base::Error& err) { update_->refusal.Record(plan, err); }

std::string Server::UpdateRefusal() const { return update_->refusal.Line(); }

void Server::StopUpdates() {
  update_->fills.Stop();
  update_->own.Stop();
}

}  // namespace zk::api
