#include "platform/http_client.h"

#include <algorithm>
#include <boost/beast/zlib/inflate_stream.hpp>
#include <boost/crc.hpp>
#include <cstdint>

#include "common/strings.h"

namespace brivo::http {
namespace detail {

std::string displayUrl(const std::string& url) {
  std::string u = url.substr(0, url.find_first_of("?#"));
  auto scheme = u.find("://");
  size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  auto at = u.find('@', hostStart);
  auto slash = u.find('/', hostStart);
  if (at != std::string::npos && (slash == std::string::npos || at < slash))
    u.erase(hostStart, at + 1 - hostStart);
  return u;
}

void addHeaderLine(std::string_view line, Fields& headers) {
  if (startsWith(line, "HTTP/")) {
    headers.clear();
    return;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && headers.size() < 200) {
    headers.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                         std::string(trimSpace(line.substr(colon + 1))));
  }
}

bool BodySink::append(const char* data, size_t len) {
  if (overflow_) return false;
  if (len > max_ - body_.size()) {
    overflow_ = true;
    if (cut_) body_.append(data, max_ - body_.size());
    return false;
  }
  body_.append(data, len);
  return true;
}

struct ContentDecoder::State {
  enum class Kind { identity, gzip, deflate } kind = Kind::identity;
  enum class Phase { header, body, trailer, done } phase = Phase::header;
  bool fed = false;
  bool zlibWrapped = false;  // deflate with the RFC 1950 header and Adler-32
  std::string pending;       // header or trailer bytes so far
  boost::beast::zlib::inflate_stream inflater;
  boost::crc_32_type crc;
  uint32_t adlerA = 1, adlerB = 0;
  uint32_t size = 0;  // modulo 2^32, as the gzip trailer holds it
  std::vector<char> out = std::vector<char>(64 * 1024);

  // Header bytes used, 0 while more are needed, -1 when malformed.
  long headerLength() const {
    const std::string& h = pending;
    if (kind == Kind::deflate) return h.size() < 2 ? 0 : 2;  // see feed()
    if (h.size() < 10) return 0;
    if (uint8_t(h[0]) != 0x1f || uint8_t(h[1]) != 0x8b || h[2] != 8) return -1;
    const unsigned flags = uint8_t(h[3]);
    size_t at = 10;
    if (flags & 4) {  // extra field
      if (h.size() < at + 2) return 0;
      at += 2 + (uint8_t(h[at]) | uint8_t(h[at + 1]) << 8);
    }
    for (unsigned bit : {8u, 16u}) {  // name, comment: zero-terminated
      if (!(flags & bit)) continue;
      if (h.size() <= at) return 0;
      auto nul = h.find('\0', at);
      if (nul == std::string::npos) return 0;
      at = nul + 1;
    }
    if (flags & 2) at += 2;  // header CRC
    return h.size() < at ? 0 : long(at);
  }

  void account(const char* p, size_t n) {
    if (kind == Kind::gzip) crc.process_bytes(p, n);
    if (zlibWrapped) {
      for (size_t i = 0; i < n; ++i) {
        adlerA = (adlerA + uint8_t(p[i])) % 65521;
        adlerB = (adlerB + adlerA) % 65521;
      }
    }
    size += uint32_t(n);
  }

