// Debian's chromium, headless, driven over its DevTools pipe: for tests of
// pages in a real browser. ChromiumOnPath() is "" where chromium is not
// installed, and such tests skip (scripts/install-deps installs it).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace zk::httpd::testing {

using Cdp = nlohmann::json;

// How long one message from the browser may take before the test gives up
// on it: a bound against a browser that hangs, not a measurement. Starting
// chromium and installing the service worker take a few seconds at most.
inline constexpr int kBrowserWaitMs = 60'000;

// Every file named chromium on PATH, the first one that is executable.
inline std::string ChromiumOnPath() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::string_view rest(path);
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = dir + "/chromium";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// One headless chromium and the DevTools pipe to it: NUL-ended JSON
// messages, written to its fd 3 and read from its fd 4. The browser runs in
// a process group of its own, which the destructor ends.
class HeadlessChromium {
 public:
  ~HeadlessChromium() { Stop(); }

  // "" when the browser is up, else why not.
  std::string Launch(const std::string& program) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zkchromium-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return "mkdtemp failed";
    profile_ = tmpl;
    int to_browser[2], from_browser[2];
    if (::pipe(to_browser) != 0 || ::pipe(from_browser) != 0) return "pipe failed";
    // Our ends above the browser's fds 3 and 4, closed on exec.
    to_ = ::fcntl(to_browser[1], F_DUPFD_CLOEXEC, 10);
    from_ = ::fcntl(from_browser[0], F_DUPFD_CLOEXEC, 10);
    const int its_in = ::fcntl(to_browser[0], F_DUPFD_CLOEXEC, 10);
    const int its_out = ::fcntl(from_browser[1], F_DUPFD_CLOEXEC, 10);
    for (int fd : {to_browser[0], to_browser[1], from_browser[0], from_browser[1]}) ::close(fd);

    const std::string log = profile_ + "/chromium.log";
    std::vector<std::string> args = {program,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile_ + "/profile",
                                     "--remote-debugging-pipe",
                                     "about:blank"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, its_in, 3);
    posix_spawn_file_actions_adddup2(&actions, its_out, 4);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(its_in);
    ::close(its_out);
    if (rc != 0) {
      pid_ = -1;
      return "posix_spawn: " + std::string(std::strerror(rc));
    }
    return "";
  }

  // The browser's own output, for a failing test's message.
  std::string Log() const {
    std::ifstream in(profile_ + "/chromium.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The result of one command; a protocol error fails the test.
  Cdp Call(const std::string& method, Cdp params = Cdp::object(), const std::string& session = "") {
    const int id = next_id_++;
    Cdp msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) msg["sessionId"] = session;
    const std::string text = msg.dump() + std::string(1, '\0');
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      ADD_FAILURE() << method << ": the pipe to chromium is closed";
      return Cdp();
    }
    for (;;) {
      std::optional<Cdp> m = next();
      if (!m) {
        ADD_FAILURE() << method << ": no answer from chromium\n" << Log();
        return Cdp();
      }
      if (m->contains("id") && (*m)["id"] == id) {
        if (m->contains("error")) {
          ADD_FAILURE() << method << ": " << (*m)["error"].dump();
          return Cdp();
        }
        return (*m)["result"];
      }
      if (m->contains("method")) events_.push_back(std::move(*m));
    }
  }

  // The script's value; a script that throws fails the test.
  Cdp Evaluate(const std::string& session, const std::string& script) {
    Cdp r =
        Call("Runtime.evaluate", {{"expression", script}, {"awaitPromise", true}, {"returnByValue", true}}, session);
    if (r.contains("exceptionDetails")) {
      ADD_FAILURE() << script << "\n threw " << r["exceptionDetails"].dump();
      return Cdp();
    }
    return r.contains("result") ? r["result"].value("value", Cdp()) : Cdp();
  }

  void ForgetEvents() { events_.clear(); }

  // Waits for the session's event; false when none came.
  bool WaitEvent(const std::string& method, const std::string& session) {
    return NextEvent(method, session).has_value();
  }

  // The session's next event of method, with its params; none when none
  // came.
  std::optional<Cdp> NextEvent(const std::string& method, const std::string& session) {
    for (;;) {
      while (!events_.empty()) {
        Cdp e = std::move(events_.front());
        events_.pop_front();
        if (e.value("method", "") == method && e.value("sessionId", "") == session) {
          return e.value("params", Cdp::object());
        }
      }
      std::optional<Cdp> m = next();
      if (!m) return std::nullopt;
      events_.push_back(std::move(*m));
    }
  }

  // Attaches to the browser's first page with the Page and Runtime domains
  // on; its session, or "" (the test failed) when there is none.
  std::string AttachFirstPage() {
    Cdp targets = Call("Target.getTargets");
    std::string page;
    for (const auto& t : targets.value("targetInfos", Cdp::array())) {
      if (t["type"] == "page") page = t["targetId"];
    }
    if (page.empty()) {
      ADD_FAILURE() << "no page target: " << targets.dump() << Log();
      return "";
    }
    std::string session = Call("Target.attachToTarget", {{"targetId", page}, {"flatten", true}}).value("sessionId", "");
    if (session.empty()) return "";
    Call("Page.enable", Cdp::object(), session);
    Call("Runtime.enable", Cdp::object(), session);
    return session;
  }

  // Navigates the session's page and waits for its load event; the
  // navigation's error text ("" when it loaded).
  std::string Navigate(const std::string& session, const std::string& url) {
    ForgetEvents();
    Cdp nav = Call("Page.navigate", {{"url", url}}, session);
    if (nav.contains("errorText") && !nav["errorText"].get<std::string>().empty()) return nav["errorText"];
    if (!WaitEvent("Page.loadEventFired", session)) return "no load event for " + url;
    return "";
  }

  void Stop() {
    if (pid_ > 0) {
      // Browser.close asks politely; the group's kill makes sure.
      const std::string close = Cdp{{"id", next_id_++}, {"method", "Browser.close"}}.dump() + std::string(1, '\0');
      (void)!::write(to_, close.data(), close.size());
      ::kill(-pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    for (int* fd : {&to_, &from_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    if (!profile_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(profile_, ec);
      profile_.clear();
    }
  }

 private:
  std::optional<Cdp> next() {
    for (;;) {
      if (size_t end = buf_.find('\0'); end != std::string::npos) {
        Cdp m = Cdp::parse(buf_.substr(0, end), nullptr, false);
        buf_.erase(0, end + 1);
        return m;
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, kBrowserWaitMs) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int next_id_ = 1;
  std::string buf_;
  std::deque<Cdp> events_;
  std::string profile_;
};

}  // namespace zk::httpd::testing
