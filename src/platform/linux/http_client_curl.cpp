// The libcurl backend of the HTTP client (platform/http_client.h).
#include <curl/curl.h>
#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "common/strings.h"
#include "platform/http_client.h"

namespace brivo::http {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  Transfer(const Limits& limits, std::stop_token cancel)
      : sink(limits), cancel(std::move(cancel)) {}
  detail::BodySink sink;
  Fields headers;
  std::stop_token cancel;
};

// Called by libcurl many times a second while bytes flow and about once a
// second while the peer is silent; non-zero ends the transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancel.stop_requested() ? 1 : 0;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // 0 aborts the transfer with CURLE_WRITE_ERROR.
  return t->sink.append(data, len) ? len : 0;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  detail::addHeaderLine(std::string_view(data, len), t->headers);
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
    case CURLE_ABORTED_BY_CALLBACK:
      return "requête annulée";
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

// Every connection libcurl opens is kept from the programs Brivo starts.
int keepSocketFromChildren(void*, curl_socket_t fd, curlsocktype) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  return CURL_SOCKOPT_OK;
}

}  // namespace

Result<Response> detail::perform(const Request& req, const std::string& userAgent) {
  globalInit();
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return Error("initialisation du client HTTP impossible");
  CURL* c = h.get();

  Transfer t(req.limits, req.cancel);
  long timeoutMs = static_cast<long>(std::max<long long>(1, req.limits.timeout.count()));

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, keepSocketFromChildren);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never leaves TLS once the request started on it.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR,
                   startsWith(req.url, "https://") ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, long(detail::kMaxRedirects));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl decodes
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeoutMs, 15000L));
  curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  if (req.cancel.stop_possible()) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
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
  if (t.sink.overflow() && t.sink.cut())
    rc = CURLE_OK;  // the cut body is the answer
  else if (t.sink.overflow() || rc == CURLE_FILESIZE_EXCEEDED)
    return errorf("réponse trop volumineuse (plus de {} octets)", req.limits.maxBody);
  if (rc != CURLE_OK) return Error(describe(rc));

  Response r;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  r.body = std::move(t.sink.body());
  r.truncated = t.sink.overflow();
  r.headers = std::move(t.headers);
  return r;
}

}  // namespace brivo::http
