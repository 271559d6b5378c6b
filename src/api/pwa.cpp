/*
 * Serves what a browser needs to install the web app: the manifest, the service worker and the
 * icons. The PNG icons are drawn in memory: a handler made by icon asks iconPNG, which on a size's
 * first request colours each pixel by iconPixelWhite, encodes the square with libpng and keeps the
 * bytes. That table and the draw counts are shared between requests and used only under iconMu.
 * The SVG icon is a separate drawing of a similar figure, so a change to one shape has to be
 * repeated in the other.
 */
#include <png.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "api/pwa_internal.h"
#include "api/respond_internal.h"
#include "base/json.h"

namespace zk::api {

namespace json = base::json;

namespace {

// Icons change only with a new build; a day keeps browsers from asking
// again on every page.
constexpr const char* kIconCacheControl = "public, max-age=86400";

// Red, green, blue and alpha, four bytes as encodePNG expects. This is #2563eb, the same blue as
// in the SVG and the manifest's theme_color, so change them together.
constexpr unsigned char kBlue[4] = {37, 99, 235, 255};
constexpr unsigned char kWhite[4] = {255, 255, 255, 255};

// Navigations go to the network first and fall back to the cached shell
// only when it fails: /app is a live board, and cache-first would also
// answer /sso/callback and /saml/login with it.
const char kServiceWorker[] = R"js(const CACHE = 'zelto-v1';
const SHELL = ['/app', '/manifest.webmanifest', '/icon-192.png', '/icon-512.png'];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(SHELL)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches.keys()
      .then((names) => Promise.all(names.filter((name) => name !== CACHE).map((name) => caches.delete(name))))
      .then(() => self.clients.claim()));
});

self.addEventListener('fetch', (event) => {
  const req = event.request;
  if (req.method !== 'GET') return;
  if (req.mode === 'navigate') {
    event.respondWith(fetch(req).catch(() => caches.match('/app').then((cached) => cached || Response.error())));
    return;
  }
  const url = new URL(req.url);
  if (url.origin === self.location.origin && SHELL.includes(url.pathname)) {
    event.respondWith(caches.match(req).then((cached) => cached || fetch(req)));
  }
});
)js";

// Coordinates run from 0 to 100. Only this drawing has rounded corners; the PNGs fill their whole
// square, which leaves a browser free to cut its own shape from them as maskable icons.
const char kIconSVG[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100">)"
    R"(<rect width="100" height="100" rx="22" fill="#2563eb"/>)"
    R"(<g fill="none" stroke="#fff" stroke-width="7" stroke-linecap="round" stroke-linejoin="round">)"
    R"(<circle cx="50" cy="22" r="8"/><path d="M50 30V76M32 38H68M20 58A30 30 0 0 0 80 58M20 58L15 50M80 58L85 50"/>)"
    R"(</g></svg>)"
    "\n";

struct pwaIconEntry {
  std::string Src;
  std::string Sizes;
  std::string Type;
  std::string Purpose;
};

// The PNG entries carry a purpose; the SVG one lists its size last.
void WriteJSON(json::ObjectWriter& o, const pwaIconEntry& e) {
  o.Field("src", e.Src);
  // An empty Purpose drops the key altogether instead of writing an empty string.
  if (e.Purpose.empty()) {
    o.Field("type", e.Type).Field("sizes", e.Sizes);
  } else {
    o.Field("sizes", e.Sizes).Field("type", e.Type).Field("purpose", e.Purpose);
  }
}

// ---- the PNG icons ----

std::mutex& iconMu() {
  // A function-local static is built once on first use, even when several threads arrive together.
  static std::mutex mu;
  return mu;
}
// Guarded by iconMu.
std::map<int, std::string>& iconTable() {
  static std::map<int, std::string> table;
  return table;
}
// Needs iconMu as well. It counts attempts, so a draw that failed to encode is included.
std::map<int, int64_t>& iconDrawCounts() {
  static std::map<int, int64_t> counts;
  return counts;
}

void pngAppend(png_structp png, png_bytep data, png_size_t n) {
  // The io pointer is the output string that encodePNG hands to png_set_write_fn; libpng calls
  // this repeatedly with successive pieces.
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
// Must be passed even though it does nothing: given a null flush function, libpng falls back to
// its own, which treats the io pointer as a FILE.
void pngNoFlush(png_structp) {}

// 8-bit RGBA rows of an n-pixel square, at libpng's default compression.
bool encodePNG(int n, const std::vector<unsigned char>& pixels, std::string& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  std::vector<png_bytep> rows(static_cast<size_t>(n));
  // The rows point into pixels without copying, so pixels must hold n * n * 4 bytes and outlive
  // the write. For n = 192, row 1 starts at byte 768. The cast is there because libpng takes
  // non-const rows, though writing does not change them.
  for (int y = 0; y < n; ++y) rows[y] = const_cast<png_bytep>(pixels.data() + static_cast<size_t>(y) * n * 4);
  // libpng reports its failures by jumping back here; nothing with a
  // destructor is made after this point.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, pngAppend, pngNoFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(n), static_cast<png_uint_32>(n), 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

std::string drawIcon(int n) {
  // Widening before the multiplication keeps the size out of int arithmetic; a 192-pixel icon
  // takes 147456 bytes.
  std::vector<unsigned char> pixels(static_cast<size_t>(n) * n * 4);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const unsigned char* c = iconPixelWhite(n, x, y) ? kWhite : kBlue;
      std::copy(c, c + 4, pixels.begin() + (static_cast<size_t>(y) * n + x) * 4);
    }
  }
  std::string out;
  // A failed encoding may have left part of an image in out, so it is dropped and an empty string
  // stands for failure.
  if (!encodePNG(n, pixels, out)) return "";
  return out;
}

}  // namespace

