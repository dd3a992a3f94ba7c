#pragma once
// Valve paks laid out as the game lays them out, built by the tests: the
// directory file, its data section and its numbered archives.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "hud/vpk.h"
#include "support/testsupport.h"

namespace brivo::hud {

struct PakFile {
  std::string ext, dir, name;
  std::string content;
  std::uint16_t archive;    // kVpkInDirectory: the directory file's data section
  std::size_t preload = 0;  // first bytes kept in the tree
};

inline void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
inline void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}

// A pak laid out like the game's: returns the directory file, fills the
// numbered archives. Files are grouped by extension, then folder.
inline std::string buildPak(int version, const std::vector<PakFile>& files,
                            std::map<std::uint16_t, std::string>& archives) {
  std::map<std::string, std::map<std::string, std::vector<const PakFile*>>> tree;
  for (const auto& f : files) tree[f.ext][f.dir].push_back(&f);
  std::string t, data;
  for (const auto& [ext, dirs] : tree) {
    t += ext + '\0';
    for (const auto& [dir, list] : dirs) {
      t += dir + '\0';
      for (const PakFile* f : list) {
        t += f->name + '\0';
        const std::string head = f->content.substr(0, f->preload),
                          rest = f->content.substr(f->preload);
        std::string& where = f->archive == kVpkInDirectory ? data : archives[f->archive];
        put32(t, 0);  // crc
        put16(t, static_cast<std::uint16_t>(head.size()));
        put16(t, f->archive);
        put32(t, static_cast<std::uint32_t>(where.size()));
        put32(t, static_cast<std::uint32_t>(rest.size()));
        put16(t, 0xffff);
        t += head;
        where += rest;
      }
      t += '\0';
    }
    t += '\0';
  }
  t += '\0';
  std::string out;
  put32(out, kVpkSignature);
  put32(out, static_cast<std::uint32_t>(version));
  put32(out, static_cast<std::uint32_t>(t.size()));
  if (version == 2) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
  }
  return out + t + data;
}

// The pak written into `dir` as the game keeps it.
inline std::filesystem::path writePak(const std::filesystem::path& dir, int version,
                                      const std::vector<PakFile>& files) {
  std::map<std::uint16_t, std::string> archives;
  std::string d = buildPak(version, files, archives);
  test::writeText(dir / "pak01_dir.vpk", d);
  for (const auto& [n, bytes] : archives)
    test::writeText(dir / vpkArchiveName("pak01_dir.vpk", n), bytes);
  return dir / "pak01_dir.vpk";
}

}  // namespace brivo::hud
