// The WinHTTP backend of the HTTP client (platform/http_client.h). WinHTTP
// runs in asynchronous mode: each step waits on an event until the request's
// deadline, and a request past it is abandoned by closing its handle.
// Redirects are followed here (not by WinHTTP) so that they obey the same
// rules as the libcurl backend.
#include <windows.h>
// After windows.h.
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <stop_token>
#include <vector>

#include "common/strings.h"
#include "platform/http_client.h"

namespace brivo::http {
namespace {

using Clock = std::chrono::steady_clock;

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(size_t(std::max(n, 0)), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string describe(DWORD code, DWORD secureFlags) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "délai dépassé";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "connexion refusée";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "nom d'hôte introuvable";
    case ERROR_WINHTTP_INVALID_URL:
      return "adresse invalide";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "protocole non supporté";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "échec de la négociation TLS";
    case ERROR_WINHTTP_SECURE_FAILURE:
      if (secureFlags == WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR)
        return "échec de la négociation TLS";
      return "certificat du serveur refusé";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return "certificat du serveur refusé";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "échec de la réception";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "réponse invalide du serveur";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return "en-têtes de la réponse trop longs";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "requête annulée";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "mémoire insuffisante";
    default:
      return fmt::format("erreur réseau (WinHTTP {})", code);
  }
}

// The completions of one request handle. Shared with WinHTTP's callback
// until the handle's closing notice, so it outlives an abandoned request.
struct Exchange {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> refs{1};
  DWORD done = 0;  // WINHTTP_CALLBACK_STATUS_* of the last completion
  DWORD error = 0;
  DWORD secureFlags = 0;
  DWORD bytesRead = 0;
  std::string sendBody;  // read by WinHTTP while the request is sent
  std::vector<char> buffer = std::vector<char>(64 * 1024);  // written by WinHTTP

  ~Exchange() {
    if (event) CloseHandle(event);
  }
  void release() {
    if (refs.fetch_sub(1) == 1) delete this;
  }
  void complete(DWORD status) {
    done = status;
    SetEvent(event);
  }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* x = reinterpret_cast<Exchange*>(context);
  if (!x) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info && length >= sizeof(DWORD)) x->secureFlags = *static_cast<DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      x->complete(status);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      x->bytesRead = length;
      x->complete(status);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      x->error =
          info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      x->complete(status);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      x->release();  // the last notice for the handle
      break;
    default:
      break;
  }
}

struct HandleCloser {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// A request handle and its exchange; closing the handle abandons whatever is
// pending on it.
class RequestHandle {
 public:
  RequestHandle() : x_(new Exchange) {}
  ~RequestHandle() {
    if (h_) WinHttpCloseHandle(h_);
    x_->release();
  }
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;

