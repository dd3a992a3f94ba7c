/*
 * Cleans uploaded file names and streams multipart uploads to disk. receiveUpload() pulls blocks
 * from the body and feeds them to the parser, whose callbacks drive a Sink; the Sink picks the
 * file part and writes it to a PendingFile. A refusal is kept in the Sink as well as returned as
 * an error, because the error alone does not carry the HTTP status. The result is still
 * uncommitted: the caller has to call commit(), otherwise the PendingFile's destructor removes the
 * temporary file.
 */
#include "web/upload.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "common/strings.h"
#include "platform/fileio.h"
#include "web/multipart.h"

namespace brivo::web {
namespace fs = std::filesystem;

namespace {

// Decodes one UTF-8 sequence at s[i]; advances i. 0xFFFD for a bad one.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  // `i` must be below s.size(). On a bad sequence only one byte is skipped, so a valid character
  // right after it is still decoded.
  auto b = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the length: 0xC3 shifted right by 5 is 6, so two bytes. A
  // stray continuation byte gives 0.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask drops the length bits: for two bytes 0x7F >> 2 is 0x1F. "é" is C3 A9, so 3 << 6 |
  // 0x29 gives 0xE9.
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
  // Testing for ASCII first keeps the argument of isalnum() within the range it accepts.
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
  // The stem ends at the first dot, since Windows reserves these names with an extension too:
  // "nul.tar.gz" and "con .txt" both match.
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static const std::array<const char*, 6> plain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* p : plain)
    if (stem == p) return true;
  // Exactly one digit may follow: "lpt1.png" matches, "COM10" does not.
  return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
         stem[3] >= '0' && stem[3] <= '9';
}

// Callers set errno to 0 before the operation, so a leftover value is not reported as its cause;
// when it stays 0, the fallback text is used.
std::string causeOf(int e, const char* fallback) {
  return e ? std::error_code(e, std::generic_category()).message() : fallback;
}

}  // namespace

// "C:\dir\été?.png" becomes "été_.png". Each undecodable byte also becomes one "_".
std::optional<std::string> safeBaseName(std::string_view uploaded) {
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
  // These tests follow the trimming, which can expose a leading dot: " .x" becomes ".x" and is
  // refused. The length is in bytes, so an accented letter counts as two.
  if (name.empty() || name.front() == '.' || name.size() > kMaxUploadName || isDeviceName(name))
    return std::nullopt;
  return name;
}

std::string lowerExtension(std::string_view name) {
  // The folder part goes first, so that a dot in it is not taken for an extension: "dir.d/file"
  // gives "".
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return toLower(name.substr(dot));
}

std::optional<std::string> decodeDataUrl(std::string_view data) {
  // 8 is the length of ";base64,". Without that marker the whole text is decoded as Base64.
  if (auto p = data.find(";base64,"); p != std::string_view::npos) data.remove_prefix(p + 8);
  std::string bytes;
  if (!base64Decode(data, bytes)) return std::nullopt;
  return bytes;
}

// --- PendingFile ---------------------------------------------------------------

Result<PendingFile> PendingFile::create(fs::path dest) {
  PendingFile f;
  f.dest_ = std::move(dest);
  f.temp_ = tempPathFor(f.dest_);
  errno = 0;
  f.out_.open(f.temp_, std::ios::binary | std::ios::trunc);
  if (!f.out_) {
    Error e(causeOf(errno, "ouverture impossible"));
    // The file was not opened by this object, so the destructor must not remove anything under
    // that name.
    f.temp_.clear();
    return e;
  }
  return f;
}

PendingFile::PendingFile(PendingFile&& o) noexcept
    : dest_(std::move(o.dest_)),
      temp_(std::exchange(o.temp_, {})),
      out_(std::move(o.out_)),
      size_(o.size_) {}

PendingFile& PendingFile::operator=(PendingFile&& o) noexcept {
  if (this != &o) {
    // The file held until now is abandoned, and its temporary removed, before the other one is
    // taken over.
    discard();
    dest_ = std::move(o.dest_);
    temp_ = std::exchange(o.temp_, {});
    out_ = std::move(o.out_);
    size_ = o.size_;
  }
  return *this;
}

PendingFile::~PendingFile() { discard(); }

// May be called repeatedly: an empty temp_ means there is nothing to remove. The stream is closed
// first because Windows may refuse to remove an open file.
void PendingFile::discard() {
  if (out_.is_open()) out_.close();
  if (!temp_.empty()) {
    std::error_code ec;
    fs::remove(temp_, ec);
    temp_.clear();
  }
}

Status PendingFile::write(std::string_view bytes) {
  errno = 0;
  // The stream buffers, so a full disk may show up only at a later write or when commit() closes
  // the file.
  out_.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out_) return Error(causeOf(errno, "écriture impossible"));
  size_ += bytes.size();
  return okStatus();
}

