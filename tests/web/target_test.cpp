// The request target taken apart, and the header and parameter lookups
// handlers use.
#include "web/target.h"

#include <gtest/gtest.h>

namespace brivo::web {
namespace {

TEST(PercentDecode, Table) {
  struct Case {
    std::string in;
    bool plus;
    std::string out;
  } cases[] = {
      {"a%20b", false, "a b"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2e%2E%2f", false, "../"},
      {"%zz", false, "%zz"},
      {"%4", false, "%4"},
      {"%", false, "%"},
      {"%00x", false, std::string("\0x", 2)},
      {"%C3%A9t%C3%A9", true, "été"},
      {"%ff", false, "\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(percentDecode(c.in, c.plus), c.out) << c.in;
}

TEST(SplitTarget, PathQueryAndParams) {
  struct Case {
    std::string target, path, query;
    Fields params;
  } cases[] = {
      {"/delay?sec=30", "/delay", "sec=30", {{"sec", "30"}}},
      {"/logo/Team%20Liquid1!?v=3", "/logo/Team Liquid1!", "v=3", {{"v", "3"}}},
      {"/a?x=1+2&y=%26&&z&x=2",
       "/a",
       "x=1+2&y=%26&&z&x=2",
       {{"x", "1 2"}, {"y", "&"}, {"z", ""}, {"x", "2"}}},
      {"/", "/", "", {}},
      {"/p?", "/p", "", {}},
      {"http://127.0.0.1:7265/status?x=1", "/status", "x=1", {{"x", "1"}}},
      {"http://localhost", "/", "", {}},
      {"/%2e%2e/secret", "/../secret", "", {}},
      {"/q?a=%ZZ", "/q", "a=%ZZ", {{"a", "%ZZ"}}},
  };
  for (const auto& c : cases) {
    Request r;
    splitTarget(c.target, r);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.query, c.query) << c.target;
    EXPECT_EQ(r.params, c.params) << c.target;
  }
}

TEST(Request, HeadersIgnoreCaseParamsDoNot) {
  Request r;
  r.headers = {{"Host", "localhost"}, {"X-Twice", "1"}, {"x-twice", "2"}};
  r.params = {{"sec", "10"}, {"empty", ""}};
  EXPECT_EQ(r.header("host"), "localhost");
  EXPECT_EQ(r.header("X-TWICE"), "1");
  EXPECT_TRUE(r.hasHeader("HOST"));
  EXPECT_FALSE(r.hasHeader("Origin"));
  EXPECT_EQ(r.header("Origin"), "");
  EXPECT_EQ(r.param("sec"), "10");
  EXPECT_TRUE(r.hasParam("empty"));
  EXPECT_FALSE(r.hasParam("SEC"));
}

TEST(Response, HeadersContentAndRedirect) {
  Response res;
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("cache-control", "no-cache");
  EXPECT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.header("CACHE-CONTROL"), "no-cache");
  res.setContent("{}", "application/json");
  EXPECT_EQ(res.body, "{}");
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  res.redirect("/", 301);
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.header("Location"), "/");
  EXPECT_TRUE(res.body.empty());
  EXPECT_FALSE(res.hasHeader("Content-Type"));
  answerText(res, 404, "404 page not found");
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace brivo::web