  Status checkTrailer() {
    const size_t need = kind == Kind::gzip ? 8 : zlibWrapped ? 4 : 0;
    if (pending.size() < need) return okStatus();
    auto byte = [&](size_t i) { return uint32_t(uint8_t(pending[i])); };
    if (kind == Kind::gzip) {
      uint32_t sum = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
      uint32_t len = byte(4) | byte(5) << 8 | byte(6) << 16 | byte(7) << 24;
      if (sum != crc.checksum() || len != size)
        return Error("encodage de la réponse invalide (somme de contrôle)");
    } else if (zlibWrapped) {
      uint32_t sum = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
      if (sum != (adlerB << 16 | adlerA))
        return Error("encodage de la réponse invalide (somme de contrôle)");
    }
    phase = Phase::done;
    return okStatus();
  }
};

ContentDecoder::ContentDecoder(std::string_view contentEncoding) : s_(std::make_unique<State>()) {
  std::string e = toLower(trimSpace(contentEncoding));
  if (e == "gzip" || e == "x-gzip")
    s_->kind = State::Kind::gzip;
  else if (e == "deflate")
    s_->kind = State::Kind::deflate;
}

ContentDecoder::~ContentDecoder() = default;

bool ContentDecoder::decodes() const { return s_->kind != State::Kind::identity; }

Result<bool> ContentDecoder::feed(const char* data, size_t len, BodySink& sink) {
  State& st = *s_;
  if (len > 0) st.fed = true;
  if (st.kind == State::Kind::identity) return sink.append(data, len);
  const Error damaged("encodage de la réponse invalide");
  std::string_view in(data, len);
  if (st.phase == State::Phase::header) {
    st.pending.append(in);
    in = {};
    long used = st.headerLength();
    if (used < 0) return damaged;
    if (used == 0) return true;
    std::string rest;
    if (st.kind == State::Kind::deflate) {
      // Servers send either zlib's wrapping or a raw stream.
      unsigned cmf = uint8_t(st.pending[0]), flg = uint8_t(st.pending[1]);
      st.zlibWrapped =
          (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (cmf << 8 | flg) % 31 == 0 && !(flg & 0x20);
      rest = st.pending.substr(st.zlibWrapped ? 2 : 0);
    } else {
      rest = st.pending.substr(size_t(used));
    }
    st.pending.clear();
    st.phase = State::Phase::body;
    return feed(rest.data(), rest.size(), sink);
  }
  if (st.phase == State::Phase::trailer) {
    st.pending.append(in);
    if (auto s = st.checkTrailer(); !s) return s.error();
    return true;
  }
  if (st.phase == State::Phase::done) return true;  // bytes after the stream are ignored

  namespace zlib = boost::beast::zlib;
  zlib::z_params zs;
  zs.next_in = in.data();
  zs.avail_in = in.size();
  for (;;) {
    zs.next_out = st.out.data();
    zs.avail_out = st.out.size();
    boost::system::error_code ec;
    st.inflater.write(zs, zlib::Flush::sync, ec);
    const size_t produced = st.out.size() - zs.avail_out;
    st.account(st.out.data(), produced);
    if (!sink.append(st.out.data(), produced)) return false;
    if (ec == zlib::error::end_of_stream) {
      st.phase = State::Phase::trailer;
      st.pending.assign(static_cast<const char*>(zs.next_in), zs.avail_in);
      if (auto s = st.checkTrailer(); !s) return s.error();
      return true;
    }
    if (ec && ec != zlib::error::need_buffers) return damaged;
    if (zs.avail_in == 0 && produced < st.out.size()) return true;
    if (ec == zlib::error::need_buffers && produced == 0) return damaged;
  }
}

Status ContentDecoder::finish() const {
  if (s_->kind == State::Kind::identity || !s_->fed || s_->phase == State::Phase::done)
    return okStatus();
  return Error("encodage de la réponse invalide (flux incomplet)");
}

namespace {

struct UrlParts {
  std::string scheme;  // lower-case
  std::string authority;
  std::string path;  // with query, without fragment; "/" at least
};

bool splitUrl(std::string_view url, UrlParts& out) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  out.scheme = toLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  auto end = rest.find_first_of("/?");
  out.authority = std::string(rest.substr(0, end));
  if (end == std::string_view::npos)
    out.path = "/";
  else if (rest[end] == '?')
    out.path = "/" + std::string(rest.substr(end));
  else
    out.path = std::string(rest.substr(end));
  return !out.authority.empty();
}

// "/a/b/../c/./d" -> "/a/c/d" (the query is left alone).
std::string removeDotSegments(const std::string& pathAndQuery) {
  auto q = pathAndQuery.find('?');
  std::string path = pathAndQuery.substr(0, q);
  std::string query = q == std::string::npos ? "" : pathAndQuery.substr(q);
  std::vector<std::string> out;
  auto parts = splitString(path, '/');
  for (size_t i = 1; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    if (parts[i] == ".") {
      if (last) out.emplace_back();
    } else if (parts[i] == "..") {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else {
      out.push_back(parts[i]);
    }
  }
  std::string res;
  for (auto& p : out) res += "/" + p;
  if (res.empty()) res = "/";
  return res + query;
}

}  // namespace

Result<std::string> redirectTarget(const std::string& base, std::string_view location) {
  UrlParts b;
  if (!splitUrl(base, b)) return Error("adresse invalide");
  std::string loc(trimSpace(location));
  loc = loc.substr(0, loc.find('#'));
  std::string target;
  auto colon = loc.find(':');
  auto firstSep = loc.find_first_of("/?");
  if (colon != std::string::npos && (firstSep == std::string::npos || colon < firstSep)) {
    target = loc;  // has a scheme
  } else if (startsWith(loc, "//")) {
    target = b.scheme + ":" + loc;
  } else if (startsWith(loc, "/")) {
    target = b.scheme + "://" + b.authority + removeDotSegments(loc);
  } else if (startsWith(loc, "?")) {
    target = b.scheme + "://" + b.authority + b.path.substr(0, b.path.find('?')) + loc;
  } else if (loc.empty()) {
    target = base.substr(0, base.find('#'));
  } else {
    std::string dir = b.path.substr(0, b.path.find('?'));
    dir = dir.substr(0, dir.rfind('/') + 1);
    target = b.scheme + "://" + b.authority + removeDotSegments(dir + loc);
  }
  UrlParts t;
  if (!splitUrl(target, t)) return Error("adresse de redirection invalide");
  if (t.scheme != "http" && t.scheme != "https") return Error("protocole non supporté");
  if (b.scheme == "https" && t.scheme != "https") return Error("protocole non supporté");
  return t.scheme + "://" + t.authority + t.path;
}

std::string urlOrigin(const std::string& url) {
  UrlParts p;
  if (!splitUrl(url, p) || (p.scheme != "http" && p.scheme != "https")) return "";
  std::string host = p.authority.substr(
      p.authority.rfind('@') == std::string::npos ? 0 : p.authority.rfind('@') + 1);
  host = toLower(host);
  // A port follows the last ':' unless it sits inside an IPv6 literal.
  auto colon = host.rfind(':');
  auto bracket = host.rfind(']');
  bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  if (hasPort && colon + 1 == host.size()) {
    host.pop_back();
    hasPort = false;
  }
  if (!hasPort) host += p.scheme == "https" ? ":443" : ":80";
  return p.scheme + "://" + host;
}

Request redirectedRequest(const Request& previous, long status, const std::string& target) {
  Request next = previous;
  next.url = target;
  const bool toGet = (status == 303 && previous.method != "HEAD") ||
                     ((status == 301 || status == 302) && previous.method == "POST");
  if (toGet) {
    next.method = "GET";
    next.body.clear();
    std::erase_if(next.headers, [](const auto& h) {
      return equalsFold(h.first, "Content-Type") || equalsFold(h.first, "Content-Length");
    });
  }
  if (urlOrigin(previous.url) != urlOrigin(target)) {
    std::erase_if(next.headers, [](const auto& h) {
      return equalsFold(h.first, "Authorization") || equalsFold(h.first, "Cookie");
    });
  }
  return next;
}

}  // namespace detail

std::string Response::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (equalsFold(k, name)) return v;
  return "";
}

