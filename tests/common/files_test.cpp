#include "common/files.h"

#include <gtest/gtest.h>

#include "common/aside_name.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/fileio.h"
#include "support/testsupport.h"

namespace brivo {

TEST(Files, AtomicWriteReplacesAndLeavesNoTemporary) {
  test::TempDir d;
  auto p = d / "x.json";
  ASSERT_TRUE(writeJsonFile(p, {{"a", 1}}));
  ASSERT_TRUE(writeJsonFile(p, {{"b", 2}}));
  EXPECT_EQ(test::readText(p), "{\n  \"b\": 2\n}\n");
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::mask,
            std::filesystem::perms(0644));
#endif
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(d.path())) (void)e, ++n;
  EXPECT_EQ(n, 1);
}

// The error names the file asked for, never the temporary one.
TEST(Files, WriteIntoMissingFolderFails) {
  test::TempDir d;
  auto p = d / "nope" / "f";
  auto s = writeFileAtomic(p, "x");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find(platform::pathText(p) + " : "), std::string::npos)
      << s.error().message();
  EXPECT_EQ(s.error().message().find(".tmp-"), std::string::npos) << s.error().message();
}

// Names outside ASCII (a user's own folder, a title) survive the temporary
// file and the rename: on Windows paths are UTF-16.
TEST(Files, AtomicWriteKeepsNamesOutsideAscii) {
  test::TempDir d;
  const std::filesystem::path dir = d.path() / std::filesystem::path(u8"Jos\u00e9");
  const std::filesystem::path p = dir / std::filesystem::path(u8"r\u00e9glages \u4e2d.json");
  ASSERT_TRUE(makeDirs(dir));
  ASSERT_TRUE(writeFileAtomic(p, "un"));
  ASSERT_TRUE(writeFileAtomic(p, "deux"));
  auto text = readFile(p);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "deux");
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(platform::pathText(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{"r\xc3\xa9glages \xe4\xb8\xad.json"});
}

// UTF-8 text and paths convert both ways unchanged; on Windows the path
// holds the characters, not the bytes.
TEST(Files, PathsFromUtf8Text) {
  const std::pair<const char*, const wchar_t*> cases[] = {
      {"config.json", L"config.json"},
      {"Jos\xc3\xa9", L"Jos\u00e9"},
      {"\xe2\x82\xac \xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd", L"\u20ac \u0418\u0432\u0430\u043d"},
      {"\xf0\x9f\x8e\xae", L"\U0001F3AE"},
  };
  for (auto [text, wide] : cases) {
    auto p = platform::pathFromUtf8(text);
    EXPECT_EQ(platform::pathText(p), text);
#ifdef _WIN32
    EXPECT_EQ(p.native(), std::wstring(wide)) << text;
#else
    (void)wide;
#endif
  }
}

#ifndef _WIN32
// The mode asked for is the file's whatever the umask, also when it replaces
// an older file.
TEST(Files, ModesOfWrittenFiles) {
  test::TempDir d;
  struct UmaskGuard {
    mode_t old = ::umask(077);
    ~UmaskGuard() { ::umask(old); }
  } guard;
  const std::pair<unsigned, std::filesystem::perms> cases[] = {
      {0600, std::filesystem::perms(0600)},
      {0644, std::filesystem::perms(0644)},
      {0755, std::filesystem::perms(0755)},
  };
  auto p = d / "f";
  for (auto [mode, want] : cases) {
    ASSERT_TRUE(writeFileAtomic(p, "x", mode));
    EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::mask, want)
        << std::oct << mode;
  }
  ASSERT_TRUE(platform::setFileMode(p, 0600));
  EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::mask,
            std::filesystem::perms(0600));
  EXPECT_FALSE(platform::setFileMode(d / "absent", 0600));
}
#endif

// A folder where a settings file is expected opens as a stream on Linux and
// its first read throws inside the library: every reader gets an error.
TEST(Files, ReadingAFolderIsAnErrorNotAnException) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "config.json");
  test::writeText(dir / "config.json" / "inside", "x");
  auto r = readFile(dir / "config.json");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("c'est un dossier"), std::string::npos) << r.error().message();
  auto j = readJsonFile(dir / "config.json");
  EXPECT_FALSE(j);
  EXPECT_FALSE(readFile(dir / "absent.json"));
  test::writeText(dir / "plain.json", std::string(200000, 'a'));
  ASSERT_TRUE(readFile(dir / "plain.json"));
  EXPECT_EQ(readFile(dir / "plain.json")->size(), 200000u);
}

