// A loopback stand-in for a ComfyUI server: a scripted checkpoint list,
// queued graphs recorded, a history that is not ready for a number of polls,
// and /view serving a PNG of the queued size in a colour drawn from the
// seed. PNG bytes are written and read with libpng.
#pragma once

#include <png.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "httpc/fakeserver_test.h"

namespace zk::runner::testing {

struct Rgb {
  int r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The colour a seed paints.
inline Rgb SeedColour(int64_t seed) {
  const auto s = static_cast<uint64_t>(seed);
  return {static_cast<int>(s % 251), static_cast<int>((s / 251) % 241), static_cast<int>((s / 60491) % 239)};
}

// A width x height PNG of one colour.
inline std::string EncodePNG(int width, int height, Rgb c) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return "";
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(static_cast<size_t>(width) * 3);
  for (int x = 0; x < width; ++x) {
    row[x * 3] = static_cast<png_byte>(c.r);
    row[x * 3 + 1] = static_cast<png_byte>(c.g);
    row[x * 3 + 2] = static_cast<png_byte>(c.b);
  }
  for (int y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

struct DecodedPNG {
  int width = 0;
  int height = 0;
  Rgb first;  // the top-left pixel
  Rgb last;   // the bottom-right pixel
};

// nullopt for bytes that are no PNG.
inline std::optional<DecodedPNG> DecodePNG(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return std::nullopt;
  DecodedPNG d;
  d.width = static_cast<int>(image.width);
  d.height = static_cast<int>(image.height);
  d.first = {pixels[0], pixels[1], pixels[2]};
  const size_t end = pixels.size() - 3;
  d.last = {pixels[end], pixels[end + 1], pixels[end + 2]};
  return d;
}

class ComfyFake : public httpc::testing::FakeServer {
 public:
  using Answer = httpc::testing::Answer;
  using Recorded = httpc::testing::Recorded;

  ComfyFake() {
    Screen([this](const Recorded& r) { return answer(r); });
  }

  // The object_info answer.
  void Checkpoints(Answer a) {
    std::lock_guard lock(mu_);
    checkpoints_ = std::move(a);
  }
  // How /prompt answers (default: 200 with a prompt id "p-<n>").
  void QueueAnswers(std::optional<Answer> a) {
    std::lock_guard lock(mu_);
    queue_ = std::move(a);
  }
  // The prompt id the next queue answer gives.
  void NextPromptID(std::string id) {
    std::lock_guard lock(mu_);
    next_id_ = std::move(id);
  }
  // The history of each prompt is empty for this many polls.
  void NotReadyFor(int polls) {
    std::lock_guard lock(mu_);
    not_ready_ = polls;
  }
  // The image the history names; members left out when nullopt.
  void HistoryImage(std::optional<std::string> filename, std::optional<std::string> subfolder,
                    std::optional<std::string> type) {
    std::lock_guard lock(mu_);
    image_ = nlohmann::json::object();
    if (filename) image_["filename"] = *filename;
    if (subfolder) image_["subfolder"] = *subfolder;
    if (type) image_["type"] = *type;
  }
  // How /history answers instead of the script.
  void HistoryAnswers(Answer a) {
    std::lock_guard lock(mu_);
    history_ = std::move(a);
  }
  // How /view answers instead of the PNG.
  void ViewAnswers(Answer a) {
    std::lock_guard lock(mu_);
    view_ = std::move(a);
  }
  // The graphs queued, in order.
  std::vector<nlohmann::json> Prompts() const {
    std::lock_guard lock(mu_);
    return prompts_;
  }
  // The PNG served for the last queued prompt.
  std::string Served() const {
    std::lock_guard lock(mu_);
    return served_;
  }

 private:
  std::optional<Answer> answer(const Recorded& r) {
    std::lock_guard lock(mu_);
    if (r.Method == "GET" && r.Target == "/object_info/CheckpointLoaderSimple") {
      return checkpoints_ ? checkpoints_ : Answer::Text(404);
    }
    if (r.Method == "POST" && r.Target == "/prompt") {
      const auto body = nlohmann::json::parse(r.Body, nullptr, false);
      prompts_.push_back(body);
      if (queue_) return queue_;
      std::string id = next_id_.empty() ? "p-" + std::to_string(prompts_.size()) : next_id_;
      if (body.is_object() && body.contains("prompt")) graphs_[id] = body["prompt"];
      return Answer::JSON(200, nlohmann::json{{"prompt_id", id}, {"number", 1}}.dump());
    }
    if (r.Method == "GET" && r.Target.starts_with("/history/")) {
      if (history_) return history_;
      const std::string escaped = r.Target.substr(9);
      std::string id;
      for (const auto& [known, graph] : graphs_) {
        if (escapedSegment(known) == escaped) id = known;
      }
      if (id.empty() || ++polls_[id] <= not_ready_) return Answer::JSON(200, "{}");
      last_ = id;
      nlohmann::json h;
      h[id]["outputs"]["9"]["images"] = nlohmann::json::array({image_});
      h[id]["status"] = {{"completed", true}};
      return Answer::JSON(200, h.dump());
    }
    if (r.Method == "GET" && r.Target.starts_with("/view?")) {
      if (view_) return view_;
      const auto& g = graphs_[last_];
      const int w = g["5"]["inputs"]["width"].get<int>();
      const int h = g["5"]["inputs"]["height"].get<int>();
      served_ = EncodePNG(w, h, SeedColour(g["3"]["inputs"]["seed"].get<int64_t>()));
      return Answer::Text(200, served_).With("Content-Type", "image/png");
    }
    return std::nullopt;
  }

  // What PathEscape makes of the ids these tests use.
  static std::string escapedSegment(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == ' ') {
        out += "%20";
      } else if (c == '/') {
        out += "%2F";
      } else {
        out += c;
      }
    }
    return out;
  }

  mutable std::mutex mu_;  // guards every field below: the scripted answers and what was sent
  std::optional<Answer> checkpoints_;
  std::optional<Answer> queue_;
  std::optional<Answer> view_;
  std::optional<Answer> history_;
  std::string next_id_;
  int not_ready_ = 0;
  nlohmann::json image_ = {{"filename", "zelto_00001_.png"}, {"subfolder", ""}, {"type", "output"}};
  std::vector<nlohmann::json> prompts_;
  std::map<std::string, nlohmann::json> graphs_;
  std::map<std::string, int> polls_;
  std::string last_;
  std::string served_;
};

}  // namespace zk::runner::testing
