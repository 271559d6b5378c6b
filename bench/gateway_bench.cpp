// The chat gateway's streamed relay against the same completion taken
// straight from the model: a fake model on 127.0.0.2 streams 64 lines 1 ms
// apart with the usage last; one client asks the coordinator (in this
// process, authentication on) and the fake in turn, request by request,
// over several rounds. Prints the medians of the whole completion and of
// the first line, and the gateway's ratio to the direct path.
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "httpc/httpc.h"
#include "median.h"
#include "served_http.h"
#include "store/access/tokens.h"
#include "store/fleet/endpoints.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each round takes 100 completions on each path, so the overall medians rest on 300 samples per
// path.
constexpr int kRounds = 3;
constexpr int kPerRound = 100;
constexpr int kLines = 64;
constexpr auto kLineGap = std::chrono::milliseconds(1);
// Printed beside the ratio for the reader only; the exit status does not depend on it.
constexpr double kGoal = 1.2;

struct timing {
  double first_line = 0;  // seconds to the first line
  double whole = 0;       // seconds to the end of the answer
};

// One streamed completion; false when it failed.
bool complete(const std::string& url, const std::string& token, const std::string& body, timing& t) {
  auto req = zk::httpc::NewRequest("POST", url, body);
  if (!req) return false;
  req->Header.push_back({"Content-Type", "application/json"});
  if (!token.empty()) req->Header.push_back({"Authorization", "Bearer " + token});
  // One client serves both paths and is built before the clock is read, so its construction on the
  // first call is not in that call's time.
  static const zk::httpc::Client client;
  const auto t0 = Clock::now();
  auto resp = client.Open(zk::base::Context(), *req);
  if (!resp || (*resp)->Status() != 200) return false;
  std::string got;
  bool first = false;
  for (;;) {
    // The text must pile up in got across reads: the newline may arrive in a later piece than the
    // first, and the usage is looked for in the whole answer after the loop.
    auto r = (*resp)->Read(got, 0, std::chrono::seconds(10));
    if (r == zk::httpc::OpenResponse::Got::Failed) return false;
    // Once a newline has been seen the flag skips the search, so later reads do not rescan the
    // growing text.
    if (!first && got.find('\n') != std::string::npos) {
      first = true;
      t.first_line = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    if (r == zk::httpc::OpenResponse::Got::End) break;
  }
  t.whole = std::chrono::duration<double>(Clock::now() - t0).count();
  // The fake sends the usage in its last write, so an answer that ended early, even with status
  // 200, counts as failed instead of as a fast sample.
  return got.find("\"usage\"") != std::string::npos;
}

}  // namespace

int main() {
  // ---- the fake model ----
  httplib::Server fake;
  fake.Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
      // With 64 lines, i from 0 to 62 sends a token each and i = 63 sends the usage and the end
      // mark together.
      for (int i = 0; i < kLines; ++i) {
        std::string line =
            i + 1 < kLines
                ? R"(data: {"choices":[{"index":0,"delta":{"content":"token )" + std::to_string(i) + R"("}}]})" + "\n\n"
                : R"(data: {"choices":[],"usage":{"prompt_tokens":40,"completion_tokens":63}})"
                  "\n\ndata: [DONE]\n\n";
        if (!sink.write(line.data(), line.size())) return false;
        // The pause follows the last line too, so a direct completion takes at least 64 ms.
        // Against that, a ratio of 1.2 leaves the gateway roughly 13 ms for the whole stream.
        std::this_thread::sleep_for(kLineGap);
      }
      // Ends the chunked body; without it httplib would call the provider again and the stream
      // would repeat.
      sink.done();
      return true;
    });
  });
  // Binding comes before the thread starts, so the port the system picked is known for the URL;
  // listening then blocks, hence its own thread.
  const int fake_port = fake.bind_to_any_port("127.0.0.2");
  std::thread fake_thread([&] { fake.listen_after_bind(); });
  while (!fake.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string fake_url = "http://127.0.0.2:" + std::to_string(fake_port);

  // ---- the coordinator ----
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zkgwbench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto st = zk::store::Store::Open((dir / "zelto.db").string());
  if (!st) {
    std::fprintf(stderr, "store: %s\n", st.error().Message().c_str());
    return 1;
  }
  zk::wire::Endpoint e;
  e.Provider = "ollama";
  e.Address = fake_url;
  e.Model = "bench-model";
  e.CostInPerMtok = 0.1;
  e.CostOutPerMtok = 0.2;
  auto token = zk::store::CreateToken(**st, zk::base::Context(), "bench", "user", "");
  if (!zk::store::AddEndpoint(**st, zk::base::Context(), e) || !token) {
    std::fprintf(stderr, "seeding the store failed\n");
    return 1;
  }
  zk::api::ServerOptions options;
  options.AuthEnabled = true;
  zk::api::ServerParts parts;
  // The store is handed over whole and main keeps no reference, which is why resetting the server
  // at the end is enough to close it.
  parts.MainStore = std::move(*st);
  auto server = std::make_unique<zk::api::Server>(std::move(options), std::move(parts));
  zk::bench::Served chain;
  zk::api::Mount(chain.http, server->Handler());
  chain.Start();
  const std::string gateway_url = "http://127.0.0.1:" + std::to_string(chain.port) + "/v1/chat/completions";

  const std::string body = R"({"model":"bench-model","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  std::vector<double> gw_whole, gw_first, direct_whole, direct_first, ratios;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<double> round_gw, round_direct;
    for (int i = 0; i < kPerRound; ++i) {
      timing g, d;
      // The two paths alternate request by request, so a slow spell on the machine falls on both
      // instead of skewing one. The direct request carries no token, as the fake asks for none.
      if (!complete(gateway_url, token->Secret, body, g) || !complete(fake_url + "/v1/chat/completions", "", body, d)) {
        std::fprintf(stderr, "a completion failed\n");
        return 1;
      }
      gw_whole.push_back(g.whole);
      gw_first.push_back(g.first_line);
      direct_whole.push_back(d.whole);
      direct_first.push_back(d.first_line);
      round_gw.push_back(g.whole);
      round_direct.push_back(d.whole);
    }
    // A ratio per round shows how far the result wanders between rounds; the headline ratio below
    // is taken from all samples, not from these three.
    ratios.push_back(zk::bench::Median(round_gw) / zk::bench::Median(round_direct));
  }
  const double ratio = zk::bench::Median(gw_whole) / zk::bench::Median(direct_whole);
  std::printf("streamed completion, %d lines 1 ms apart (median of %d each):\n", kLines, kRounds * kPerRound);
  std::printf("  via the gateway %.2f ms (first line %.2f ms), direct %.2f ms (first line %.2f ms)\n",
              zk::bench::Median(gw_whole) * 1e3, zk::bench::Median(gw_first) * 1e3,
              zk::bench::Median(direct_whole) * 1e3, zk::bench::Median(direct_first) * 1e3);
  std::printf("  gateway / direct: %.3f (rounds:", ratio);
  for (double r : ratios) std::printf(" %.3f", r);
  std::printf(") (want <= %.1f)\n", kGoal);

  // The front stops taking requests before the server behind its handler goes. The fake has to be
  // stopped before the join, since its thread returns only when listening ends.
  chain.http.Stop();
  server.reset();  // its store closes before the directory goes
  fake.stop();
  fake_thread.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
