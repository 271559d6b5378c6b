// The local control page. It answers only the user who runs the program,
// only to its own address, and a start or stop must come from the page
// itself: other users share the loopback interface, and the contributor's
// browser may also be showing any other site, which could otherwise post
// here or rebind a name of its own to this address.
#include <sys/random.h>

#include <cctype>

#include "base/digest.h"
#include "base/format.h"
#include "base/router.h"
#include "base/text.h"
#include "base/url.h"
#include "work_internal.h"

namespace zk::workprog {

namespace {

// The page, its values marked "{{name}}". Split once at start.
constexpr std::string_view kPageText = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="zelto-control-token" content="{{token}}">
<title>ZeltoKorva Work</title>
<style>
body{background:#0f1115;color:#e6e6e6;font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;max-width:640px;margin:40px auto;padding:0 16px}
h1{font-size:20px}
h1 span{color:#888;font-weight:normal}
table{border-collapse:collapse;width:100%;margin:20px 0}
td{padding:8px;border-bottom:1px solid #262a33;vertical-align:top}
td:first-child{color:#888;width:45%}
.on{color:#3fb950}
.off{color:#f85149}
button{font:inherit;padding:10px 18px;border-radius:6px;border:1px solid;cursor:pointer}
button.stop{background:#3d1418;color:#ffc1c1;border-color:#f85149}
button.start{background:#0d2a4a;color:#cfe3ff;border-color:#388bfd}
a{color:#58a6ff}
p.note{color:#888;font-size:13px;line-height:1.5}
</style>
</head>
<body>
<h1>ZeltoKorva Work <span>· native worker app</span></h1>
<table>
<tr><td>Coordinator</td><td>{{coordinator}}</td></tr>
<tr><td>This machine</td><td>{{name}}</td></tr>
<tr><td>Contributing compute</td><td>{{contributing}}</td></tr>
<tr><td>Capabilities</td><td>{{caps}}</td></tr>
</table>
{{button}}
<p><a href="{{board}}" target="_blank" rel="noopener">Open my task board →</a></p>
<p class="note">This app runs the runner in-process, so this machine claims and runs tasks without anyone logging in to it over SSH. A tray icon and a packaged installer come next.</p>
<script>
async function act(path) {
  const token = document.querySelector('meta[name="zelto-control-token"]').content;
  const r = await fetch(path, {method: 'POST', headers: {'X-Zelto-Control-Token': token}});
  if (!r.ok) {
    alert('Failed: ' + r.status + ' ' + await r.text());
    return;
  }
  setTimeout(() => location.reload(), 400);
}
</script>
</body>
</html>
)PAGE";

// These four are fixed markup and go into the page unescaped, so no outside value may ever be
// built into them.
constexpr std::string_view kContributingYes = R"(<span class="on">● yes — running as a runner</span>)";
constexpr std::string_view kContributingNo = R"(<span class="off">○ paused</span>)";
// The B delimiter is needed because the onclick text contains a parenthesis followed by a quote,
// which would end a plain raw string.
constexpr std::string_view kStopButton = R"B(<button class="stop" onclick="act('/stop')">Stop contributing</button>)B";
constexpr std::string_view kStartButton =
    R"B(<button class="start" onclick="act('/start')">Start contributing</button>)B";

// A refusal as the page answers it: plain text and a line feed.
void refuse(httpd::Response& resp, int status, const std::string& text) {
  resp.Status = status;
  resp.SetContent(text + "\n", "text/plain; charset=utf-8");
  // The text can repeat a Host or Origin the client sent. Plain text that the browser may not
  // reinterpret keeps it from being run as markup.
  resp.SetHeader("X-Content-Type-Options", "nosniff");
}

// Goes through all bytes without an early exit, so the time taken does not tell how many leading
// characters of a guess were right. Only a difference in length returns at once.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

enum pageRoute : std::size_t { pageShow = 0, pageStart = 1, pageStop = 2 };

}  // namespace

// Leaves texts at even places of parts_ and names at odd ones: "a{{token}}b" becomes "a", "token",
// "b". Render depends on this alternation.
pageTemplate::pageTemplate() {
  // Alternating fixed texts and value names, in the order they appear.
  std::string_view rest = kPageText;
  while (true) {
    const std::size_t open = rest.find("{{");
    if (open == std::string_view::npos) {
      // The rest after the last mark is added even when empty, so the list always ends with a
      // text.
      parts_.emplace_back(rest);
      break;
    }
    // Sought only from an opening mark onwards, so the closing braces in the page's own script are
    // not taken for one. Every "{{" in the text must have its "}}".
    const std::size_t close = rest.find("}}", open);
    parts_.emplace_back(rest.substr(0, open));
    parts_.emplace_back(rest.substr(open + 2, close - open - 2));
    rest = rest.substr(close + 2);
  }
}

// Fills each place by name. A name with no branch here renders as nothing, so a new mark in the
// page needs a branch of its own.
std::string pageTemplate::Render(const pageData& d, const std::string& token) const {
  std::string out;
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    if (i % 2 == 0) {
      out += parts_[i];
      continue;
    }
    const std::string& name = parts_[i];
    if (name == "token") {
      out += base::HTMLEscape(token);
    } else if (name == "coordinator") {
      out += base::HTMLEscape(d.Coordinator);
    } else if (name == "name") {
      out += base::HTMLEscape(d.Name);
    } else if (name == "contributing") {
      out += d.Contributing ? kContributingYes : kContributingNo;
    } else if (name == "caps") {
      if (d.Caps.empty()) out += "—";
      for (const auto& c : d.Caps) out += base::HTMLEscape(c) + " ";
    } else if (name == "button") {
      out += d.Contributing ? kStopButton : kStartButton;
    } else if (name == "board") {
      // Both steps are needed: the filter rejects schemes such as javascript, but keeps & and the
      // single quote, which the escaping then covers.
      out += base::HTMLEscape(filterURL(d.BoardURL));
    }
  }
  return out;
}

// Makes an address fit for a link: a scheme other than the three allowed gives a placeholder that
// leads nowhere, and bytes outside the kept set are percent-encoded.
std::string filterURL(std::string_view url) {
  // A scheme is what comes before the first ":" when no "/" comes earlier.
  const std::size_t colon = url.find(':');
  if (colon != std::string_view::npos && url.substr(0, colon).find('/') == std::string_view::npos) {
    const std::string scheme = base::ToLower(url.substr(0, colon));
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return "#ZgotmplZ";
  }
  // The percent sign is among them, so an address that is already encoded is not encoded twice:
  // "%20" stays "%20".
  static constexpr std::string_view kKept = "-._~!#$&*+,/:;=?@[]%'()";
  std::string out;
  // Unsigned, because isalnum is undefined for negative values. Text beyond ASCII is encoded byte
  // by byte.
  for (unsigned char ch : url) {
    if (std::isalnum(ch) || kKept.find(static_cast<char>(ch)) != std::string_view::npos) {
      out += static_cast<char>(ch);
    } else {
      out += base::Sprintf("%%%02X", static_cast<int>(ch));
    }
  }
  return out;
}

// The exact Host values the page accepts. The port comes from the caller, since addr may ask for
// port 0 and get another.
std::set<std::string> pageHosts(const std::string& addr, int port) {
  std::set<std::string> out;
  auto hp = base::SplitHostPort(addr);
  std::string host = hp ? hp->Host : addr;
  const std::string p = std::to_string(port);
  // A host with a colon is an IPv6 address and needs brackets: "::1" with 7788 gives "[::1]:7788".
  auto join = [&](const std::string& h) { return h.find(':') != std::string::npos ? "[" + h + "]:" + p : h + ":" + p; };
  out.insert(join(host));
  if (host == "127.0.0.1" || host == "localhost" || host == "::1") {
    // A browser on this machine may use any of the three names. The set drops the one already
    // added.
    for (const char* h : {"127.0.0.1", "localhost", "::1"}) out.insert(join(h));
  }
  return out;
}

// A fresh secret of 32 random bytes, written as 64 hexadecimal digits.
base::Result<std::string> newControlToken() {
  unsigned char b[32];
  std::size_t have = 0;
  while (have < sizeof b) {
    // May deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on from
    // have until the buffer is full. Any other error gives no token at all, rather than a partly
    // filled one.
    const ssize_t n = ::getrandom(b + have, sizeof b - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::NewError("control token: random source failed"));
    }
    have += static_cast<std::size_t>(n);
  }
  return base::LowerHex(b, sizeof b);
}

peerCheck ownerOnly(int port, uid_t owner) {
  return [port, owner](const std::string& addr, int peer_port) {
    auto uid = loopbackPeerUID(addr, peer_port, port);
    // A connection whose owner cannot be found counts as someone else's, so a missing socket table
    // locks everybody out.
    return uid && *uid == owner;
  };
}

controlPage::controlPage(workerManager& manager, const seat::Config& cfg, std::set<std::string> hosts,
                         std::string token, peerCheck owner)
    : manager_(manager), hosts_(std::move(hosts)), token_(std::move(token)), owner_(std::move(owner)) {
  // What stays the same for every request is copied once. Whether the machine contributes is asked
  // anew each time the page is shown.
  fixed_.Coordinator = cfg.Coordinator;
  fixed_.Name = cfg.Name;
  fixed_.Caps = cfg.Capabilities.value_or(std::vector<std::string>{});
  fixed_.BoardURL = cfg.Coordinator + "/app";
}

// The checks run from the widest to the narrowest: the user, the Host, then Origin and token for a
// POST, and only then the route. The page contains the token, so even a plain GET must pass the
// first two.
void controlPage::Serve(httpd::Request& req, httpd::Response& resp) {
  // An empty check refuses everyone, so forgetting to supply one does not open the page.
  if (!owner_ || !owner_(req.RemoteAddr, req.RemotePort)) {
    refuse(resp, 403, "forbidden: this control page answers only the user who runs this zelto-work");
    return;
  }
  const std::string host = req.Header("Host");
  // An exact match with the port included: a name rebound to this address still arrives with its
  // own name in Host and fails here.
  if (!hosts_.contains(host)) {
    refuse(resp, 403, base::Sprintf("forbidden: Host %q is not this control page's address", host));
    return;
  }
  if (req.Method == "POST") {
    const std::string origin = req.Header("Origin");
    // Host is already known to be one of ours, so this ties the request to the very address the
    // page was loaded from. Another port on the same machine is another origin.
    if (origin != "http://" + host) {
      refuse(resp, 403, base::Sprintf("forbidden: cross-origin request (Origin %q)", origin));
      return;
    }
    if (!sameSecret(req.Header("X-Zelto-Control-Token"), token_)) {
      refuse(resp, 403, "forbidden: missing or stale control token; reload the page");
      return;
    }
  }
  // Built once, at the first request. The GET routes for the two actions show the page, and they
  // make a PUT to /start answer 405 with "GET, HEAD, POST".
  static const base::Router router = [] {
    base::Router r;
    (void)r.Add("GET /start", pageShow);
    (void)r.Add("GET /stop", pageShow);
    (void)r.Add("POST /start", pageStart);
    (void)r.Add("POST /stop", pageStop);
    return r;
  }();
  // Without a "?" find gives npos, and substr then keeps the whole target.
  std::string path = req.Target.substr(0, req.Target.find('?'));
  auto canonical = base::CanonicalPath(path);
  if (!canonical) {
    refuse(resp, 400, canonical.error().Message());
    return;
  }
  base::Router::Match m = router.Find(req.Method, *canonical);
  if (m.Status == 404) {
    // Every other path is the page's, for GET (and HEAD) alone.
    m.Status = (req.Method == "GET" || req.Method == "HEAD") ? 200 : 405;
    m.Route = pageShow;
    m.Allow = "GET, HEAD";
  }
  if (m.Status == 405) {
    resp.SetHeader("Allow", m.Allow);
    refuse(resp, 405, "Method Not Allowed");
    return;
  }
  switch (m.Route) {
    case pageStart:
      if (auto r = manager_.Start(); !r) {
        // The page's script shows this text in an alert and does not reload.
        refuse(resp, 400, r.error().Message());
        return;
      }
      resp.Status = 204;
      return;
    case pageStop:
      manager_.Stop();
      resp.Status = 204;
      return;
    default: {
      // A copy, because fixed_ is shared by all requests and must not take on the state of one of
      // them.
      pageData d = fixed_;
      d.Contributing = manager_.Running();
      resp.SetContent(page_.Render(d, token_), "text/html; charset=utf-8");
      return;
    }
  }
}

}  // namespace zk::workprog
