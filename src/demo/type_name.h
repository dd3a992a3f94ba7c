#pragma once
// The send tables' type names, split into the parts that choose a field's
// shape and decoder.
#include <string_view>

namespace brivo::demo {

// A type name split into its parts: "CNetworkUtlVectorBase< CHandle< X > >",
// "float32[3]", "CCSGameModeRules*", "char[128]".
struct TypeName {
  std::string_view base;
  std::string_view generic;  // inside the outer < >, trimmed
  bool pointer = false;
  bool counted = false;  // has [N]
};

TypeName splitType(std::string_view t);

// Entity components: a presence bit, and their own fields below.
bool isComponent(std::string_view base);

}  // namespace brivo::demo
