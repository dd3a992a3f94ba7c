/*
 * Drives settings field tables, which tie JSON keys to record members, through small sample
 * records. One table writes a record, reads it back, corrects its values and serves file saving
 * and loading, so the tests mostly build a table and pass it to each operation. Reading is tried
 * in two modes over the same bodies: lenient keeps the good members and skips the bad, strict
 * takes the whole body or changes nothing. Files are read leniently, and a file that cannot be
 * read leaves the record alone.
 */
#include "common/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "support/testsupport.h"

namespace brivo::sample {

// A record in a list, a base part and the record that derives from it.
struct Tier {
  int min = 0;
  std::string file;
  bool operator==(const Tier&) const = default;
};
// The pointer has no name and is not used: its type alone selects the overload, which lets a table
// be found from a nested record's type. The static table is built once, on the first call.
const settings::Fields<Tier>& settingsFields(const Tier*) {
  // A min outside 0 to 10 is replaced by 1 rather than moved to the nearest bound, so 50 becomes 1
  // and not 10.
  static const auto f = settings::Fields<Tier>()
                            .add("min", &Tier::min, settings::fix::outside(0, 10, 1))
                            .add("file", &Tier::file);
  return f;
}

struct Part {
  bool on = false;
  std::vector<Tier> tiers;
  bool operator==(const Part&) const = default;
};
const settings::Fields<Part>& partFields() {
  static const auto f = settings::Fields<Part>().add("on", &Part::on).add("tiers", &Part::tiers);
  return f;
}

struct Whole : Part {
  int size = 5;
  std::string label = "DÉFAUT";
  long long big = 0;
  bool operator==(const Whole&) const = default;
};
settings::Fields<Whole> wholeFields() {
  // Holds size alone so that insertAfter can put it between on and tiers, which arrive together
  // from partFields(). The order becomes on, size, tiers, label, big, and that is also the order
  // of the written JSON.
  settings::Fields<Whole> local;
  local.add("size", &Whole::size, settings::fix::outside(1, 100, 100));
  // The default-built Whole gives emptyToDefault its value: correcting an empty label brings back
  // "DÉFAUT".
  return settings::Fields<Whole>(Whole{})
      .addAll(partFields())
      .insertAfter("on", local)
      .add("label", &Whole::label, settings::fix::emptyToDefault<std::string>())
      .add("big", &Whole::big);
}

// Numbers that saturate, a fraction and a record member read over its
// current value.
struct Pair {
  std::string a = "A", b = "B";
  bool operator==(const Pair&) const = default;
};
const settings::Fields<Pair>& settingsFields(const Pair*) {
  static const auto f = settings::Fields<Pair>().add("a", &Pair::a).add("b", &Pair::b);
  return f;
}

struct Ranged {
  int size = 0;
  double scale = 1.0;
  Pair pair;
  bool operator==(const Ranged&) const = default;
};
const settings::Fields<Ranged>& rangedFields() {
  // Unlike a fix, which waits for correct(), addWithin applies its bounds while reading: size 1000
  // is stored as 560 and scale 0.1 as 0.5.
  static const auto f = settings::Fields<Ranged>()
                            .addWithin("size", &Ranged::size, 150, 560)
                            .addWithin("scale", &Ranged::scale, 0.5, 1.8)
                            .add("pair", &Ranged::pair);
  return f;
}

}  // namespace brivo::sample

