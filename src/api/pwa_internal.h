// What a browser needs to install the personal view at /app as a web app:
// the manifest, a service worker keeping the shell available offline, and
// the app icon as SVG and as PNG. All public and without input.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "api/http.h"

namespace zk::api {

void manifest(Server& s, Request& r, Response& w);
void serviceWorkerJS(Server& s, Request& r, Response& w);
void iconSVGHandler(Server& s, Request& r, Response& w);
// The handler of the n-pixel PNG icon.
HandlerFunc icon(int n);

// Whether the pixel at column x, row y of the n-pixel icon is white (else
// it is the blue).
bool iconPixelWhite(int n, int x, int y);
// The n-pixel icon as PNG: drawn and encoded on first use, then kept for the
// life of the process. "" when the encoder refused.
std::string iconPNG(int n);
// Test hooks: how often each size was drawn since the table was last
// forgotten, and forgetting it.
std::map<int, int64_t> iconDrawsForTest();
void forgetIconsForTest();

}  // namespace zk::api
