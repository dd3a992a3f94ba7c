#include "web/multipart.h"

#include <vector>

#include "common/strings.h"
#include "web/message.h"
#include "web/target.h"

namespace brivo::web {
namespace {

// Header values: optional white space is spaces and tabs only.
std::string_view trim(std::string_view s) { return trimSpace(s, " \t"); }

// The ";"-separated parameters of a header value: `first` gets what comes
// before the first ";", `params` the name=value pairs (names lower-cased,
// quoted values unquoted).
void splitParams(std::string_view v, std::string& first,
                 std::vector<std::pair<std::string, std::string>>& params) {
  size_t i = v.find(';');
  first = std::string(trim(v.substr(0, i)));
  while (i != std::string_view::npos && i < v.size()) {
    ++i;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    size_t eq = v.find_first_of("=;", i);
    if (eq == std::string_view::npos || v[eq] == ';') {
      i = eq;
      continue;
    }
    std::string name;
    for (char c : trim(v.substr(i, eq - i)))
      name += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    i = eq + 1;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        // Only \" and \\ are escapes: browsers send Windows paths
        // ("C:\Users\...") with their backslashes as they are.
        if (v[i] == '\\' && i + 1 < v.size() && (v[i + 1] == '"' || v[i + 1] == '\\')) ++i;
        value += v[i];
      }
      i = v.find(';', i);
    } else {
      size_t end = v.find(';', i);
      value = std::string(trim(v.substr(i, end == std::string_view::npos ? end : end - i)));
      i = end;
    }
    params.emplace_back(std::move(name), std::move(value));
  }
}

constexpr size_t kMaxPadding = 256;

bool validBoundary(std::string_view b) {
  if (b.empty() || b.size() > 70) return false;
  for (char c : b)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return false;
  return true;
}

}  // namespace

std::optional<std::string> multipartBoundary(std::string_view contentType) {
  std::string first;
  std::vector<std::pair<std::string, std::string>> params;
  splitParams(contentType, first, params);
  if (!equalsIgnoreCase(first, "multipart/form-data")) return std::nullopt;
  for (auto& [k, v] : params)
    if (k == "boundary") return validBoundary(v) ? std::optional<std::string>(v) : std::nullopt;
  return std::nullopt;
}

MultipartParser::MultipartParser(std::string boundary, size_t maxHeaderBytes)
    : delimiter_("\r\n--" + boundary), maxHeader_(maxHeaderBytes) {
  // The first delimiter may open the body without a line break before it.
  buf_ = "\r\n";
}

Status MultipartParser::fail(std::string msg) {
  state_ = State::Failed;
  buf_.clear();
  return Error(std::move(msg));
}

Status MultipartParser::feed(std::string_view in, const MultipartSink& sink) {
  if (state_ == State::Failed) return Error("corps multipart déjà en erreur");
  if (state_ == State::Done) return okStatus();
  buf_.append(in);
  bool progressed = true;
  while (progressed && state_ != State::Done) {
    progressed = false;
    if (auto s = step(sink, progressed); !s) {
      state_ = State::Failed;
      buf_.clear();
      return s;
    }
  }
  if (state_ == State::Done) buf_.clear();
  return okStatus();
}

Status MultipartParser::step(const MultipartSink& sink, bool& progressed) {
  switch (state_) {
    case State::Preamble: {
      size_t p = buf_.find(delimiter_);
      if (p == std::string::npos) {
        // Keep only what could still start a delimiter.
        if (buf_.size() >= delimiter_.size()) buf_.erase(0, buf_.size() - (delimiter_.size() - 1));
        return okStatus();
      }
      buf_.erase(0, p + delimiter_.size());
      state_ = State::AfterDelimiter;
      progressed = true;
      return okStatus();
    }
    case State::AfterDelimiter: {
      if (buf_.size() < 2) return okStatus();
      if (buf_.compare(0, 2, "--") == 0) {
        state_ = State::Done;
        progressed = true;
        return okStatus();
      }
      // Transport padding (spaces, tabs) may follow a delimiter; not much.
      size_t p = buf_.find("\r\n");
      if (p == std::string::npos) {
        if (buf_.size() > kMaxPadding + 1) return fail("délimiteur multipart mal formé");
        return okStatus();
      }
      if (p > kMaxPadding) return fail("délimiteur multipart mal formé");
      for (size_t i = 0; i < p; ++i)
        if (buf_[i] != ' ' && buf_[i] != '\t') return fail("délimiteur multipart mal formé");
      buf_.erase(0, p + 2);
      state_ = State::Headers;
      progressed = true;
      return okStatus();
    }
    case State::Headers: {
      size_t end = buf_.compare(0, 2, "\r\n") == 0 ? 0 : buf_.find("\r\n\r\n");
      if (end == std::string::npos) {
        // The blank line may still begin in the last three bytes.
        if (buf_.size() > maxHeader_ + 3) return fail("en-têtes de partie multipart trop longs");
        return okStatus();
      }
      if (end > maxHeader_) return fail("en-têtes de partie multipart trop longs");
      PartHeader h;
      std::string_view block(buf_.data(), end);
      size_t i = 0;
      while (i < block.size()) {
        size_t eol = block.find("\r\n", i);
        if (eol == std::string_view::npos) eol = block.size();
        std::string_view line = block.substr(i, eol - i);
        i = eol + 2;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) return fail("en-tête de partie multipart mal formé");
        std::string_view name = trim(line.substr(0, colon));
        std::string_view value = trim(line.substr(colon + 1));
        if (equalsIgnoreCase(name, "Content-Disposition")) {
          std::string kind;
          std::vector<std::pair<std::string, std::string>> params;
          splitParams(value, kind, params);
          std::string extended;
          for (auto& [k, v] : params) {
            if (k == "name") h.name = v;
            if (k == "filename") h.filename = v, h.hasFilename = true;
            if (k == "filename*") extended = v;
          }
          // filename*=UTF-8''name%20encoded, used only without a plain one.
          if (!h.hasFilename && !extended.empty()) {
            auto q = extended.find("''");
            h.filename = percentDecode(q == std::string::npos ? extended : extended.substr(q + 2));
            h.hasFilename = true;
          }
        } else if (equalsIgnoreCase(name, "Content-Type")) {
          h.contentType = std::string(value);
        }
      }
      buf_.erase(0, end == 0 ? 2 : end + 4);
      state_ = State::Body;
      progressed = true;
      if (sink.begin) return sink.begin(h);
      return okStatus();
    }
    case State::Body: {
      size_t p = buf_.find(delimiter_);
      if (p == std::string::npos) {
        if (buf_.size() < delimiter_.size()) return okStatus();
        size_t n = buf_.size() - (delimiter_.size() - 1);
        if (sink.data)
          if (auto s = sink.data(std::string_view(buf_.data(), n)); !s) return s;
        buf_.erase(0, n);
        return okStatus();
      }
      if (p > 0 && sink.data)
        if (auto s = sink.data(std::string_view(buf_.data(), p)); !s) return s;
      buf_.erase(0, p + delimiter_.size());
      state_ = State::AfterDelimiter;
      progressed = true;
      if (sink.end) return sink.end();
      return okStatus();
    }
    case State::Done:
    case State::Failed:
      return okStatus();
  }
  return okStatus();
}

}  // namespace brivo::web