TEST(Files, JsonGetKeepsDefaultsForAbsentOrMistypedKeys) {
  auto j = nlohmann::json::parse(R"({"n": "text", "s": 5, "b": true, "i": 7, "big": 1e308})");
  int n = 3, i = 0, big = 9;
  std::string s = "def";
  bool b = false, missing = true;
  jsonGet(j, "n", n);
  jsonGet(j, "s", s);
  jsonGet(j, "b", b);
  jsonGet(j, "i", i);
  jsonGet(j, "zz", missing);
  jsonGet(j, "big", big);
  EXPECT_EQ(big, 9);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(s, "def");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, 7);
  EXPECT_TRUE(missing);
}

// What a crash leaves between writing and renaming goes at the next start;
// the user's own files that merely look alike stay.
TEST(Files, LeftoversOfInterruptedWritesAreRemoved) {
  test::TempDir dir;
  ASSERT_TRUE(writeFileAtomic(dir / "config.json", "{}\n", 0644));
  for (const char* name :
       {".config.json.tmp-0123abcd", ".hud.json.tmp-deadbeef", "notes.tmp-01234567",
        ".config.json.tmp-xyz", ".hidden", "config.json.illisible"})
    test::writeText(dir / name, "x");
  EXPECT_EQ(removeAtomicWriteLeftovers(dir.path()), 2u);
  for (const char* gone : {".config.json.tmp-0123abcd", ".hud.json.tmp-deadbeef"})
    EXPECT_FALSE(std::filesystem::exists(dir / gone)) << gone;
  for (const char* kept : {"config.json", "notes.tmp-01234567", ".config.json.tmp-xyz", ".hidden",
                           "config.json.illisible"})
    EXPECT_TRUE(std::filesystem::exists(dir / kept)) << kept;
}

// An upload cut short leaves its part beside the picture it was to replace,
// in the data folder's own folders; what lies beyond a link is never touched.
TEST(Files, LeftoversInTheDataFoldersFoldersAreRemovedButNotBeyondALink) {
  test::TempDir dir, outside;
  namespace fs = std::filesystem;
  fs::create_directories(dir / "hud" / "logos");
  fs::create_directories(dir / "hud" / "players" / "a" / "b" / "c");
  test::writeText(dir / "hud" / "logos" / ".equipe-elan.png.tmp-0123abcd", "x");
  test::writeText(dir / "hud" / "logos" / "equipe-elan.png", "x");
  test::writeText(dir / "hud" / "players" / "a" / ".p.png.tmp-89abcdef", "x");
  // Deeper than any folder Brivo writes in.
  test::writeText(dir / "hud" / "players" / "a" / "b" / "c" / ".q.png.tmp-89abcdef", "x");
  test::writeText(outside / ".theirs.tmp-0123abcd", "x");
  // Windows may refuse links to a user without the right; the rest holds.
  std::error_code ec;
  fs::create_directory_symlink(outside.path(), dir / "hud" / "link", ec);

  EXPECT_EQ(removeAtomicWriteLeftovers(dir.path()), 2u);
  EXPECT_FALSE(fs::exists(dir / "hud" / "logos" / ".equipe-elan.png.tmp-0123abcd"));
  EXPECT_FALSE(fs::exists(dir / "hud" / "players" / "a" / ".p.png.tmp-89abcdef"));
  EXPECT_TRUE(fs::exists(dir / "hud" / "logos" / "equipe-elan.png"));
  EXPECT_TRUE(fs::exists(dir / "hud" / "players" / "a" / "b" / "c" / ".q.png.tmp-89abcdef"));
  EXPECT_TRUE(fs::exists(outside / ".theirs.tmp-0123abcd"));
}

// A damaged file goes aside under the first free name; an earlier one kept
// there (a file, a folder or a link) is never taken.
TEST(Files, FreeAsideNameSkipsEveryNameTaken) {
  test::TempDir dir;
  namespace fs = std::filesystem;
  EXPECT_EQ(freeAsideName(dir / "config.json"), dir / "config.json.illisible");
  test::writeText(dir / "config.json.illisible", "earlier");
  fs::create_directory(dir / "config.json.illisible.2");
  std::error_code ec;
  fs::create_symlink(dir / "nowhere", dir / "config.json.illisible.3", ec);
  const bool linked = !ec;
  EXPECT_EQ(freeAsideName(dir / "config.json"),
            dir / (linked ? "config.json.illisible.4" : "config.json.illisible.3"));
  if (!linked) test::writeText(dir / "config.json.illisible.3", "x");
  for (int n = 4; n < 100; ++n)
    test::writeText(dir / ("config.json.illisible." + std::to_string(n)), "x");
  EXPECT_EQ(freeAsideName(dir / "config.json"), dir / "config.json.illisible.100");
  test::writeText(dir / "config.json.illisible.100", "x");
  EXPECT_EQ(freeAsideName(dir / "config.json"), fs::path()) << "all taken: none, never the last";
}

}  // namespace brivo
