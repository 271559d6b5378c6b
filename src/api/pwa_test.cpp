/*
 * Drives the web-app install routes through a running test server and checks what a browser would
 * receive: headers, the exact manifest, parts of the worker script, icon pixels and the tags in
 * the /app page. Served icons are decoded by libpng and compared with iconPixelWhite, which ties
 * the encoded image to the drawing rule. The kept icons and their draw counts belong to the
 * process rather than to a test, so the concurrency test forgets them before it counts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/pwa_internal.h"
#include "api/testserver_test.h"

namespace zk::api {
namespace {

using ::testing::HasSubstr;
using testing::Reply;

struct DecodedPNG {
  bool ok = false;
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
  bool RGBAt(int x, int y, unsigned char r, unsigned char g, unsigned char b) const {
    // Rows are packed with four bytes a pixel, so (96, 20) in a 192-wide icon starts at (20 * 192
    // + 96) * 4 = 15744. Nothing checks bounds; the caller keeps x and y inside a decoded image.
    const unsigned char* p = rgba.data() + (static_cast<size_t>(y) * width + x) * 4;
    // Alpha must be 255, so a translucent pixel counts as neither white nor blue.
    return p[0] == r && p[1] == g && p[2] == b && p[3] == 255;
  }
  bool White(int x, int y) const { return RGBAt(x, y, 255, 255, 255); }
  // The same colour as the manifest's theme_color: 0x25, 0x63, 0xeb is 37, 99, 235.
  bool Blue(int x, int y) const { return RGBAt(x, y, 37, 99, 235); }
};

// The file as libpng reads it back, and whether its header says 8-bit RGBA.
DecodedPNG Decode(const std::string& bytes, bool* rgba8 = nullptr) {
  DecodedPNG out;
  png_image img{};
  // libpng refuses an image whose version is not set before reading begins.
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return out;
  // Reading the header filled in the file's own format; it has to be noted before the next
  // assignment replaces it with the format wanted for the output.
  if (rgba8 != nullptr) *rgba8 = img.format == PNG_FORMAT_RGBA;
  img.format = PNG_FORMAT_RGBA;
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  // A stride of 0 means rows without padding, which is the layout RGBAt indexes.
  out.ok = png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr) != 0;
  return out;
}

class PWATest : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    options_.AuthEnabled = true;  // every route below is public all the same
  }
};

TEST_F(PWATest, SixPublicRoutesWithTheirTypes) {
  Start();
  struct Case {
    std::string path, type, cache_control;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"/manifest.webmanifest", "application/manifest+json", ""},
      {"/sw.js", "application/javascript", ""},
      {"/icon.svg", "image/svg+xml", ""},
      {"/icon-192.png", "image/png", "public, max-age=86400"},
      {"/icon-512.png", "image/png", "public, max-age=86400"},
      {"/apple-touch-icon.png", "image/png", "public, max-age=86400"},
  };
  // clang-format on
  for (const auto& c : cases) {
    Reply r = Do("GET", c.path);
    EXPECT_EQ(r.status, 200) << c.path << ": " << r.body;
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(r.Header("Cache-Control"), c.cache_control) << c.path;
  }
  EXPECT_EQ(Do("GET", "/sw.js").Header("Service-Worker-Allowed"), "/");
}

TEST_F(PWATest, TheManifestInTableOrder) {
  Start();
  // The whole body is compared as text, so key order and the final newline count too.
  EXPECT_EQ(Do("GET", "/manifest.webmanifest").body,
            R"({"name":"ZeltoKorva Work","short_name":"Zelto Work",)"
            R"("description":"Sign in and work your tasks from any device.","start_url":"/app","scope":"/",)"
            R"("display":"standalone","orientation":"portrait-primary","background_color":"#0f1115",)"
            R"("theme_color":"#2563eb","icons":[)"
            R"({"src":"/icon-192.png","sizes":"192x192","type":"image/png","purpose":"any maskable"},)"
            R"({"src":"/icon-512.png","sizes":"512x512","type":"image/png","purpose":"any maskable"},)"
            R"({"src":"/icon.svg","type":"image/svg+xml","sizes":"any"}]})"
            "\n");
}

TEST_F(PWATest, TheServiceWorkerKnowsItsCacheAndShell) {
  Start();
  const std::string js = Do("GET", "/sw.js").body;
  EXPECT_THAT(js, HasSubstr("const CACHE = 'zelto-v1';"));
  EXPECT_THAT(js, HasSubstr("const SHELL = ['/app', '/manifest.webmanifest', '/icon-192.png', '/icon-512.png'];"));
  EXPECT_THAT(js, HasSubstr("self.skipWaiting()"));
  EXPECT_THAT(js, HasSubstr("self.clients.claim()"));
  // Navigations try the network before the cached shell.
  EXPECT_THAT(js, HasSubstr("event.respondWith(fetch(req).catch(() => caches.match('/app')"));
}

TEST_F(PWATest, PNGIconsAreOpaqueBlueAndWhiteWithTheAnchorWhereItBelongs) {
  Start();
  std::map<int, DecodedPNG> icons;
  for (auto [path, n] : {std::pair{"/icon-192.png", 192}, {"/icon-512.png", 512}, {"/apple-touch-icon.png", 180}}) {
    bool rgba8 = false;
    DecodedPNG d = Decode(Do("GET", path).body, &rgba8);
    // Stops here on a failed decode, since the pixel reads below would run past an empty buffer.
    ASSERT_TRUE(d.ok) << path;
    EXPECT_TRUE(rgba8) << path;
    EXPECT_EQ(d.width, n) << path;
    EXPECT_EQ(d.height, n) << path;
    int white = 0;
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        // Each pixel must be exactly one of the two colours, which rules out smoothed edges.
        ASSERT_TRUE(d.White(x, y) || d.Blue(x, y)) << path << " at " << x << "," << y;
        white += d.White(x, y) ? 1 : 0;
        // The same drawing as the rule.
        ASSERT_EQ(d.White(x, y), iconPixelWhite(n, x, y)) << path << " at " << x << "," << y;
      }
    }
    // Without this an all-blue icon would pass whenever the rule also said blue everywhere.
    EXPECT_GT(white, 0) << path;
    icons[n] = std::move(d);
  }
  // Fixed points pin the drawing itself; the loop above only shows that the image and the rule
  // agree, which they could do while both were wrong.
  const DecodedPNG& i192 = icons[192];
  EXPECT_TRUE(i192.White(96, 20));  // the top of the ring
  EXPECT_TRUE(i192.Blue(96, 10));
  EXPECT_TRUE(i192.Blue(0, 0));
  EXPECT_TRUE(i192.White(96, 38));  // the shank through the ring's hole
  const DecodedPNG& i512 = icons[512];
  EXPECT_TRUE(i512.Blue(230, 102));   // inside the ring's hole, beside the shank
  EXPECT_TRUE(i512.Blue(256, 40));    // above the ring
  EXPECT_TRUE(i512.White(256, 200));  // on the shank
  EXPECT_TRUE(i512.Blue(511, 511));   // square corners, unlike the SVG
}

TEST_F(PWATest, ConcurrentFirstRequestsDrawEachSizeOnce) {
  // An earlier test in the same process may already have drawn the icons, which would leave
  // nothing to count here.
  forgetIconsForTest();
  Start();
  const std::vector<std::string> paths = {"/icon-192.png", "/icon-512.png", "/apple-touch-icon.png"};
  constexpr int kClients = 16;
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> bodies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop goes on changing it. Sixteen clients over
    // three paths give 6, 5 and 5 requests for the same icon.
    clients.emplace_back([&, i] { bodies[i] = Do("GET", paths[i % paths.size()]).body; });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(iconDrawsForTest(), (std::map<int, int64_t>{{180, 1}, {192, 1}, {512, 1}}));
  // Clients 0, 1 and 2 hold one body per path, so client 15 is compared with client 0.
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(bodies[i], bodies[i % paths.size()]) << i;
  EXPECT_EQ(Do("GET", "/icon-192.png").body, iconPNG(192));
  // Still one after a further request and a direct call, so both were answered from the kept icon.
  EXPECT_EQ(iconDrawsForTest()[192], 1);
}

TEST_F(PWATest, TheAppPageIsInstallable) {
  Start();
  const std::string page = Do("GET", "/app").body;
  for (const char* want :
       {R"(<link rel="manifest" href="/manifest.webmanifest">)",
        R"(<link rel="icon" href="/icon.svg" type="image/svg+xml">)",
        R"(<link rel="apple-touch-icon" href="/apple-touch-icon.png">)",
        R"(<meta name="theme-color" content="#2563eb">)", "navigator.serviceWorker.register('/sw.js',{scope:'/'})"}) {
    EXPECT_THAT(page, HasSubstr(want));
  }
}

}  // namespace
}  // namespace zk::api