  bool open(HINTERNET connect, const std::wstring& method, const std::wstring& path, bool secure) {
    h_ = WinHttpOpenRequest(connect, method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                            WINHTTP_DEFAULT_ACCEPT_TYPES,
                            (secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                                WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
    if (!h_) return false;
    DWORD_PTR ctx = reinterpret_cast<DWORD_PTR>(x_);
    x_->refs.fetch_add(1);  // the handle's share, given back at its closing notice
    if (!WinHttpSetOption(h_, WINHTTP_OPTION_CONTEXT_VALUE, &ctx, sizeof ctx)) {
      x_->refs.fetch_sub(1);
      return false;
    }
    return true;
  }
  HINTERNET get() const { return h_; }
  Exchange& x() { return *x_; }

 private:
  HINTERNET h_ = nullptr;
  Exchange* x_;
};

enum class Wait { done, failed, late, cancelled };

// Waits for the step started on `r` to complete; a stop asked on `cancel`
// abandons the step within a tenth of a second. (The token is looked at
// between slices of the wait: a std::stop_callback would be simpler, but with
// mingw's libstdc++ its destruction can wait forever on a semaphore.)
Wait await(RequestHandle& r, Clock::time_point deadline, DWORD expected,
           const std::stop_token& cancel) {
  HANDLE event = r.x().event;
  for (;;) {
    if (cancel.stop_requested()) return Wait::cancelled;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::late;
    DWORD w = WaitForSingleObject(event, DWORD(std::min<long long>(left, 100)));
    if (cancel.stop_requested()) return Wait::cancelled;
    if (w == WAIT_OBJECT_0) return r.x().done == expected ? Wait::done : Wait::failed;
    if (w != WAIT_TIMEOUT) {
      r.x().error = GetLastError();
      return Wait::failed;
    }
  }
}

DWORD msLeft(Clock::time_point deadline, long long cap = INT_MAX) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return DWORD(std::clamp<long long>(left, 1, cap));
}

struct Session {
  Handle handle;
  // WinHTTP decodes gzip and deflate itself (Windows 8.1 and later; Wine
  // has no such option: the body is then decoded here).
  bool systemDecodes = false;
};

// A session in asynchronous mode with the system's proxy settings.
Result<Session> openSession(const std::string& userAgent) {
  std::wstring ua = widen(userAgent);
  Handle s(WinHttpOpen(ua.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                       WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (!s)  // before Windows 8.1
    s.reset(WinHttpOpen(ua.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                        WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (!s) return Error(describe(GetLastError(), 0)).wrap("initialisation de WinHTTP");
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(s.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;  // no TLS 1.3 before Windows 11
    WinHttpSetOption(s.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  DWORD decompression = WINHTTP_DECOMPRESSION_FLAG_ALL;
  const bool systemDecodes =
      WinHttpSetOption(s.get(), WINHTTP_OPTION_DECOMPRESSION, &decompression, sizeof decompression);
  if (WinHttpSetStatusCallback(s.get(), onStatus,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                   WINHTTP_CALLBACK_FLAG_HANDLES |
                                   WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK)
    return Error(describe(GetLastError(), 0)).wrap("initialisation de WinHTTP");
  return Session{std::move(s), systemDecodes};
}

struct Hop {
  Response response;
  std::string location;  // of a redirect answer, else ""
};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request/answer on `session`; a redirect answer comes back with its
// Location and no body.
Result<Hop> exchange(const Session& session, const Request& req, Clock::time_point deadline) {
  std::wstring url = widen(req.url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = DWORD(-1);
  if (!WinHttpCrackUrl(url.c_str(), DWORD(url.size()), 0, &uc))
    return Error(describe(GetLastError(), 0));
  if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS)
    return Error("protocole non supporté");
  std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
  std::wstring path(uc.lpszUrlPath ? uc.lpszUrlPath : L"", uc.dwUrlPathLength);
  if (uc.lpszExtraInfo) path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  path = path.substr(0, path.find(L'#'));
  if (path.empty() || path[0] != L'/') path.insert(path.begin(), L'/');
  if (host.empty()) return Error("adresse invalide");

  Handle connect(WinHttpConnect(session.handle.get(), host.c_str(), uc.nPort, 0));
  if (!connect) return Error(describe(GetLastError(), 0));
  RequestHandle r;
  if (!r.open(connect.get(), widen(req.method), path, uc.nScheme == INTERNET_SCHEME_HTTPS))
    return Error(describe(GetLastError(), 0));
  HINTERNET h = r.get();

  // No cookie store, no automatic redirect: the caller decides.
  DWORD off = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
  DWORD total = msLeft(deadline);
  if (!WinHttpSetTimeouts(h, int(total), int(std::min<DWORD>(total, 15000)), int(total),
                          int(total)))
    return Error(describe(GetLastError(), 0));

  // The encodings offered: WinHTTP's own when it decodes, else the caller's
  // or both that ContentDecoder reads.
  std::wstring headers;
  bool offered = false;
  for (auto& [k, v] : req.headers) {
    if (equalsFold(k, "Accept-Encoding")) {
      if (session.systemDecodes) continue;
      offered = true;
    }
    headers += widen(k) + L": " + widen(v) + L"\r\n";
  }
  if (!session.systemDecodes && !offered) headers += L"Accept-Encoding: gzip, deflate\r\n";
  if (!headers.empty() &&
      !WinHttpAddRequestHeaders(h, headers.c_str(), DWORD(headers.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
    return Error(describe(GetLastError(), 0));

  Exchange& x = r.x();
  const bool hasBody =
      !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  x.sendBody = req.body;
  if (x.sendBody.size() > 0xffffffffu) return Error("requête trop volumineuse");
  DWORD bodyLen = hasBody ? DWORD(x.sendBody.size()) : 0;
  void* bodyPtr = bodyLen ? x.sendBody.data() : WINHTTP_NO_REQUEST_DATA;
  if (!WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, bodyPtr, bodyLen, bodyLen,
                          reinterpret_cast<DWORD_PTR>(&x)))
    return Error(describe(GetLastError(), x.secureFlags));
  auto step = [&](DWORD expected) -> Status {
    switch (await(r, deadline, expected, req.cancel)) {
      case Wait::done:
        return okStatus();
      case Wait::late:
        return Error("délai dépassé");
      case Wait::cancelled:
        return Error("requête annulée");
      default:
        return Error(describe(x.error, x.secureFlags));
    }
  };
  if (auto s = step(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE); !s) return s.error();
  if (!WinHttpReceiveResponse(h, nullptr)) return Error(describe(GetLastError(), x.secureFlags));
  if (auto s = step(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE); !s) return s.error();

  Hop hop;
  Response& resp = hop.response;
  DWORD code = 0, size = sizeof code;
  if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX))
    return Error(describe(GetLastError(), 0));
  resp.status = long(code);
  size = 0;
  WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                      &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > 0) {
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                            raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
      raw.resize(size / sizeof(wchar_t));
      for (auto& line : splitString(narrow(raw), '\n')) detail::addHeaderLine(line, resp.headers);
    }
  }
  if (isRedirect(resp.status) && !resp.header("Location").empty()) {
    hop.location = resp.header("Location");
    return hop;
  }
  if (req.method == "HEAD") return hop;

  // A declared length over the cap fails before any byte is read.
  if (!req.limits.cutOverflow && resp.header("Content-Encoding").empty()) {
    const std::string len = resp.header("Content-Length");
    char* end = nullptr;
    unsigned long long n = std::strtoull(len.c_str(), &end, 10);
    if (!len.empty() && end && *end == '\0' && n > req.limits.maxBody)
      return errorf("réponse trop volumineuse (plus de {} octets)", req.limits.maxBody);
  }
  detail::BodySink sink(req.limits);
  detail::ContentDecoder decoder(session.systemDecodes ? "" : resp.header("Content-Encoding"));
  for (;;) {
    if (!WinHttpReadData(h, x.buffer.data(), DWORD(x.buffer.size()), nullptr))
      return Error(describe(GetLastError(), x.secureFlags));
    if (auto s = step(WINHTTP_CALLBACK_STATUS_READ_COMPLETE); !s) return s.error();
    if (x.bytesRead == 0) {
      if (auto s = decoder.finish(); !s) return s.error();
      break;
    }
    auto more = decoder.feed(x.buffer.data(), x.bytesRead, sink);
    if (!more) return more.error();
    if (!*more) break;
  }
  if (sink.overflow() && !sink.cut())
    return errorf("réponse trop volumineuse (plus de {} octets)", req.limits.maxBody);
  resp.truncated = sink.overflow();
  resp.body = std::move(sink.body());
  return hop;
}

}  // namespace

Result<Response> detail::perform(const Request& req, const std::string& userAgent) {
  const auto deadline = Clock::now() + std::max(req.limits.timeout, std::chrono::milliseconds(1));
  auto session = openSession(userAgent);
  if (!session) return session.error();
  Request current = req;
  for (int redirects = 0;; ++redirects) {
    auto hop = exchange(*session, current, deadline);
    if (!hop) return hop.error();
    if (hop->location.empty()) return std::move(hop->response);
    if (redirects == kMaxRedirects) return Error("trop de redirections");
    auto target = redirectTarget(current.url, hop->location);
    if (!target) return target.error();
    current = redirectedRequest(current, hop->response.status, *target);
  }
}

}  // namespace brivo::http
