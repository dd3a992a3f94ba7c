// Command-line quoting of the Microsoft C runtime, kept portable so that its
// table test runs on every system.
#include "platform/process.h"

namespace brivo::platform {

Result<std::string> windowsCommandLine(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error("commande vide");
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.find('\0') != std::string::npos) return Error("argument invalide : caractère NUL");
    if (i > 0) out += ' ';
    bool quote = a.empty() || a.find_first_of(" \t\n\v") != std::string::npos;
    if (i == 0) {
      // The program name ends at the next quote, backslashes included.
      if (a.find('"') != std::string::npos) return Error("nom de programme invalide : guillemet");
      out += quote ? '"' + a + '"' : a;
      continue;
    }
    if (!quote && a.find('"') == std::string::npos) {
      out += a;
      continue;
    }
    // Backslashes are literal unless they precede a quote: then each one
    // is doubled, and the quote itself escaped.
    out += '"';
    size_t slashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      if (c == '"') {
        out.append(slashes * 2 + 1, '\\');
      } else {
        out.append(slashes, '\\');
      }
      slashes = 0;
      out += c;
    }
    // Before the closing quote.
    out.append(slashes * 2, '\\');
    out += '"';
  }
  return out;
}

}  // namespace brivo::platform
