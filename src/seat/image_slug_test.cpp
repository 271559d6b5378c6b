/*
 * Runs a table of names through ImageModelSlug; the "Ünïcode" row shows that non-ASCII letters act
 * as separators, not as letters to be transliterated.
 */
#include "seat/image_slug.h"

#include <gtest/gtest.h>

namespace zk::seat {
namespace {

TEST(ImageModelSlugTest, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"FLUX.1 Dev", "flux-1-dev"},
      {"  sdxl_base-1.0  ", "sdxl-base-1-0"},
      {"--Juggernaut XL!!", "juggernaut-xl"},
      {"Ünïcode model", "n-code-model"},
      {"", ""},
      {" .-_ ", ""},
      {"abc", "abc"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ImageModelSlug(in), want) << in;
}

}  // namespace
}  // namespace zk::seat
