// runner update: the coordinator's runner build swapped in for the local
// zelto-runner, only once its bytes match the digest the coordinator names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <streambuf>

#include "base/digest.h"
#include "base/file.h"
#include "base/flag.h"
#include "base/format.h"
#include "base/path.h"
#include "cli/client_internal.h"
#include "cli/frame_internal.h"
#include "cli/routes_workers.h"
#include "cli/setup/setup.h"
#include "cli/setup/setup_internal.h"
#include "mail/configdir.h"
#include "seat/config.h"
#include "selfupdate/selfupdate.h"

namespace zk::cli {

namespace {

// How much of a file is read at a time while hashing it.
constexpr size_t kHashChunk = size_t{1} << 16;

// An output stream's bytes written straight to a descriptor, for a download
// into a file that was opened with flags a file stream cannot ask for.
class fdOutBuf final : public std::streambuf {
 public:
  explicit fdOutBuf(int fd) : fd_(fd) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize done = 0;
    while (done < n) {
      ssize_t w = ::write(fd_, s + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += w;
    }
    return done;
  }
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }

 private:
  int fd_;
};

// runner.json in the configuration directory, as the runner reads it.
Result<seat::Config> loadRunnerConfig() {
  auto dir = mail::ConfigDir();
  if (!dir) return base::Fail(dir.error());
  return seat::LoadConfig(base::JoinPath({*dir, "runner.json"}));
}

}  // namespace

Result<std::string> fileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::MakePathError("open", path, errno));
  base::Sha256 hash;
  std::string buf(kHashChunk, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::Fail(base::MakePathError("read", path, err));
    }
    if (n == 0) break;
    hash.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return hash.HexFinal();
}

std::string shortDigest(std::string_view digest) { return std::string(digest.substr(0, 12)); }

Result<> CmdRunnerUpdate(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  base::FlagSet fs("runner update");
  fs.SetOutput(&io.Err);
  auto* runner_bin = fs.String("runner-bin", "zelto-runner", "path to the local zelto-runner binary to replace");
  auto* coordinator = fs.String("coordinator", "", "coordinator URL (default: from the runner config)");
  auto* restart = fs.Bool("restart", true, "restart the zelto-runner systemd user service after updating");
  auto go = parseFlagsOrHelp(fs, args);
  if (!go) return base::Fail(go.error());
  if (!*go) return {};

  // The runner's own coordinator and token when this machine joined; a
  // runner.json that does not load is as if there were none.
  std::optional<Client> own;
  if (auto rc = loadRunnerConfig()) {
    own.emplace(coordinator->empty() ? rc->Coordinator : *coordinator, rc->Token);
  } else if (!coordinator->empty()) {
    own.emplace(*coordinator, "");
  }
  const Client& cl = own ? *own : c;

  const std::string exe = resolveExec(*runner_bin);
  auto have = fileSHA256(exe);
  if (!have) return base::Fail(base::Errorf("hash local runner %s: %w", exe, have.error()));
  auto want = RunnerVersion(cl, ctx);
  if (!want) return base::Fail(want.error());
  if (want->empty()) {
    return base::Fail(base::NewError("coordinator is not serving a runner binary (start it with --runner-bin)"));
  }
  if (*have == *want) {
    io.Out << base::Sprintf("zelto-runner already up to date (%s)", shortDigest(*have)) << "\n";
    return {};
  }

  const std::string tmp = exe + ".new";
  auto fd = selfupdate::CreateSwapFile(tmp, 0755);
  if (!fd) return base::Fail(base::Errorf("create temp %s: %w", tmp, fd.error()));
  auto discard = [&](const base::Error& e) {
    ::unlink(tmp.c_str());
    return base::Fail(e);
  };
  fdOutBuf buf(*fd);
  std::ostream sink(&buf);
  auto announced = cl.DownloadRunnerBinary(ctx, sink);
  if (!announced) {
    ::close(*fd);
    return discard(announced.error());
  }
  if (auto r = selfupdate::SyncClose(*fd, tmp); !r) return discard(r.error());
  auto got = fileSHA256(tmp);
  if (!got) return discard(got.error());
  // The file must match the digest the version route named, and the
  // download must not have announced another.
  if (*got != *want || (!announced->empty() && *announced != *want)) {
    return discard(base::Errorf("checksum mismatch after download (want %s, got %s) — not swapping", shortDigest(*want),
                                shortDigest(*got)));
  }
  if (::chmod(tmp.c_str(), 0755) != 0) {
    return discard(base::Errorf("chmod %s: %w", tmp, base::MakePathError("chmod", tmp, errno)));
  }
  if (::rename(tmp.c_str(), exe.c_str()) != 0) {
    return discard(base::Errorf("swap in new runner %s: %w", exe, base::MakePathError("rename", tmp, errno)));
  }
  io.Out << base::Sprintf("updated zelto-runner %s: %s -> %s", exe, shortDigest(*have), shortDigest(*want)) << "\n";

  if (!*restart) {
    io.Out << "restart the service to run it:  systemctl --user restart zelto-runner\n";
    return {};
  }
  if (auto restarted = runServiceStep({"systemctl", "--user", "restart", "zelto-runner"}, io.Err); !restarted) {
    io.Out << base::Sprintf("updated, but could not restart the service (%v); run:", restarted.error()) << "\n"
           << "  systemctl --user restart zelto-runner\n";
    return {};
  }
  io.Out << "✓ restarted the zelto-runner service on the new binary\n";
  return {};
}

}  // namespace zk::cli