// Tests the pixel's centre against shapes given as fractions of the side, so one set of numbers
// serves every size. For n = 100, pixel (58, 20) has dx = 8.5 and py = 20.5, so r1 is about 8.51;
// that lies between 6 and 11.5, and the ring makes it white. Pixel (0, 0) falls in none of the
// shapes and stays blue.
bool iconPixelWhite(int n, int x, int y) {
  const double s = n;
  const double dx = x + 0.5 - 0.5 * s;
  const double py = y + 0.5;
  const double r1 = std::sqrt(dx * dx + (py - 0.2 * s) * (py - 0.2 * s));
  const double r2 = std::sqrt(dx * dx + (py - 0.6 * s) * (py - 0.6 * s));
  const bool ring = 0.06 * s <= r1 && r1 <= 0.115 * s;
  const bool shank = std::abs(dx) <= 0.045 * s && 0.15 * s <= py && py <= 0.72 * s;
  const bool stock = std::abs(dx) <= 0.2 * s && std::abs(py - 0.31 * s) <= 0.032 * s;
  // A band around a centre at 0.6 of the height; the last condition keeps only its lower half.
  const bool arms = 0.205 * s <= r2 && r2 <= 0.27 * s && py >= 0.6 * s;
  return ring || shank || stock || arms;
}

// One lock over the table, held while drawing: two first requests for
// different sizes wait for each other, and no size is drawn twice.
std::string iconPNG(int n) {
  std::lock_guard lock(iconMu());
  auto& table = iconTable();
  if (auto it = table.find(n); it != table.end()) return it->second;
  std::string png = drawIcon(n);
  ++iconDrawCounts()[n];
  // A failure is not stored, so the next request for that size tries again.
  if (!png.empty()) table.emplace(n, png);
  return png;
}

std::map<int, int64_t> iconDrawsForTest() {
  // The lock also covers the copy made for the return value, so the caller gets a consistent
  // snapshot.
  std::lock_guard lock(iconMu());
  return iconDrawCounts();
}

void forgetIconsForTest() {
  std::lock_guard lock(iconMu());
  // Both maps are cleared together, so the next request for a size draws it again and counts from
  // one.
  iconTable().clear();
  iconDrawCounts().clear();
}

void manifest(Server&, Request&, Response& w) {
  // The sizes stated here must match the images served at these paths, and the two PNG paths are
  // also in the service worker's shell list.
  const std::vector<pwaIconEntry> icons = {
      {"/icon-192.png", "192x192", "image/png", "any maskable"},
      {"/icon-512.png", "512x512", "image/png", "any maskable"},
      {"/icon.svg", "any", "image/svg+xml", ""},
  };
  auto text = json::MarshalObject([&](json::ObjectWriter& o) {
    o.Field("name", std::string("ZeltoKorva Work"))
        .Field("short_name", std::string("Zelto Work"))
        .Field("description", std::string("Sign in and work your tasks from any device."))
        .Field("start_url", std::string("/app"))
        .Field("scope", std::string("/"))
        .Field("display", std::string("standalone"))
        .Field("orientation", std::string("portrait-primary"))
        .Field("background_color", std::string("#0f1115"))
        .Field("theme_color", std::string("#2563eb"))
        .Field("icons", icons);
  });
  if (!text) return writeFailure(w, text.error());
  w.SetContent(*text + "\n", "application/manifest+json");
  w.SetStatus(200);
}

void serviceWorkerJS(Server&, Request&, Response& w) {
  // Lets the worker control the whole site even if its script is served from a deeper path.
  w.SetHeader("Service-Worker-Allowed", "/");
  // Installing fetches every path in SHELL and fails if one of them fails, so those routes must
  // keep answering. Icons and manifest are then served from the cache first, so a changed one
  // reaches an installed browser only once the script changes too.
  w.SetContent(kServiceWorker, "application/javascript");
  w.SetStatus(200);
}

void iconSVGHandler(Server&, Request&, Response& w) {
  w.SetContent(kIconSVG, "image/svg+xml");
  w.SetStatus(200);
}

HandlerFunc icon(int n) {
  // The size is captured by value because the handler outlives this call.
  return [n](Server&, Request&, Response& w) {
    std::string png = iconPNG(n);
    // Answered before Cache-Control is set, so the day of caching applies only to a good image.
    if (png.empty()) {
      writeError(w, 500, "the icon could not be encoded");
      return;
    }
    w.SetHeader("Cache-Control", kIconCacheControl);
    // png is this request's own copy, so moving it leaves the stored icon intact.
    w.SetContent(std::move(png), "image/png");
    w.SetStatus(200);
  };
}

}  // namespace zk::api
