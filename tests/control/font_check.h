#pragma once
// The check that player names render from the built-in web font alone, in
// headless Chromium on a system whose only font is a plain Latin one (Noto
// Serif): every glyph comes from the page's font, none is the missing-glyph
// box. For the page tests of the Linux and the Windows programs.
#include <functional>
#include <set>

#include "control/cdp.h"

namespace brivo::test {

// Every player and team name of the observer fixtures.
inline std::vector<std::string> decoratedNames() {
  using json = nlohmann::json;
  namespace fs = std::filesystem;
  std::set<std::string> names;
  std::function<void(const json&)> walk = [&](const json& j) {
    if (j.is_object()) {
      for (auto it = j.begin(); it != j.end(); ++it) {
        if ((it.key() == "name" || it.key() == "team") && it->is_string())
          names.insert(it->get<std::string>());
        walk(*it);
      }
    } else if (j.is_array()) {
      for (const auto& v : j) walk(v);
    }
  };
  for (const auto& e : fs::directory_iterator(fs::path(BRIVO_FIXTURES_DIR) / "gsi"))
    if (e.path().filename().string().rfind("csgo-observer-", 0) == 0)
      walk(json::parse(readText(e.path())));
  // Decorations seen in real player names besides the fixtures'.
  names.insert("⑰⑱⑲⑳ ㉑ ☆★ ✪ ツ");
  return {names.begin(), names.end()};
}

// A fontconfig whose only font is Noto Serif, for Chromium's environment.
class PlainLatinFonts {
 public:
  PlainLatinFonts() {
    std::filesystem::create_directories(dir_ / "fonts");
    std::filesystem::copy_file("/usr/share/fonts/truetype/noto/NotoSerif-Regular.ttf",
                               dir_ / "fonts" / "NotoSerif-Regular.ttf");
    writeText(dir_ / "fonts.conf",
              "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
              "<fontconfig><dir>" +
                  (dir_ / "fonts").string() + "</dir><cachedir>" + (dir_ / "cache").string() +
                  "</cachedir></fontconfig>\n");
  }
  std::vector<std::string> env() const {
    return {"FONTCONFIG_FILE=" + (dir_ / "fonts.conf").string()};
  }

 private:
  TempDir dir_;
};

// Opens `url`, writes each name in regular and bold in the page's own text
// font, and checks how Chromium draws them.
inline void expectNamesRenderFromTheWebFont(Browser& b, const std::string& url,
                                            const std::vector<std::string>& names) {
  using json = nlohmann::json;
  b.call("Network.enable");
  b.navigate(url);
  // Each name in its own line of the page's own text style, regular and bold.
  b.eval(
      "(() => { const box = document.createElement('div'); box.id = 'names';"
      " box.style.fontFamily = getComputedStyle(document.body).fontFamily;"
      " document.body.prepend(box);"
      " for (const n of " +
      json(names).dump() +
      ") for (const w of ['400', '700']) {"
      "  const d = document.createElement('div'); d.textContent = n;"
      "  d.style.fontWeight = w; box.append(d); } })()");
  b.eval(
      "Promise.all([...document.querySelectorAll('#names div')].map(d =>"
      " document.fonts.load(d.style.fontWeight + ' 16px \"Brivo Sans\"', d.textContent)))"
      ".then(() => document.fonts.ready)"
      ".then(() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))))"
      ".then(() => true)");
  // No character is drawn as the missing-glyph box (what an unassigned
  // code point gets), in either weight.
  auto missing = b.eval(
      "(() => { const c = document.createElement('canvas'); c.width = c.height = 64;"
      " const x = c.getContext('2d', {willReadFrequently: true});"
      " const font = getComputedStyle(document.body).fontFamily;"
      " const img = (ch, w) => { x.clearRect(0, 0, 64, 64); x.font = w + ' 40px ' + font;"
      "   x.fillText(ch, 4, 48); return x.getImageData(0, 0, 64, 64).data.join(); };"
      " const out = [];"
      " for (const w of ['400', '700']) { const box = img('\\uFFFF', w);"
      "   for (const n of " +
      json(names).dump() +
      ") for (const ch of Array.from(n)) if (ch.trim() && img(ch, w) === box)"
      "     out.push(w + ' ' + ch + ' in ' + n); }"
      " return out; })()");
  EXPECT_EQ(missing, json::array()) << url;
  b.call("CSS.enable");
  auto doc = b.call("DOM.getDocument", {{"depth", 0}});
  auto list = b.call("DOM.querySelectorAll",
                     {{"nodeId", doc["root"]["nodeId"]}, {"selector", "#names div"}});
  ASSERT_EQ(list["nodeIds"].size(), names.size() * 2);
  size_t i = 0;
  for (const auto& id : list["nodeIds"]) {
    const std::string& name = names[i++ / 2];
    auto fonts = b.call("CSS.getPlatformFontsForNode", {{"nodeId", id}})["fonts"];
    ASSERT_FALSE(fonts.empty()) << url << " " << name;
    for (const auto& pf : fonts)
      EXPECT_TRUE(pf.value("isCustomFont", false))
          << url << " " << name << ": drawn with " << pf.dump();
  }
}

}  // namespace brivo::test
