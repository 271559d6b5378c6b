/*
 * Serves the two installer scripts with the coordinator's address filled in as the client reached
 * it. Each route takes its text from InstallTemplates by position; serveInstaller then checks the
 * Host header, builds the address from it and renders the text. The check has to come before the
 * rendering, because the header's value ends up inside a script that a shell will run.
 * CheckInstallTemplate stands apart from serving and finds any "{{" that rendering would leave in
 * the script.
 */
#include <arpa/inet.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "api/install.h"
#include "api/install_internal.h"
#include "api/respond_internal.h"
#include "base/format.h"

namespace zk::api {

// Generated at build time from install/*.sh.in.
extern const char kInstallCoordinatorText[];
extern const std::size_t kInstallCoordinatorTextSize;
extern const char kInstallWorkText[];
extern const std::size_t kInstallWorkTextSize;

namespace {

constexpr std::string_view kPlaceholder = "{{.Coordinator}}";

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The length is checked before std::stoi, so at most five digits are converted and the number
// cannot overflow. The ban on a leading zero refuses both "0" and "080"; "65536" fails only the
// last comparison.
bool validPort(std::string_view port) {
  if (!allDigits(port) || port.size() > 5 || port.front() == '0') return false;
  return std::stoi(std::string(port)) <= 65535;
}

bool validName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

void serveInstaller(Request& r, Response& w, std::string_view text) {
  const std::string host = r.Header("Host");
  if (!validInstallHost(host)) {
    writeError(w, 400, "invalid Host header");
    return;
  }
  const std::string coordinator = installCoordinatorAddress(r.Header("X-Forwarded-Proto"), host);
  w.SetStatus(200);
  w.SetContent(renderInstallTemplate(text, coordinator), "text/x-shellscript; charset=utf-8");
}

}  // namespace

// The order is part of the contract: installScript takes entry 0 and installWorkScript entry 1.
const std::vector<InstallTemplate>& InstallTemplates() {
  static const std::vector<InstallTemplate> list = {
      {"install-coordinator", std::string_view(kInstallCoordinatorText, kInstallCoordinatorTextSize)},
      {"install", std::string_view(kInstallWorkText, kInstallWorkTextSize)},
  };
  return list;
}

base::Result<> CheckInstallTemplate(std::string_view text) {
  int line = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') ++line;
    if (text.substr(i, 2) != "{{") continue;
    if (text.substr(i, kPlaceholder.size()) != kPlaceholder) {
      // The excerpt for the message is at most as long as the placeholder, 16 characters, and
      // stops at the end of the line.
      std::string_view found = text.substr(i, kPlaceholder.size());
      found = found.substr(0, found.find('\n'));
      return base::Fail(base::Errorf("line %d: %q opens no {{.Coordinator}}", line, std::string(found)));
    }
    // The loop's own ++i takes the last step past the placeholder. Skipping it loses no line
    // count, since it holds no newline.
    i += kPlaceholder.size() - 1;
  }
  return {};
}

bool validInstallHost(std::string_view host) {
  std::string_view name = host, port;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string literal(host.substr(1, close - 1));
    in6_addr addr;
    if (inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return false;
    std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && validPort(rest.substr(1));
  }
  // The split is at the first colon, so an IPv6 address without brackets is refused: "::1" leaves
  // ":1" as the port, which is not all digits. "host:" fails too, on its empty port.
  if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (!validPort(port)) return false;
  }
  return validName(name);
}

std::string installCoordinatorAddress(std::string_view forwarded_proto, std::string_view host) {
  return std::string(forwarded_proto == "https" ? "https" : "http") + "://" + std::string(host);
}

// The search goes on after each placeholder in the template and never looks at the inserted
// address, so one pass is enough whatever coordinator holds.
std::string renderInstallTemplate(std::string_view text, std::string_view coordinator) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t at = text.find(kPlaceholder, pos);
    out.append(text.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) return out;
    out.append(coordinator);
    pos = at + kPlaceholder.size();
  }
}

void installScript(Server&, Request& r, Response& w) { serveInstaller(r, w, InstallTemplates()[0].Text); }

void installWorkScript(Server&, Request& r, Response& w) { serveInstaller(r, w, InstallTemplates()[1].Text); }

}  // namespace zk::api
