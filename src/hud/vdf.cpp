#include "hud/vdf.h"

#include <cctype>

#include "common/strings.h"

namespace brivo::hud {
namespace {

enum class Tok { String, Open, Close, End };

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // Next token; conditions such as [$WIN32] are skipped.
  Result<Tok> next(std::string& out) {
    for (;;) {
      skipSpaceAndComments();
      if (i_ >= s_.size()) return Tok::End;
      char c = s_[i_];
      if (c == '{') return ++i_, Tok::Open;
      if (c == '}') return ++i_, Tok::Close;
      if (c == '[') {
        auto close = s_.find(']', i_);
        if (close == std::string_view::npos)
          return errorf("vdf : condition non fermée à l'octet {}", i_);
        i_ = close + 1;
        continue;
      }
      if (c == '"') return quoted(out);
      out.clear();
      while (i_ < s_.size()) {
        char d = s_[i_];
        if (std::isspace(static_cast<unsigned char>(d)) || d == '{' || d == '}' || d == '"') break;
        out += d;
        ++i_;
      }
      return Tok::String;
    }
  }

 private:
  void skipSpaceAndComments() {
    while (i_ < s_.size()) {
      if (std::isspace(static_cast<unsigned char>(s_[i_]))) {
        ++i_;
      } else if (s_.compare(i_, 2, "//") == 0) {
        auto nl = s_.find('\n', i_);
        i_ = nl == std::string_view::npos ? s_.size() : nl + 1;
      } else {
        break;
      }
    }
  }

  Result<Tok> quoted(std::string& out) {
    size_t start = i_++;
    out.clear();
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return Tok::String;
      if (c == '\\' && i_ < s_.size()) {
        char e = s_[i_++];
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          case '\\':
            out += '\\';
            break;
          case '"':
            out += '"';
            break;
          default:
            out += '\\';
            out += e;
            break;
        }
        continue;
      }
      out += c;
    }
    return errorf("vdf : chaîne non fermée à l'octet {}", start);
  }

  std::string_view s_;
  size_t i_ = 0;
};

constexpr int kMaxDepth = 64;

// Reads pairs until a closing brace (depth > 0) or the end (depth 0).
Result<std::vector<VdfNode>> parseBlock(Lexer& lx, int depth) {
  std::vector<VdfNode> out;
  std::string key, val;
  for (;;) {
    auto t = lx.next(key);
    if (!t) return t.error();
    if (*t == Tok::End) {
      if (depth > 0) return Error("vdf : bloc non fermé");
      return out;
    }
    if (*t == Tok::Close) {
      if (depth == 0) return Error("vdf : accolade fermante en trop");
      return out;
    }
    if (*t == Tok::Open) return Error("vdf : bloc sans nom");
    auto v = lx.next(val);
    if (!v) return v.error();
    VdfNode n;
    n.key = key;
    if (*v == Tok::String) {
      n.value = val;
    } else if (*v == Tok::Open) {
      if (depth + 1 > kMaxDepth) return Error("vdf : imbrication trop profonde");
      auto kids = parseBlock(lx, depth + 1);
      if (!kids) return kids.error();
      n.block = true;
      n.children = std::move(*kids);
    } else {
      return errorf("vdf : valeur manquante pour « {} »", key);
    }
    out.push_back(std::move(n));
  }
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

const VdfNode* VdfNode::find(std::string_view k) const {
  for (const auto& c : children)
    if (equalsFold(c.key, k)) return &c;
  return nullptr;
}

Result<std::vector<VdfNode>> parseVdf(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Lexer lx(text);
  return parseBlock(lx, 0);
}

Result<std::vector<SteamLibrary>> parseLibraryFolders(std::string_view text,
                                                      std::string_view appId) {
  auto doc = parseVdf(text);
  if (!doc) return doc.error().wrap("libraryfolders.vdf");
  const VdfNode* root = nullptr;
  for (const auto& n : *doc)
    if (n.block && equalsFold(n.key, "libraryfolders")) root = &n;
  if (!root) return Error("libraryfolders.vdf : bloc libraryfolders absent");
  std::vector<SteamLibrary> out;
  for (const auto& e : root->children) {
    if (!allDigits(e.key)) continue;
    SteamLibrary lib;
    if (e.block) {
      const VdfNode* p = e.find("path");
      if (!p || p->block || p->value.empty()) continue;
      lib.path = p->value;
      if (const VdfNode* apps = e.find("apps"); apps && apps->block)
        lib.hasApp = apps->find(appId) != nullptr;
    } else {
      if (e.value.empty()) continue;
      lib.path = e.value;
    }
    out.push_back(std::move(lib));
  }
  return out;
}

}  // namespace brivo::hud
