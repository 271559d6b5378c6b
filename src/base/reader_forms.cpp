// Names as a reader sees them: what is invisible gone, look-alike letters
// taken for the letters they imitate.
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include <cstdint>
#include <memory>

#include "base/text.h"

namespace zk::base {

namespace {

struct spoofCloser {
  void operator()(USpoofChecker* c) const { uspoof_close(c); }
};

// Opened once: a checker is safe to share for reading skeletons.
const USpoofChecker* spoofChecker() {
  static const std::unique_ptr<USpoofChecker, spoofCloser> checker = [] {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<USpoofChecker, spoofCloser> c(uspoof_open(&err));
    if (U_FAILURE(err)) c.reset();
    return c;
  }();
  return checker.get();
}

// Drops what a reader never sees; NFKC case folding leaves some format
// characters that are not default-ignorable (U+0600 and its kind).
icu::UnicodeString withoutInvisible(const icu::UnicodeString& in) {
  icu::UnicodeString out;
  for (int32_t i = 0; i < in.length();) {
    const UChar32 c = in.char32At(i);
    i += U16_LENGTH(c);
    if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || IsFormatChar(static_cast<char32_t>(c))) continue;
    out.append(c);
  }
  return out;
}

std::optional<std::string> skeletonOf(const icu::UnicodeString& s) {
  const USpoofChecker* checker = spoofChecker();
  if (checker == nullptr) return std::nullopt;
  UErrorCode err = U_ZERO_ERROR;
  icu::UnicodeString skeleton;
  uspoof_getSkeletonUnicodeString(checker, 0, s, skeleton, &err);
  if (U_FAILURE(err)) return std::nullopt;
  std::string out;
  skeleton.toUTF8String(out);
  return out;
}

}  // namespace

std::optional<std::array<std::string, 2>> ReaderForms(std::string_view s) {
  if (s.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* folded = icu::Normalizer2::getNFKCCasefoldInstance(err);
  const icu::Normalizer2* plain = icu::Normalizer2::getNFKCInstance(err);
  if (U_FAILURE(err)) return std::nullopt;
  const icu::UnicodeString visible =
      withoutInvisible(icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))));
  std::array<std::string, 2> forms;
  const icu::Normalizer2* norms[] = {folded, plain};
  for (size_t i = 0; i < forms.size(); ++i) {
    icu::UnicodeString normal = norms[i]->normalize(visible, err);
    if (U_FAILURE(err)) return std::nullopt;
    // Normalising may bring back what was dropped (a compatibility form of
    // an invisible character), and white space around a name is no part of
    // what a reader tells apart.
    std::string text;
    withoutInvisible(normal).toUTF8String(text);
    text = TrimSpace(text);
    auto skeleton = skeletonOf(icu::UnicodeString::fromUTF8(text));
    if (!skeleton) return std::nullopt;
    forms[i] = std::move(*skeleton);
  }
  return forms;
}

}  // namespace zk::base
