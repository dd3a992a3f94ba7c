// The streaming multipart reader: whole bodies, every split point, byte by
// byte, and the malformed ones.
#include "web/multipart.h"

#include <gtest/gtest.h>

#include <vector>

namespace brivo::web {
namespace {

struct Part {
  std::string name, filename, type, data;
  bool hasFilename = false;
  bool operator==(const Part&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Part& p) {
  return o << "{" << p.name << "," << p.filename << "," << p.type << "," << p.data.size() << "}";
}

struct Collected {
  std::vector<Part> parts;
  bool open = false;
  MultipartSink sink() {
    MultipartSink s;
    s.begin = [this](const PartHeader& h) {
      EXPECT_FALSE(open) << "begin inside a part";
      open = true;
      parts.push_back({h.name, h.filename, h.contentType, "", h.hasFilename});
      return okStatus();
    };
    s.data = [this](std::string_view d) {
      EXPECT_TRUE(open) << "data outside a part";
      parts.back().data.append(d);
      return okStatus();
    };
    s.end = [this] {
      EXPECT_TRUE(open);
      open = false;
      return okStatus();
    };
    return s;
  }
};

// Feeds `body` in the pieces given by `cuts` (increasing offsets).
Status parseIn(const std::string& boundary, const std::string& body,
               const std::vector<size_t>& cuts, Collected& out, bool& done) {
  MultipartParser p(boundary);
  auto sink = out.sink();
  size_t from = 0;
  for (size_t c : cuts) {
    if (auto s = p.feed(std::string_view(body).substr(from, c - from), sink); !s) return s;
    from = c;
  }
  if (auto s = p.feed(std::string_view(body).substr(from), sink); !s) return s;
  done = p.done();
  return okStatus();
}

struct BodyCase {
  const char* name;
  std::string boundary;
  std::string body;
  std::vector<Part> parts;
};

std::vector<BodyCase> bodies() {
  std::string binary;
  for (int i = 0; i < 300; ++i) binary += char(i * 7);
  binary += "\r\n--X";  // looks like the start of a delimiter, is not one
  binary += "\r\n-";
  return {
      {"file and field",
       "XyZ",
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"file\"; filename=\"Mon Image.PNG\"\r\n"
       "Content-Type: image/png\r\n\r\n" +
           binary +
           "\r\n--XyZ\r\n"
           "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
           "hello\r\n--XyZ--\r\n",
       {{"file", "Mon Image.PNG", "image/png", binary, true}, {"note", "", "", "hello", false}}},
      {"preamble, padding, epilogue",
       "b",
       "ignored preamble\r\n--b  \r\ncontent-disposition: form-data; name=a\r\n\r\n1\r\n--b--"
       "epilogue --b\r\n",
       {{"a", "", "", "1", false}}},
      {"empty part and empty file",
       "----WebKitFormBoundary7MA4YWxkTrZu0gW",
       "------WebKitFormBoundary7MA4YWxkTrZu0gW\r\n"
       "Content-Disposition: form-data; name=\"file\"; filename=\"\"\r\n"
       "Content-Type: application/octet-stream\r\n\r\n"
       "\r\n------WebKitFormBoundary7MA4YWxkTrZu0gW\r\n\r\nno headers\r\n"
       "------WebKitFormBoundary7MA4YWxkTrZu0gW--",
       {{"file", "", "application/octet-stream", "", true}, {"", "", "", "no headers", false}}},
      {"escaped and extended names",
       "q",
       "--q\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\\\"b.txt\"\r\n\r\nx\r\n"
       "--q\r\nContent-Disposition: form-data; name=\"g\"; filename*=UTF-8''%C3%A9t%C3%A9.mp4\r\n"
       "\r\ny\r\n--q--\r\n",
       {{"f", "a\"b.txt", "", "x", true}, {"g", "été.mp4", "", "y", true}}},
      {"Windows path as browsers send it",
       "w",
       "--w\r\nContent-Disposition: form-data; name=\"file\"; "
       "filename=\"C:\\Users\\Ana\\Ding.MP3\"\r\n\r\nx\r\n--w--\r\n",
       {{"file", "C:\\Users\\Ana\\Ding.MP3", "", "x", true}}},
      {"no parts", "z", "--z--\r\n", {}},
  };
}

TEST(Multipart, WholeBodies) {
  for (const auto& c : bodies()) {
    Collected got;
    bool done = false;
    ASSERT_TRUE(parseIn(c.boundary, c.body, {}, got, done)) << c.name;
    EXPECT_TRUE(done) << c.name;
    EXPECT_FALSE(got.open) << c.name;
    EXPECT_EQ(got.parts, c.parts) << c.name;
  }
}

TEST(Multipart, SplitAtEveryOffsetAndByteByByte) {
  for (const auto& c : bodies()) {
    for (size_t cut = 0; cut <= c.body.size(); ++cut) {
      Collected got;
      bool done = false;
      ASSERT_TRUE(parseIn(c.boundary, c.body, {cut}, got, done)) << c.name << " cut " << cut;
      ASSERT_TRUE(done) << c.name << " cut " << cut;
      ASSERT_EQ(got.parts, c.parts) << c.name << " cut " << cut;
    }
    std::vector<size_t> every;
    for (size_t i = 1; i < c.body.size(); ++i) every.push_back(i);
    Collected got;
    bool done = false;
    ASSERT_TRUE(parseIn(c.boundary, c.body, every, got, done)) << c.name;
    EXPECT_TRUE(done);
    EXPECT_EQ(got.parts, c.parts) << c.name << " byte by byte";
  }
}

TEST(Multipart, LargeContentIsHandedOutAsItComes) {
  MultipartParser p("B");
  size_t handed = 0, calls = 0;
  MultipartSink sink;
  sink.data = [&](std::string_view d) {
    handed += d.size();
    ++calls;
    return okStatus();
  };
  ASSERT_TRUE(
      p.feed("--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\n", sink));
  const std::string piece(64 * 1024, 'v');
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(p.feed(piece, sink));
    // All but a delimiter's length has gone out already.
    EXPECT_GE(handed + 8, size_t(i + 1) * piece.size());
  }
  ASSERT_TRUE(p.feed("\r\n--B--", sink));
  EXPECT_TRUE(p.done());
  EXPECT_EQ(handed, 64 * piece.size());
  EXPECT_GE(calls, 64u);
}

TEST(Multipart, MalformedBodies) {
  struct Case {
    const char* name;
    std::string body;
    bool error;  // false: no error but never done
  } cases[] = {
      {"garbage after delimiter", "--B\r\nContent-Disposition: form-data\r\n\r\nx\r\n--Bjunk\r\n",
       true},
      {"header line without colon", "--B\r\nnot a header\r\n\r\nx\r\n--B--", true},
      {"header block too long", "--B\r\nX: " + std::string(20000, 'h'), true},
      {"no closing delimiter", "--B\r\nContent-Disposition: form-data; name=a\r\n\r\nx", false},
      {"no delimiter at all", "just text", false},
  };
  for (const auto& c : cases) {
    MultipartParser p("B");
    Collected got;
    Status s = p.feed(c.body, got.sink());
    EXPECT_EQ(!s, c.error) << c.name;
    EXPECT_FALSE(p.done()) << c.name;
  }
}

TEST(Multipart, ASinkErrorStopsTheParse) {
  MultipartParser p("B");
  MultipartSink sink;
  sink.data = [](std::string_view) { return Status(Error("disque plein")); };
  Status s = p.feed("--B\r\nContent-Disposition: form-data; name=a\r\n\r\nxyz\r\n--B--", sink);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "disque plein");
  EXPECT_FALSE(p.feed("more", sink));
}

TEST(Multipart, BoundaryOfAContentType) {
  struct Case {
    const char* type;
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/form-data; boundary=XyZ", "XyZ"},
      {"Multipart/Form-Data;boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=q", "q"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"text/plain; boundary=x", std::nullopt},
      {"multipart/mixed; boundary=x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(multipartBoundary(c.type), c.boundary) << c.type;
}

}  // namespace
}  // namespace brivo::web
