#include "demo/type_name.h"

#include "common/strings.h"

namespace brivo::demo {

namespace {

std::string_view trim(std::string_view s) { return trimSpace(s, " "); }

}  // namespace

TypeName splitType(std::string_view t) {
  TypeName out;
  size_t end = t.find_first_of("<[*");
  out.base = trim(t.substr(0, end));
  if (end == std::string_view::npos) return out;
  std::string_view rest = t.substr(end);
  if (rest.front() == '<') {
    size_t close = rest.rfind('>');
    if (close == std::string_view::npos) close = rest.size();
    out.generic = trim(rest.substr(1, close - 1));
    rest = close < rest.size() ? rest.substr(close + 1) : std::string_view();
  }
  rest = trim(rest);
  if (!rest.empty() && rest.front() == '*') {
    out.pointer = true;
    rest.remove_prefix(1);
  }
  if (!rest.empty() && rest.front() == '[') out.counted = true;
  return out;
}

bool isComponent(std::string_view base) {
  return base == "CBodyComponent" || base == "CLightComponent" || base == "CPhysicsComponent" ||
         base == "CRenderComponent" || base == "CPlayerLocalData";
}

}  // namespace brivo::demo
