#include "text/CodePage.h"

#include <errno.h>

#include <algorithm>
#include <stdexcept>

#include "text/Utf8.h"

namespace vigilon::server {
namespace {

const iconv_t kNotOpened = reinterpret_cast<iconv_t>(-1);
constexpr size_t kFailed = static_cast<size_t>(-1);

// Past U+10FFFF: iconv refuses it as UTF-32, at its place, just as it refuses a character the
// page lacks. A malformed UTF-8 sequence goes in as this, and comes out as "?" like those.
constexpr char32_t kNoCharacter = 0xFFFFFFFF;

void AppendUtf32Le(std::string& units, char32_t c) {
  for (int k = 0; k < 4; ++k) units += static_cast<char>((c >> (8 * k)) & 0xFF);
}

// Runs `cd` over `in`, made of units of `unitSize` bytes; a unit it refuses becomes
// `replacement` and sets *replaced. The state is reset first and flushed at the end and before
// each replacement: the pages that compose accents (1255, 1258) hold a letter back until they
// see what follows it, and it must come out in its place.
std::string Convert(iconv_t cd, std::string_view in, size_t unitSize, std::string_view replacement,
                    bool* replaced) {
  std::string out;
  out.reserve(in.size() + 16);
  char buffer[4096];
  // False when the unit at *source is refused; source null flushes the state.
  const auto run = [&](char** source, size_t* left) {
    for (;;) {
      char* target = buffer;
      size_t room = sizeof buffer;
      const size_t result = iconv(cd, source, left, &target, &room);
      const int fault = errno;
      out.append(buffer, static_cast<size_t>(target - buffer));
      if (result != kFailed) return true;
      if (fault != E2BIG) return false;
    }
  };
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* source = const_cast<char*>(in.data());
  size_t left = in.size();
  // EILSEQ, or EINVAL: the input is whole units, so an incomplete one is as good as refused.
  while (!run(&source, &left) && left > 0) {
    run(nullptr, nullptr);
    out += replacement;
    if (replaced) *replaced = true;
    const size_t skip = std::min(unitSize, left);
    source += skip;
    left -= skip;
  }
  run(nullptr, nullptr);
  return out;
}

enum class Alone { Character, Unassigned, Incomplete };

// One byte of the page converted by itself, as the first byte of a text.
Alone DecodeAlone(iconv_t fromPage, char byte, std::string* utf8) {
  iconv(fromPage, nullptr, nullptr, nullptr, nullptr);
  char in = byte;
  char* source = &in;
  size_t left = 1;
  char out[32];
  char* target = out;
  size_t room = sizeof out;
  if (iconv(fromPage, &source, &left, &target, &room) == kFailed) {
    return errno == EINVAL ? Alone::Incomplete : Alone::Unassigned;
  }
  iconv(fromPage, nullptr, nullptr, &target, &room);
  utf8->assign(out, static_cast<size_t>(target - out));
  return Alone::Character;
}

bool OneCharacter(std::string_view utf8) {
  size_t i = 0;
  return DecodeUtf8(utf8, i).has_value() && i == utf8.size();
}

}  // namespace

CodePage::CodePage(int number, iconv_t toPage, iconv_t fromPage)
    : number_(number), toPage_(toPage), fromPage_(fromPage) {}

CodePage::~CodePage() {
  iconv_close(toPage_);
  iconv_close(fromPage_);
}

std::shared_ptr<const CodePage> CodePage::Open(int number, std::string* error) {
  const std::string name = "CP" + std::to_string(number);
  const iconv_t toPage = iconv_open(name.c_str(), "UTF-32LE");
  const iconv_t fromPage = iconv_open("UTF-8", name.c_str());
  if (toPage == kNotOpened || fromPage == kNotOpened) {
    if (toPage != kNotOpened) iconv_close(toPage);
    if (fromPage != kNotOpened) iconv_close(fromPage);
    if (error) *error = "iconv knows no code page " + name;
    return nullptr;
  }
  std::shared_ptr<CodePage> page(new CodePage(number, toPage, fromPage));
  for (int value = 0; value < 256; ++value) {
    const char byte = static_cast<char>(value);
    std::string utf8;
    const Alone alone = DecodeAlone(fromPage, byte, &utf8);
    if (alone == Alone::Incomplete) {
      // A lead byte waits for the rest of its character: Japanese, Chinese, Korean pages.
      if (error) *error = name + " is not a single-byte code page";
      return nullptr;
    }
    if (value < 0x80) {
      if (alone == Alone::Character && utf8 == std::string(1, byte)) continue;
      // EBCDIC and a few DOS pages: the alert text's keys would come out as other characters.
      if (error) *error = name + " does not keep ASCII as it is";
      return nullptr;
    }
    if (alone != Alone::Character || !OneCharacter(utf8)) continue;
    bool lossy = false;
    if (page->FromUtf8(utf8, &lossy) == std::string(1, byte) && !lossy) page->characters_ += utf8;
  }
  return page;
}

std::shared_ptr<const CodePage> CodePage::Windows1252() {
  static const std::shared_ptr<const CodePage> page = [] {
    std::string error;
    std::shared_ptr<const CodePage> opened = Open(1252, &error);
    // glibc's conversion modules carry it; without them no text of the server could be written.
    if (!opened) throw std::runtime_error(error);
    return opened;
  }();
  return page;
}

std::string CodePage::FromUtf8(std::string_view utf8, bool* lossy) const {
  // Decoded here, not by iconv, so that what counts as malformed is Utf8.h's rule everywhere.
  std::string units;
  units.reserve(utf8.size() * 4);
  for (size_t i = 0; i < utf8.size();) {
    AppendUtf32Le(units, DecodeUtf8(utf8, i).value_or(kNoCharacter));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return Convert(toPage_, units, 4, "?", lossy);
}

std::string CodePage::ToUtf8(std::string_view bytes) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Convert(fromPage_, bytes, 1, "\xEF\xBF\xBD", nullptr);
}

}  // namespace vigilon::server
