/*
 * Does the JSON text and disk work that needs no record type, for the header's templates to call.
 */
#include "common/settings.h"

#include "common/files.h"

namespace brivo::settings {

std::string fileText(const OrderedJson& j) {
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Result<Json> parseObject(std::string_view text) {
  // With exceptions off, a syntax error comes back as a discarded value, so that is tested before
  // the type.
  auto j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error("JSON invalide");
  if (!j.is_object()) return Error("un objet JSON est attendu");
  return j;
}

namespace detail {

Result<std::string> readText(const std::filesystem::path& path) { return readFile(path); }

Status writeText(const std::filesystem::path& path, const std::string& text, unsigned mode) {
  return writeFileAtomic(path, text, mode);
}

}  // namespace detail
}  // namespace brivo::settings
