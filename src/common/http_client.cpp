#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "common/strings.h"

namespace brivo::http {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The address as shown in error texts: no query, no fragment, no user info.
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

struct Transfer {
  std::string body;
  Fields headers;
  size_t maxBody = 0;
  bool cut = false;
  bool overflow = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > t->maxBody) {
    t->overflow = true;
    if (t->cut) t->body.append(data, t->maxBody - t->body.size());
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  t->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  // A new status line (redirect, 100 Continue) starts a new header set.
  if (startsWith(line, "HTTP/")) {
    t->headers.clear();
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && t->headers.size() < 200) {
    t->headers.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                            std::string(trimSpace(line.substr(colon + 1))));
  }
  return len;
}

std::string describe(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "délai dépassé";
    case CURLE_COULDNT_CONNECT:
      return "connexion refusée";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "nom d'hôte introuvable";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxy introuvable";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "protocole non supporté";
    case CURLE_URL_MALFORMAT:
      return "adresse invalide";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "certificat du serveur refusé";
    case CURLE_SSL_CONNECT_ERROR:
      return "échec de la négociation TLS";
    case CURLE_SSL_CACERT_BADFILE:
      return "certificats racines illisibles";
    case CURLE_GOT_NOTHING:
      return "réponse vide du serveur";
    case CURLE_SEND_ERROR:
      return "échec de l'envoi";
    case CURLE_RECV_ERROR:
      return "échec de la réception";
    case CURLE_PARTIAL_FILE:
      return "réponse tronquée";
    case CURLE_TOO_MANY_REDIRECTS:
      return "trop de redirections";
    case CURLE_BAD_CONTENT_ENCODING:
      return "encodage de la réponse invalide";
    case CURLE_OUT_OF_MEMORY:
      return "mémoire insuffisante";
    default:
      return fmt::format("erreur réseau ({})", curl_easy_strerror(code));
  }
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string Response::header(std::string_view name) const {
  std::string want = toLower(name);
  for (auto& [k, v] : headers)
    if (toLower(k) == want) return v;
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
    : defaults_(defaults), userAgent_(std::move(userAgent)) {
  globalInit();
}

Result<Response> Client::send(const Request& req) const {
  globalInit();
  const std::string where = req.method + " " + displayUrl(req.url);
  if (!startsWith(req.url, "https://") && !startsWith(req.url, "http://"))
    return Error("protocole non supporté").wrap(where);

  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return Error("initialisation du client HTTP impossible").wrap(where);
  CURL* c = h.get();

  Transfer t;
  t.maxBody = req.limits.maxBody;
  t.cut = req.limits.cutOverflow;
  long timeoutMs = static_cast<long>(std::max<long long>(1, req.limits.timeout.count()));

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never leaves TLS once the request started on it.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR,
                   startsWith(req.url, "https://") ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl decodes
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeoutMs, 15000L));
  curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent_.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  if (!req.limits.cutOverflow && req.limits.maxBody < static_cast<size_t>(1) << 62)
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.limits.maxBody));

  const bool hasBody =
      !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (hasBody) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  std::unique_ptr<curl_slist, ListDeleter> list;
  // No "Expect: 100-continue" round trip for small bodies.
  curl_slist* raw = curl_slist_append(nullptr, "Expect:");
  for (auto& [k, v] : req.headers) {
    std::string line = k + ": " + v;
    if (curl_slist* next = curl_slist_append(raw, line.c_str())) raw = next;
  }
  list.reset(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  CURLcode rc = curl_easy_perform(c);
  if (t.overflow && t.cut)
    rc = CURLE_OK;  // the cut body is the answer
  else if (t.overflow || rc == CURLE_FILESIZE_EXCEEDED)
    return errorf("réponse trop volumineuse (plus de {} octets)", req.limits.maxBody).wrap(where);
  if (rc != CURLE_OK) return Error(describe(rc)).wrap(where);

  Response r;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  r.body = std::move(t.body);
  r.truncated = t.overflow;
  r.headers = std::move(t.headers);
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