namespace brivo {
namespace {

using settings::Decode;
using Json = nlohmann::json;

TEST(SettingsFields, WritesEveryKeyInListOrder) {
  const auto f = sample::wholeFields();
  sample::Whole w;
  EXPECT_EQ(f.keys(), (std::vector<std::string>{"on", "size", "tiers", "label", "big"}));
  EXPECT_EQ(f.toJson(w).dump(), R"({"on":false,"size":5,"tiers":[],"label":"DÉFAUT","big":0})");
  // EmptyList::Null changes how an empty list is written and nothing else; the reader takes null
  // back as an empty list.
  EXPECT_EQ(f.toJson(w, settings::EmptyList::Null).dump(),
            R"({"on":false,"size":5,"tiers":null,"label":"DÉFAUT","big":0})");
  w.tiers = {{3, "a.mp3"}};
  EXPECT_EQ(f.toJson(w)["tiers"].dump(), R"([{"min":3,"file":"a.mp3"}])");
}

// One member at a time over the defaults: what lenient reading keeps, and
// whether strict reading takes the body at all.
TEST(SettingsFields, DecodeTable) {
  struct Case {
    const char* body;
    bool strictOk;
    std::function<void(sample::Whole&)> expect;  // the change lenient reading makes
  };
  const auto none = [](sample::Whole&) {};
  // A fraction is cut, so 42.9 gives 42, and null leaves the member as it was. A number the member
  // cannot hold counts as bad rather than being clamped: 2147483648 is one past a 32-bit int, and
  // 9223372036854775808 one past long long.
  const Case cases[] = {
      {R"({})", true, none},
      {R"({"unknown": [1, 2]})", true, none},
      {R"({"size": 42})", true, [](auto& w) { w.size = 42; }},
      {R"({"size": 42.9})", true, [](auto& w) { w.size = 42; }},
      {R"({"size": null})", true, none},
      {R"({"size": "42"})", false, none},
      {R"({"size": true})", false, none},
      {R"({"size": 1e308})", false, none},
      {R"({"size": -1e308})", false, none},
      {R"({"size": 2147483648})", false, none},
      {R"({"big": 9223372036854775807})", true, [](auto& w) { w.big = 9223372036854775807LL; }},
      {R"({"big": 9223372036854775808})", false, none},
      {R"({"on": 1})", false, none},
      {R"({"label": 7})", false, none},
      {R"({"label": ""})", true, [](auto& w) { w.label = ""; }},
      {R"({"tiers": [{"min": 2}]})", true,
       [](auto& w) {
         // The list is replaced, not merged: the starting {9, "old"} goes, and the absent file
         // reads as empty instead of keeping "old".
         w.tiers = {{2, ""}};
       }},
      {R"({"tiers": [{"min": 2, "file": 3}]})", false, none},
      {R"({"tiers": [5]})", false, none},
      {R"({"tiers": {"min": 2}})", false, none},
      // A bad member never stops the good ones when reading leniently.
      {R"({"size": "x", "on": true})", false, [](auto& w) { w.on = true; }},
  };
  const auto f = sample::wholeFields();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    sample::Whole start;
    // Starting from a filled list shows that a refused list is left in place; from an empty one,
    // keeping and clearing would look the same.
    start.tiers = {{9, "old"}};
    sample::Whole lenient = start, want = start, strict = start;
    // Lenient reading reports success for each body here, even when its member is skipped. It
    // fails when the JSON is not an object, as checked at the end of the test.
    ASSERT_TRUE(f.decode(Json::parse(c.body), lenient, Decode::Lenient));
    c.expect(want);
    EXPECT_EQ(lenient, want);
    EXPECT_EQ(bool(f.decode(Json::parse(c.body), strict, Decode::Strict)), c.strictOk);
    EXPECT_EQ(strict, c.strictOk ? want : start);  // a refused body changes nothing
  }
  // A null list reads as empty.
  sample::Whole w;
  w.tiers = {{1, "x"}};
  ASSERT_TRUE(f.decode(Json::parse(R"({"tiers": null})"), w, Decode::Strict));
  EXPECT_TRUE(w.tiers.empty());
  for (const char* notObject : {"[]", "3", "null", "\"x\""})
    EXPECT_FALSE(f.decode(Json::parse(notObject), w, Decode::Lenient)) << notObject;
}

TEST(SettingsFields, WholeIntegersRefusesFractionsInBodiesOnly) {
  auto f = sample::wholeFields().wholeIntegers();
  sample::Whole w;
  EXPECT_FALSE(f.decode(Json::parse(R"({"size": 22.5})"), w, Decode::Strict));
  // 22.0 is refused as well: the JSON parser makes it a floating-point number, and the way it is
  // written counts, not whether its value is whole.
  EXPECT_FALSE(f.decode(Json::parse(R"({"size": 22.0})"), w, Decode::Strict));
  ASSERT_TRUE(f.decode(Json::parse(R"({"size": 22.5})"), w, Decode::Lenient));
  EXPECT_EQ(w.size, 22);
  sample::Whole b;
  EXPECT_TRUE(settings::decodeBody(R"({"size": 23})", b, f));
  EXPECT_EQ(b.size, 23);
  // Broken syntax, a body that is no object, a refused fraction and an empty body share one
  // message, and b keeps the 23 read before them.
  for (const char* body : {"{", "[1]", R"({"size": 1.5})", ""})
    EXPECT_EQ(settings::decodeBody(body, b, f).error().message(), "JSON invalide") << body;
  EXPECT_EQ(b.size, 23);
}

TEST(SettingsFields, CorrectionsPerKeyAndInListedRecords) {
  const auto f = sample::wholeFields();
  sample::Whole w;
  // Too small also ends at 100, the replacement value given to outside(), not at the lower bound
  // 1.
  w.size = 0;
  w.label = "";
  // Correction goes down into listed records with Tier's own rule: 50 becomes 1, while 4 is in
  // range and stays.
  w.tiers = {{50, "a"}, {4, "b"}};
  f.correct(w);
  EXPECT_EQ(w.size, 100);
  EXPECT_EQ(w.label, "DÉFAUT");
  EXPECT_EQ(w.tiers, (std::vector<sample::Tier>{{1, "a"}, {4, "b"}}));
}

TEST(SettingsFields, RangedNumbersSaturateAndRecordMembersReadOverTheirValue) {
  struct Case {
    const char* body;
    bool strictOk;
    sample::Ranged lenient;  // over a record of size 300, scale 1, pair {A, B}
  };
  const sample::Pair ab{"A", "B"};
  // Out-of-range numbers pass even strict reading, since they end at the nearest bound: 149.9 and
  // -47.9 both give 150. 18446744073709551615, the largest unsigned 64-bit value, must reach 560
  // and not wrap to a negative number. A wrong type is still refused, and a bad member inside pair
  // costs just that member when lenient.
  const Case cases[] = {
      {R"({"size": 1000})", true, {560, 1.0, ab}},
      {R"({"size": 149.9})", true, {150, 1.0, ab}},
      {R"({"size": -47.9})", true, {150, 1.0, ab}},
      {R"({"size": 1e300})", true, {560, 1.0, ab}},
      {R"({"size": -1e300})", true, {150, 1.0, ab}},
      {R"({"size": 18446744073709551615})", true, {560, 1.0, ab}},
      {R"({"size": 420})", true, {420, 1.0, ab}},
      {R"({"size": "300"})", false, {300, 1.0, ab}},
      {R"({"size": true})", false, {300, 1.0, ab}},
      {R"({"scale": 2})", true, {300, 1.8, ab}},
      {R"({"scale": 0.75})", true, {300, 0.75, ab}},
      {R"({"scale": 0.1})", true, {300, 0.5, ab}},
      {R"({"scale": "1"})", false, {300, 1.0, ab}},
      {R"({"pair": {"a": "x"}})", true, {300, 1.0, {"x", "B"}}},
      {R"({"pair": {"a": "x", "b": 5}})", false, {300, 1.0, {"x", "B"}}},
      {R"({"pair": 5})", false, {300, 1.0, ab}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const sample::Ranged start{300, 1.0, ab};
    sample::Ranged r = start;
    ASSERT_TRUE(sample::rangedFields().decode(Json::parse(c.body), r, Decode::Lenient));
    EXPECT_EQ(r, c.lenient);
    sample::Ranged s = start;
    EXPECT_EQ(sample::rangedFields().decode(Json::parse(c.body), s, Decode::Strict).ok(),
              c.strictOk);
    EXPECT_EQ(s, c.strictOk ? c.lenient : start);
  }
  sample::Ranged r{300, 0.75, {"x", "y"}};
  EXPECT_EQ(sample::rangedFields().toJson(r).dump(),
            R"({"size":300,"scale":0.75,"pair":{"a":"x","b":"y"}})");
}

TEST(SettingsFiles, SavedTwoSpacesAndLoadedLeniently) {
  test::TempDir dir;
  const auto f = sample::wholeFields();
  sample::Whole w;
  w.on = true;
  w.label = "Équipe";
  ASSERT_TRUE(settings::saveFile(dir / "s.json", w, f));
  // Compared as raw text to fix the layout: two-space indent, accents written as UTF-8 rather than
  // escapes, and a final newline.
  EXPECT_EQ(test::readText(dir / "s.json"),
            "{\n  \"on\": true,\n  \"size\": 5,\n  \"tiers\": [],\n  \"label\": \"Équipe\",\n"
            "  \"big\": 0\n}\n");
  sample::Whole back;
  ASSERT_TRUE(settings::loadFile(dir / "s.json", back, f));
  EXPECT_EQ(back, w);

  // What cannot be read leaves the record as it was, with the reason.
  std::filesystem::create_directory(dir / "folder.json");
  test::writeText(dir / "bad.json", "{nope");
  test::writeText(dir / "list.json", "[1]");
  struct Bad {
    const char* name;
    const char* reason;
  };
  for (auto b : {Bad{"absent.json", "absent.json"}, Bad{"folder.json", "dossier"},
                 Bad{"bad.json", "JSON invalide"}, Bad{"list.json", "un objet JSON est attendu"}}) {
    SCOPED_TRACE(b.name);
    // Starts from w, which differs from a default record, so a failed load that reset the members
    // would show.
    sample::Whole r = w;
    auto st = settings::loadFile(dir / b.name, r, f);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(b.reason), std::string::npos) << st.error().message();
    EXPECT_EQ(r, w);
  }
  // A failed write is reported.
  EXPECT_FALSE(settings::saveFile(dir / "folder.json", w, f));
}

}  // namespace
}  // namespace brivo
