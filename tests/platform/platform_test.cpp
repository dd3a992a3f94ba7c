// The per-system facilities of platform.h: folders and, on Windows, what the
// opener refuses to hand to the shell.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include "platform/fileio.h"

#ifdef _WIN32
#include "platform/windows/wide.h"
#endif

#include <cstdlib>
#include <optional>

#include "support/testsupport.h"

namespace brivo::platform {
namespace fs = std::filesystem;
namespace {

// Sets an environment variable for the scope (unset with nullptr).
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
#ifdef _WIN32
    auto old = environmentVariable(toWide(name).c_str());
    if (!old.empty()) old_ = toUtf8(old);
#else
    if (const char* old = std::getenv(name)) old_ = old;
#endif
    set(value);
  }
  ~EnvGuard() { set(old_ ? old_->c_str() : nullptr); }

 private:
  void set(const char* value) {
#ifdef _WIN32
    SetEnvironmentVariableW(toWide(name_).c_str(), value ? toWide(value).c_str() : nullptr);
#else
    if (value)
      setenv(name_.c_str(), value, 1);
    else
      unsetenv(name_.c_str());
#endif
  }
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(Platform, TempDirIsAFolder) { EXPECT_TRUE(fs::is_directory(tempDir())); }

TEST(Platform, UserDataHomeFollowsTheEnvironment) {
#ifdef _WIN32
  {
    EnvGuard local("LOCALAPPDATA", "C:\\Users\\Jos\xc3\xa9\\AppData\\Local");
    EXPECT_EQ(userDataHome(), fs::path(L"C:\\Users\\Jos\u00e9\\AppData\\Local"));
  }
  // Unset: the system's own folder for it.
  EnvGuard local("LOCALAPPDATA", nullptr);
  EXPECT_FALSE(userDataHome().empty());
  EXPECT_TRUE(fs::is_directory(userDataHome())) << pathText(userDataHome());
#else
  {
    EnvGuard xdg("XDG_DATA_HOME",
                 "/srv/donn\xc3\xa9"
                 "es");
    EXPECT_EQ(userDataHome(), fs::path("/srv/donn\xc3\xa9"
                                       "es"));
  }
  EnvGuard xdg("XDG_DATA_HOME", nullptr);
  EnvGuard home("HOME", "/home/u");
  EXPECT_EQ(userDataHome(), fs::path("/home/u/.local/share"));
#endif
}

#ifdef _WIN32
// Only http and https addresses reach the shell (anything else could run a
// program), never quoted in the error; only existing folders are opened.
TEST(Opener, RefusesWhatIsNotAWebAddressOrAFolder) {
  auto plat = makePlatform(makeNullLogger());
  const char* refused[] = {
      "file:///C:/Windows/System32/calc.exe?token=abc123",
      "C:\\Windows\\System32\\calc.exe",
      "calc",
      "javascript:alert(1)",
      "ms-settings:privacy",
      "ftp://example.com/",
      "http://",
      "https://example.com/a b",
      "https://example.com/\r\nx",
      "\"https://example.com/\"",
      "",
  };
  for (const char* url : refused) {
    auto s = plat.opener->openUrl(url);
    ASSERT_FALSE(s) << url;
    EXPECT_EQ(s.error().message().find("abc123"), std::string::npos) << s.error().message();
  }
  test::TempDir dir;
  test::writeText(dir / "fichier.txt", "x");
  EXPECT_FALSE(plat.opener->openFolder(dir / "absent"));
  EXPECT_FALSE(plat.opener->openFolder(dir / "fichier.txt"));
}
#endif

}  // namespace brivo::platform
