// zelto-work's running parts: the manager of its in-process runner, the
// guarded control page, the update poller's options and the browser.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/context.h"
#include "base/error.h"
#include "base/group.h"
#include "httpd/message.h"
#include "runner/runner.h"
#include "seat/config.h"
#include "selfupdate/selfupdate.h"
#include "start.h"

namespace zk::workprog {

// How a run is made and run; tests give their own.
struct seatOps {
  std::function<base::Result<std::shared_ptr<runner::Runner>>(const seat::Config&)> New;
  std::function<base::Result<>(runner::Runner&, const base::Context&)> Run;
};
seatOps realSeat();

// Owns the in-process runner: at most one run at a time, each created afresh
// from the prepared configuration with the runner's own self-update off. The
// runs are threads of group, which outlives the manager's use.
class workerManager {
 public:
  workerManager(seat::Config cfg, base::Context parent, base::Group& group, seatOps ops = realSeat());
  // A run reads its manager until it returns: ends the run and waits for it.
  ~workerManager();
  workerManager(const workerManager&) = delete;
  workerManager& operator=(const workerManager&) = delete;
  // Starts contributing; nothing when a run is going. Waits for a stopped
  // run to have returned first, so that two runners of one worker never
  // run the same claimed task. "create runner: %w".
  base::Result<> Start();
  // Stops contributing; logs "stopped contributing compute" even when idle.
  void Stop();
  // Whether the last run has returned (at once when none ran), waiting at
  // most bound for it.
  bool WaitReturned(std::chrono::milliseconds bound);
  bool Running() const { return running_.load(); }

 private:
  struct run {
    std::mutex mu;  // guards returned
    std::condition_variable cv;
    bool returned = false;
  };

  const seat::Config cfg_;
  const base::Context parent_;
  base::Group& group_;
  const seatOps ops_;
  std::mutex mu_;  // serialises Start and Stop; guards cancel_ and last_
  base::CancelFunc cancel_;
  std::shared_ptr<run> last_;
  // Which run the flag follows: a run that ends clears it only while it is
  // still the current one.
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> running_{false};
};

// What the page shows.
struct pageData {
  std::string Coordinator;
  std::string Name;
  bool Contributing = false;
  std::vector<std::string> Caps;
  std::string BoardURL;
};

// The page's template, split once at start into its fixed texts; rendering
// fills the values, each escaped for its place.
class pageTemplate {
 public:
  pageTemplate();
  std::string Render(const pageData& d, const std::string& token) const;

 private:
  std::vector<std::string> parts_;
};

// An href as html/template passes it: a URL with a scheme other than http,
// https or mailto becomes "#ZgotmplZ"; bytes a URL may not hold are
// percent-encoded.
std::string filterURL(std::string_view url);

// The uid that owns the client's end of a TCP connection to this machine's
// server_port from peer_addr:peer_port, read from the kernel's socket tables
// under proc_net; none when no such socket is listed (a remote peer, a
// connection gone, no table).
std::optional<uid_t> loopbackPeerUID(const std::string& peer_addr, int peer_port, int server_port,
                                     const std::string& proc_net = "/proc/net");

// Who may use the page: the peer's uid must be owner's.
using peerCheck = std::function<bool(const std::string& addr, int port)>;
// The real check: the peer of a connection to port is owner.
peerCheck ownerOnly(int port, uid_t owner);

// The control page: the page on GET of any path, POST /start and /stop. A
// request from another local user is refused before anything else (the page
// holds the token that starts and stops this seat); so is a request whose
// Host is not the page's address (DNS rebinding), and a POST from another
// origin or without the page's token.
class controlPage {
 public:
  // hosts: the Host values this page answers to.
  controlPage(workerManager& manager, const seat::Config& cfg, std::set<std::string> hosts, std::string token,
              peerCheck owner);
  void Serve(httpd::Request& req, httpd::Response& resp);

 private:
  workerManager& manager_;
  pageData fixed_;
  std::set<std::string> hosts_;
  std::string token_;
  peerCheck owner_;
  pageTemplate page_;
};

// The Host values of a page bound at addr, port being the port it got:
// addr's host with that port, and for a loopback host also 127.0.0.1,
// localhost and [::1] with it.
std::set<std::string> pageHosts(const std::string& addr, int port);

// 32 random bytes as hex.
base::Result<std::string> newControlToken();

// The poller's options from the flags: channel, interval, the stamped build,
// the process logger, freeze and the resolved pin.
selfupdate::Options pinnedChannelUpdateOptions(const Flags& flags, int64_t pin, int64_t local);

// Starts xdg-open on url without waiting for it in the caller: a thread of
// group reaps it. A program that cannot start logs "open browser (%s): %v —
// visit %s manually".
void openBrowser(base::Group& group, const std::string& url, const std::string& program = "xdg-open");

}  // namespace zk::workprog
