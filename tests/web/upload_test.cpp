// The upload layer every route goes through: safe names, data URLs, and a
// multipart file streamed beside its destination and renamed into place.
#include "web/upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "platform/fileio.h"
#include "support/testsupport.h"

namespace brivo::web {
namespace {

namespace fs = std::filesystem;

TEST(UploadNames, SafeBaseNames) {
  // nullopt means the name is refused. Everything up to the last slash or backslash is cut,
  // forbidden characters become "_", and trailing dots and spaces go: "son.mp3. . " gives
  // "son.mp3". Device names count in either case and with any extension, so CON.mp3 is refused but
  // console.mp3 is not.
  std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Ding.MP3", "Ding.MP3"},
      {"C:\\Users\\Streamer\\Sons\\Ding.MP3", "Ding.MP3"},
      {"/home/s/alerte sub.ogg", "alerte sub.ogg"},
      {"..\\..\\evil.wav", "evil.wav"},
      {"été à la plage.png", "été à la plage.png"},
      {"a<b>c|d?.gif", "a_b_c_d_.gif"},
      {"note.mp3:Zone.Identifier", "note.mp3_Zone.Identifier"},
      {"son.mp3. . ", "son.mp3"},
      {"..", std::nullopt},
      {".hidden.mp3", std::nullopt},
      {"dir/", std::nullopt},
      {"CON.mp3", std::nullopt},
      {"com1.wav", std::nullopt},
      {"lpt9 .png", std::nullopt},
      {"console.mp3", "console.mp3"},
      {std::string(200, 'a') + ".mp3", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safeBaseName(in), want) << in;
  EXPECT_EQ(lowerExtension("Ding.MP3"), ".mp3");
  EXPECT_EQ(lowerExtension("a.b.JPEG"), ".jpeg");
  EXPECT_EQ(lowerExtension("noext"), "");
}
// The folder part is cut before the dot is looked for: in "dir.png/evil" the dot belongs to the
// folder, so there is no extension.
TEST(UploadNames, ExtensionsOfTheBaseName) {
  for (auto [in, want] :
       std::vector<std::pair<std::string, std::string>>{{"logo.PNG", ".png"},
                                                        {"a.b.JpEg", ".jpeg"},
                                                        {"noext", ""},
                                                        {"dir.png/evil", ""},
                                                        {"dir.png\\evil", ""},
                                                        {"C:\\x\\Titre.MP4", ".mp4"},
                                                        {"", ""}})
    EXPECT_EQ(lowerExtension(in), want) << in;
}

TEST(DataUrls, DecodedOnce) {
  // An empty string and nullopt differ: "" is a valid URL without data, nullopt is text that
  // cannot be decoded. Bare Base64 without a "data:" head is accepted, but "QUJ" is refused as its
  // length is not a multiple of four.
  struct Case {
    std::string in;
    std::optional<std::string> bytes;
  } cases[] = {
      {"data:image/png;base64,QUJD", "ABC"},
      {"QUJD", "ABC"},
      {"data:image/svg+xml;charset=utf-8;base64,PHN2Zy8+", "<svg/>"},
      {"", ""},
      {"data:image/png;base64,", ""},
      {"data:image/png;base64,%%%", std::nullopt},
      {"data:text/plain,hello", std::nullopt},  // not Base64
      {"QUJ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeDataUrl(c.in), c.bytes) << c.in;
}

// A body handed out in pieces of a fixed size, as a slow browser sends it.
class PiecewiseBody : public BodyReader {
 public:
  // The piece size must be above zero, or the first read would return 0, which readers take for
  // the end of the body.
  PiecewiseBody(std::string body, size_t piece) : body_(std::move(body)), piece_(piece) {}
  Result<size_t> read(char* out, size_t n) override {
    // Counts each call, failed ones too, so a test can show that a body was never touched.
    ++reads;
    // The loss comes once half has been handed out. A body of 5146 bytes in pieces of 1000 gives
    // three good reads, and the fourth fails with 3000 bytes already delivered.
    if (fail && at_ >= body_.size() / 2) return Error("connexion perdue");
    // The smallest of the space asked for, the piece size and what is left. At the end nothing is
    // left, so it returns 0.
    n = std::min({n, piece_, body_.size() - at_});
    std::copy_n(body_.data() + at_, n, out);
    at_ += n;
    return n;
  }
  std::uint64_t consumed() const override { return at_; }
  int reads = 0;
  bool fail = false;

 private:
  std::string body_;
  size_t piece_;
  size_t at_ = 0;
};

// The header names the boundary as it stands. In the body each delimiter puts two more dashes
// before it, and the closing one adds two after it.
const std::string kBoundary = "----brivoform";

// A null filename makes a plain form field, which does not count as a file. The final line break
// belongs to the next delimiter, not to the data.
std::string part(const std::string& field, const std::string* filename, const std::string& data) {
  std::string p = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"";
  if (filename) p += "; filename=\"" + *filename + "\"";
  return p + "\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}
std::string closing() { return "--" + kBoundary + "--\r\n"; }

// Content-Length must stay the last header: the test of refused uploads removes it with
// pop_back().
Request formRequest(const std::string& body) {
  Request r;
  r.method = "POST";
  r.headers = {{"Content-Type", "multipart/form-data; boundary=" + kBoundary},
               {"Content-Length", std::to_string(body.size())}};
  return r;
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.push_back(platform::pathText(e.path().filename()));
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

class Uploads : public ::testing::Test {
 protected:
  // The place callback turns the name sent into a destination or a refusal. It captures the
  // fixture, so a form must not outlive its test.
  UploadForm form(std::uint64_t max = 1u << 20) {
    UploadForm f;
    f.maxBytes = max;
    f.place = [this](const std::string& sent) -> std::variant<fs::path, UploadRefusal> {
      // Recorded before the name is checked, so refused names are listed too and the tests see how
      // often the callback ran.
      placed.push_back(sent);
      auto safe = safeBaseName(sent);
      if (!safe) return UploadRefusal{400, "nom de fichier invalide"};
      return dir_.path() / platform::pathFromUtf8(*safe);
    };
    return f;
  }
  test::TempDir dir_;
  std::vector<std::string> placed;
};

TEST_F(Uploads, StreamedBesideItsPlaceAndRenamedWhole) {
  test::writeText(dir_.path() / platform::pathFromUtf8("Générique.mp3"), "OLD");
  const std::string name = "C:\\Sons\\Générique.mp3";
  std::string data(300000, '\0');
  // 7 and 256 share no factor, so the data runs through all 256 byte values, line breaks, dashes
  // and zeros included.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
  // A field before the file, a second file after it: only the first file
  // part of the field counts.
  const std::string other = "other.mp3";
  std::string body = part("note", nullptr, "hello") + part("file", &name, data) +
                     part("file", &other, "SECOND") + closing();
  // The sizes stand for a body offered in one go, in ordinary blocks, and in bits of 7 bytes,
  // which split every delimiter over several reads.
  for (size_t piece : {size_t(1) << 20, size_t(4096), size_t(7)}) {
    SCOPED_TRACE(piece);
    placed.clear();
    PiecewiseBody reader(body, piece);
    auto got = receiveUpload(formRequest(body), reader, form());
    ASSERT_TRUE(std::holds_alternative<ReceivedUpload>(got));
    auto& up = std::get<ReceivedUpload>(got);
    EXPECT_EQ(up.sentName, name);
    // The callback ran once and got the name with its folders, as sent. The second file part never
    // reached it.
    EXPECT_EQ(placed, std::vector<std::string>{name});
    // Received, not yet in place: the old file is whole, the new one hidden
    // beside it under a name a crash clean-up recognises.
    EXPECT_EQ(test::readText(dir_.path() / platform::pathFromUtf8("Générique.mp3")), "OLD");
    // The temporary file sits in the destination's own folder, so that commit can rename it
    // without crossing file systems.
    EXPECT_EQ(up.file.temp().parent_path(), dir_.path());
    EXPECT_TRUE(isAtomicWriteLeftover(platform::pathText(up.file.temp().filename())));
    ASSERT_TRUE(up.file.commit());
    // Compared inside EXPECT_TRUE, which keeps 300000 binary bytes out of a failure message.
    EXPECT_TRUE(test::readText(dir_.path() / platform::pathFromUtf8("Générique.mp3")) == data)
        << "the file received whole";
    EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"Générique.mp3"});
    // Puts the old file back so the next piece size starts from the same state.
    test::writeText(dir_.path() / platform::pathFromUtf8("Générique.mp3"), "OLD");
  }
}

TEST_F(Uploads, RefusedOrAbandonedUploadsLeaveNothing) {
  test::writeText(dir_ / "keep.png", "OLD");
  const std::string good = "keep.png", bad = "CON.png";
  const std::string whole = part("file", &good, std::string(5000, 'x')) + closing();
  // A body that is too big, cut, lost or malformed gives the same "fichier manquant", while a
  // refused name passes on the callback's own refusal. "Cut short" drops 10 of the closing
  // delimiter's 19 bytes: the data is complete, yet the upload must fail.
  struct Case {
    const char* what;
    std::string body;
    std::uint64_t max;
    bool failRead;
    int status;
    const char* message;
  } cases[] = {
      {"larger than the bound", whole, 4000, false, 400, "fichier manquant"},
      {"no file part", part("file", nullptr, "x") + closing(), 1u << 20, false, 400,
       "fichier manquant"},
      {"cut short", whole.substr(0, whole.size() - 10), 1u << 20, false, 400, "fichier manquant"},
      {"connection lost", whole, 1u << 20, true, 400, "fichier manquant"},
      {"malformed", "garbage without a boundary", 1u << 20, false, 400, "fichier manquant"},
      {"refused name", part("file", &bad, "x") + closing(), 1u << 20, false, 400,
       "nom de fichier invalide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PiecewiseBody reader(c.body, 1000);
    reader.fail = c.failRead;
    Request req = formRequest(c.body);
    // The bound holds against the bytes received, whatever the length said.
    req.headers.pop_back();
    auto got = receiveUpload(req, reader, form(c.max));
    ASSERT_TRUE(std::holds_alternative<UploadRefusal>(got));
    EXPECT_EQ(std::get<UploadRefusal>(got).status, c.status);
    EXPECT_EQ(std::get<UploadRefusal>(got).message, c.message);
    EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"keep.png"});
    EXPECT_EQ(test::readText(dir_ / "keep.png"), "OLD");
  }
  // Received but never committed: gone with its holder.
  {
    PiecewiseBody reader(whole, 1000);
    auto got = receiveUpload(formRequest(whole), reader, form());
    ASSERT_TRUE(std::holds_alternative<ReceivedUpload>(got));
    // Two entries: keep.png and the temporary file, which disappears when got goes out of scope.
    EXPECT_EQ(namesIn(dir_.path()).size(), 2u);
  }
  EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"keep.png"});
  // A length announced over the bound is refused before a byte is read.
  PiecewiseBody reader(whole, 1000);
  // This request still has its Content-Length, 5146 against a bound of 4000, so it can be refused
  // on the header alone.
  auto got = receiveUpload(formRequest(whole), reader, form(4000));
  ASSERT_TRUE(std::holds_alternative<UploadRefusal>(got));
  EXPECT_EQ(reader.reads, 0);
}

}  // namespace
}  // namespace brivo::web
