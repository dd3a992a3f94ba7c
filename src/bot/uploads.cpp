#include "bot/uploads.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace brivo::bot {

namespace {

// Decodes one UTF-8 sequence at s[i]; advances i. 0xFFFD for a bad one.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

bool keep(char32_t cp) {
  if (cp < 0x80)
    return std::isalnum(static_cast<int>(cp)) || cp == ' ' || cp == '.' || cp == '_' || cp == '-';
  // Latin letters with accents (Latin-1 supplement and Latin extended A/B),
  // without the multiplication and division signs.
  return cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else {  // kept code points are below 0x800
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isDeviceName(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static const std::array<const char*, 6> plain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* p : plain)
    if (stem == p) return true;
  return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
         stem[3] >= '0' && stem[3] <= '9';
}

}  // namespace

std::optional<std::string> safeUploadName(std::string_view uploaded) {
  if (auto slash = uploaded.find_last_of("/\\"); slash != std::string_view::npos)
    uploaded.remove_prefix(slash + 1);
  std::string name;
  for (size_t i = 0; i < uploaded.size();) {
    char32_t cp = nextCodePoint(uploaded, i);
    if (keep(cp))
      appendUtf8(name, cp);
    else
      name += '_';
  }
  // Windows drops trailing dots and spaces; leading spaces are only trouble.
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  while (!name.empty() && name.front() == ' ') name.erase(name.begin());
  if (name.empty() || name.front() == '.' || name.size() > kMaxUploadName || isDeviceName(name))
    return std::nullopt;
  return name;
}

std::string lowerExtension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

}  // namespace brivo::bot