Status PendingFile::commit() {
  // temp_ is also empty after a failed commit, so a commit cannot be retried on the same object.
  if (temp_.empty()) return Error("fichier déjà enregistré");
  errno = 0;
  out_.close();
  // Closing flushes the last buffered bytes; checking it before the rename keeps a truncated file
  // from replacing the destination.
  if (!out_) {
    Error e(causeOf(errno, "écriture impossible"));
    discard();
    return e;
  }
  (void)platform::setFileMode(temp_, 0644);
  if (auto st = platform::replaceFile(temp_, dest_); !st) {
    discard();
    return st;
  }
  // Ownership of the temporary name ends here, so the destructor leaves it alone.
  temp_.clear();
  platform::syncFolder(dest_.parent_path());
  return okStatus();
}

// --- multipart uploads --------------------------------------------------------

namespace {

// The body as it streams in: the first file part of the form's field goes to
// its pending file; the rest is only read.
struct Sink {
  // Held by reference: the form must outlive the Sink.
  const UploadForm& form;
  std::optional<PendingFile> file;
  std::string sentName;
  bool seen = false;    // the file part has begun
  bool inFile = false;  // its bytes are being received
  std::optional<UploadRefusal> refusal;

  Status refuse(UploadRefusal r) {
    refusal = std::move(r);
    return Error(refusal->message);
  }
  Status begin(const PartHeader& part) {
    inFile = false;
    // Once a file part has been taken, later ones are skipped, even under the same field name.
    // With inFile false, data() drops their bytes.
    if (seen || part.name != form.field || !part.hasFilename) return okStatus();
    seen = true;
    sentName = part.filename;
    auto placed = form.place(sentName);
    if (auto* r = std::get_if<UploadRefusal>(&placed)) return refuse(std::move(*r));
    auto created = PendingFile::create(std::get<fs::path>(std::move(placed)));
    if (!created) return refuse({500, "création fichier : " + created.error().message()});
    file.emplace(std::move(*created));
    inFile = true;
    return okStatus();
  }
  Status data(std::string_view bytes) {
    if (!inFile) return okStatus();
    // Checked before writing, so the file never exceeds the limit. With a limit of 1000 and 900
    // received, 100 more bytes pass and 101 are refused.
    if (file->size() + bytes.size() > form.maxBytes) return refuse(form.missing);
    if (auto st = file->write(bytes); !st) return refuse({500, "copie : " + st.error().message()});
    return okStatus();
  }
};

// Rejects early on the announced length, which covers the whole body including the multipart
// framing. An absent or non-numeric length is let through and left to the check in Sink::data().
bool declaredTooLarge(const Request& req, std::uint64_t max) {
  if (!req.hasHeader("Content-Length")) return false;
  const std::string v = req.header("Content-Length");
  char* end = nullptr;
  errno = 0;
  unsigned long long len = std::strtoull(v.c_str(), &end, 10);
  // A number too big for the type is reported through errno, which is why it is cleared before the
  // call.
  return errno == ERANGE || len > max;
}

}  // namespace

std::variant<ReceivedUpload, UploadRefusal> receiveUpload(const Request& req, BodyReader& body,
                                                          const UploadForm& form) {
  if (declaredTooLarge(req, form.maxBytes)) return form.missing;
  auto boundary = multipartBoundary(req.header("Content-Type"));
  if (!boundary) return form.missing;

  Sink sink{form};
  MultipartParser parser(*boundary);
  MultipartSink calls;
  calls.begin = [&](const PartHeader& h) { return sink.begin(h); };
  calls.data = [&](std::string_view d) { return sink.data(d); };
  calls.end = [&] {
    sink.inFile = false;
    return okStatus();
  };
  std::vector<char> buf(256 * 1024);
  bool whole = false;
  for (;;) {
    auto n = body.read(buf.data(), buf.size());
    if (!n) break;
    if (*n == 0) {
      // The end of the body is not enough: the parser must also have finished the form, so an
      // upload cut short is not accepted.
      whole = parser.done();
      break;
    }
    if (!parser.feed(std::string_view(buf.data(), *n), calls)) break;
  }
  // Comes before the next test because a refusal also leaves `whole` false, and form.missing would
  // then hide the real status and message.
  if (sink.refusal) return *sink.refusal;
  // On this return the Sink is destroyed, and a partly received file goes with it.
  if (!whole || !sink.file) return form.missing;
  return ReceivedUpload{std::move(sink.sentName), std::move(*sink.file)};
}

void answerRefusal(Response& res, const UploadRefusal& refusal) {
  res.setHeader("Connection", "close");
  answerText(res, refusal.status, refusal.message);
}

}  // namespace brivo::web
