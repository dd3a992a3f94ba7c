#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "platform/text_fold.h"

namespace brivo::platform {

std::string foldText(std::string_view utf8) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(ec);
  // Composed first (an accent typed apart folds like the whole letter),
  // folded, composed again (folding may decompose).
  if (U_SUCCESS(ec)) u = nfc->normalize(u, ec);
  u.foldCase(U_FOLD_CASE_DEFAULT);
  if (U_SUCCESS(ec)) u = nfc->normalize(u, ec);
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace brivo::platform
