#include "platform/text_fold.h"
#include "platform/windows/wide.h"

namespace brivo::platform {

namespace {

std::wstring normalizeC(const std::wstring& w) {
  if (w.empty()) return w;
  int n = NormalizeString(NormalizationC, w.data(), int(w.size()), nullptr, 0);
  // The first answer is an estimate; a too small buffer says how much more.
  for (int tries = 0; n > 0 && tries < 4; ++tries) {
    std::wstring out(size_t(n), L'\0');
    int got = NormalizeString(NormalizationC, w.data(), int(w.size()), out.data(), n);
    if (got > 0) {
      out.resize(size_t(got));
      return out;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    n = -got;
  }
  return w;  // text the system will not normalise is compared as it is
}

std::wstring lowerLinguistic(const std::wstring& w) {
  if (w.empty()) return w;
  const DWORD flags = LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING;
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, flags, w.data(), int(w.size()), nullptr, 0, nullptr,
                        nullptr, 0);
  if (n <= 0) return w;
  std::wstring out(size_t(n), L'\0');
  n = LCMapStringEx(LOCALE_NAME_INVARIANT, flags, w.data(), int(w.size()), out.data(), n, nullptr,
                    nullptr, 0);
  if (n <= 0) return w;
  out.resize(size_t(n));
  return out;
}

}  // namespace

std::string foldText(std::string_view utf8) {
  const std::wstring lower = lowerLinguistic(normalizeC(toWide(utf8)));
  // Where lower-casing and case folding differ for the letters chat sees:
  // the final sigma folds to sigma, the sharp s to "ss".
  std::wstring w;
  w.reserve(lower.size());
  for (wchar_t c : lower) {
    if (c == L'\u03C2')
      w += L'\u03C3';
    else if (c == L'\u00DF' || c == L'\u1E9E')
      w += L"ss";
    else
      w += c;
  }
  return toUtf8(normalizeC(w));
}

}  // namespace brivo::platform
