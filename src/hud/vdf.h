#pragma once
// Valve's KeyValues text format (".vdf"), as Steam writes libraryfolders.vdf.
// Pure: parses text, does no I/O.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace brivo::hud {

struct VdfNode {
  std::string key;
  std::string value;              // for a plain key-value pair
  std::vector<VdfNode> children;  // for a block
  bool block = false;

  // First child with this key (keys compare ignoring ASCII case), or nullptr.
  const VdfNode* find(std::string_view k) const;
};

// The top-level pairs and blocks of a document. Handles quoted and bare
// tokens, the escapes \\ \" \n \t, "//" comments and "[$COND]" suffixes.
Result<std::vector<VdfNode>> parseVdf(std::string_view text);

struct SteamLibrary {
  std::string path;
  bool hasApp = false;  // lists the asked app id
};

// Libraries listed by a libraryfolders.vdf text, in file order: the current
// layout ("0" { "path" ... "apps" { "730" ... } }) and the older one
// ("1" "D:\\SteamLibrary").
Result<std::vector<SteamLibrary>> parseLibraryFolders(std::string_view text,
                                                      std::string_view appId);

}  // namespace brivo::hud
