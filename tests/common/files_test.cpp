#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/testsupport.h"

namespace brivo {

TEST(Files, AtomicWriteReplacesAndLeavesNoTemporary) {
  test::TempDir d;
  auto p = d / "x.json";
  ASSERT_TRUE(writeJsonFile(p, {{"a", 1}}));
  ASSERT_TRUE(writeJsonFile(p, {{"b", 2}}));
  EXPECT_EQ(test::readText(p), "{\n  \"b\": 2\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(d.path())) (void)e, ++n;
  EXPECT_EQ(n, 1);
}

TEST(Files, WriteIntoMissingFolderFails) {
  test::TempDir d;
  auto s = writeFileAtomic(d / "nope" / "f", "x");
  EXPECT_FALSE(s);
}

TEST(Files, JsonGetKeepsDefaultsForAbsentOrMistypedKeys) {
  auto j = nlohmann::json::parse(R"({"n": "text", "s": 5, "b": true, "i": 7})");
  int n = 3, i = 0;
  std::string s = "def";
  bool b = false, missing = true;
  jsonGet(j, "n", n);
  jsonGet(j, "s", s);
  jsonGet(j, "b", b);
  jsonGet(j, "i", i);
  jsonGet(j, "zz", missing);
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

}  // namespace brivo
