// Files served from a folder: clean paths, ranges, content types and links
// that point out of the folder.
#include "web/static_files.h"

#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace brivo::web {
namespace {
namespace fs = std::filesystem;

TEST(CleanUrlPath, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"/", ""},
      {"/index.html", "index.html"},
      {"/a/./b//c", "a/b/c"},
      {"/a/../b", "b"},
      {"/..", std::nullopt},
      {"/../secret.txt", std::nullopt},
      {"/a/../../secret.txt", std::nullopt},
      {"/..\\secret.txt", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/C:/Windows", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
      {"/logo/team liquid", "logo/team liquid"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanUrlPath(c.in), c.out) << c.in;
}

TEST(ContentType, ByExtensionIgnoringCase) {
  EXPECT_EQ(contentType("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(contentType("hud.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentType("icon.svg"), "image/svg+xml");
  EXPECT_EQ(contentType("font.woff2"), "font/woff2");
  EXPECT_EQ(contentType("title.MP4"), "video/mp4");
  EXPECT_EQ(contentType("noext"), "application/octet-stream");
  EXPECT_EQ(contentType("a.unknown"), "application/octet-stream");
}

class ServeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "root";
    fs::create_directories(root / "sub");
    test::writeText(root / "ten.txt", "0123456789");
    test::writeText(root / "sub" / "index.html", "<p>sub</p>");
    test::writeText(dir.path() / "outside.txt", "SECRET");
  }
  Response serve(const fs::path& f, const std::string& range = "") {
    Request req;
    req.method = "GET";
    if (!range.empty()) req.headers.emplace_back("Range", range);
    Response res;
    serveFile(req, res, f, root);
    return res;
  }
  test::TempDir dir;
  fs::path root;
};

TEST_F(ServeFile, WholeFilesAndFolderIndex) {
  Response r = serve(root / "ten.txt");
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(r.file);
  EXPECT_EQ(r.file->offset, 0u);
  EXPECT_EQ(r.file->length, 10u);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  Response idx = serve(root / "sub");
  EXPECT_EQ(idx.status, 200);
  ASSERT_TRUE(idx.file);
  EXPECT_EQ(idx.file->path.filename(), "index.html");
  EXPECT_EQ(idx.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(serve(root / "missing.txt").status, 404);
  EXPECT_EQ(serve(root).status, 404) << "no index.html, no listing";
}

TEST_F(ServeFile, Ranges) {
  struct Case {
    std::string range;
    int status;
    uint64_t offset, length;
    std::string contentRange;
  } cases[] = {
      {"bytes=2-5", 206, 2, 4, "bytes 2-5/10"},
      {"bytes=7-", 206, 7, 3, "bytes 7-9/10"},
      {"bytes=-3", 206, 7, 3, "bytes 7-9/10"},
      {"bytes=-30", 206, 0, 10, "bytes 0-9/10"},
      {"bytes=8-100", 206, 8, 2, "bytes 8-9/10"},
      {"bytes=10-", 416, 0, 0, "bytes */10"},
      {"bytes=-0", 416, 0, 0, "bytes */10"},
      {"bytes=0-1,4-5", 200, 0, 10, ""},  // several ranges: the whole file
      {"bytes=5-2", 200, 0, 10, ""},
      {"items=0-1", 200, 0, 10, ""},
      {"bytes=a-b", 200, 0, 10, ""},
  };
  for (const auto& c : cases) {
    Response r = serve(root / "ten.txt", c.range);
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header("Content-Range"), c.contentRange) << c.range;
    if (c.status == 416) {
      EXPECT_FALSE(r.file) << c.range;
      continue;
    }
    ASSERT_TRUE(r.file) << c.range;
    EXPECT_EQ(r.file->offset, c.offset) << c.range;
    EXPECT_EQ(r.file->length, c.length) << c.range;
  }
}

TEST_F(ServeFile, LinksOutOfTheFolderAreNotFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine makes no symbolic links (Windows needs a privilege for them)";
#endif
  fs::create_symlink(dir.path() / "outside.txt", root / "link.txt");
  fs::create_directory_symlink(dir.path(), root / "up");
  fs::create_symlink(root / "ten.txt", root / "inner.txt");
  EXPECT_EQ(serve(root / "link.txt").status, 404);
  EXPECT_EQ(serve(root / "up" / "outside.txt").status, 404);
  EXPECT_EQ(serve(root / "up").status, 404);
  Response inner = serve(root / "inner.txt");
  EXPECT_EQ(inner.status, 200) << "a link that stays inside is served";
  auto p = pathInFolder(root, "/../outside.txt");
  EXPECT_FALSE(p);
  EXPECT_EQ(pathInFolder(root, "/sub/./index.html"), root / "sub/index.html");
  EXPECT_EQ(pathInFolder(root, "/"), root);
}

}  // namespace
}  // namespace brivo::web