std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string formEncode(const Fields& fields) {
  Fields sorted = fields;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += queryEscape(k);
    out += '=';
    out += queryEscape(v);
  }
  return out;
}

Client::Client(Limits defaults, std::string userAgent)
    : defaults_(defaults), userAgent_(std::move(userAgent)) {}

Result<Response> Client::send(const Request& req) const {
  const std::string where = req.method + " " + detail::displayUrl(req.url);
  if (!startsWith(req.url, "https://") && !startsWith(req.url, "http://"))
    return Error("protocole non supporté").wrap(where);
  if (req.cancel.stop_requested()) return Error("requête annulée").wrap(where);
  auto r = detail::perform(req, userAgent_);
  if (!r) return r.error().wrap(where);
  return r;
}

Result<Response> Client::get(const std::string& url, const Fields& headers) const {
  return get(url, headers, defaults_);
}

Result<Response> Client::get(const std::string& url, const Fields& headers, Limits limits) const {
  Request r;
  r.method = "GET";
  r.url = url;
  r.headers = headers;
  r.limits = limits;
  return send(r);
}

Result<Response> Client::postForm(const std::string& url, const Fields& form,
                                  const Fields& headers) const {
  return postForm(url, form, headers, defaults_);
}

Result<Response> Client::postForm(const std::string& url, const Fields& form, const Fields& headers,
                                  Limits limits) const {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = headers;
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  r.body = formEncode(form);
  r.limits = limits;
  return send(r);
}

Result<Response> Client::postJson(const std::string& url, std::string json,
                                  const Fields& headers) const {
  return postJson(url, std::move(json), headers, defaults_);
}

Result<Response> Client::postJson(const std::string& url, std::string json, const Fields& headers,
                                  Limits limits) const {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = headers;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(json);
  r.limits = limits;
  return send(r);
}

}  // namespace brivo::http
