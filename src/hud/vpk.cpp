/*
 * Decodes a pak's directory from bytes already in memory and later joins an entry's two pieces
 * into one file. The header gives the bounds of the tree, and a cursor then walks three nested
 * levels of strings (extension, folder, name), with a fixed record and any preload bytes after
 * each name. Entries hold offsets rather than bytes, so the caller must hand the same directory
 * bytes back to get at the contents.
 */
#include "hud/vpk.h"

#include <fmt/format.h>

namespace brivo::hud {
namespace {

// Little-endian, put together byte by byte so that neither alignment nor the host's byte order
// matters: 34 12 aa 55 gives 0x55aa1234. There is no bounds check here; the caller must have
// proved that four bytes exist at `at`.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// Reads the tree between `at` and `end` (the end of the tree).
class TreeReader {
 public:
  TreeReader(std::span<const std::uint8_t> b, std::size_t at, std::size_t end)
      : b_(b), at_(at), end_(end) {}

  // A zero-terminated string; a lone space stands for "none".
  Result<std::string_view> text() {
    std::size_t start = at_;
    while (at_ < end_ && b_[at_] != 0) ++at_;
    // No zero byte before the end of the tree: the error gives where the string began, not where
    // the bytes ran out.
    if (at_ >= end_) return truncated(start);
    // A view into the caller's buffer, not a copy.
    std::string_view s(reinterpret_cast<const char*>(b_.data()) + start, at_ - start);
    ++at_;
    return s == " " ? std::string_view() : s;
  }

  // A subtraction, so that a large `n` cannot wrap a sum. It relies on at_ never passing end_,
  // hence skip() only after a successful has().
  bool has(std::size_t n) const { return end_ - at_ >= n; }
  std::size_t at() const { return at_; }
  void skip(std::size_t n) { at_ += n; }
  Error truncated(std::size_t where) const {
    return errorf("vpk : arborescence tronquée à l'octet {}", where);
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t at_, end_;
};

constexpr std::size_t kEntryFixed = 18;  // crc, preload, archive, offset, length, terminator

}  // namespace

Result<VpkHeader> parseVpkHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12) return Error("vpk : en-tête tronqué");
  if (u32(bytes, 0) != kVpkSignature) return Error("vpk : signature inconnue");
  VpkHeader h;
  h.version = u32(bytes, 4);
  if (h.version == 1) {
    h.headerSize = 12;
  } else if (h.version == 2) {
    // Only the first 12 bytes are read below, but the tree starts after all 28.
    if (bytes.size() < 28) return Error("vpk : en-tête tronqué");
    h.headerSize = 28;
  } else {
    return errorf("vpk : version {} non prise en charge", h.version);
  }
  h.treeSize = u32(bytes, 8);
  return h;
}

Result<VpkDirectory> parseVpkDirectory(std::span<const std::uint8_t> bytes,
                                       const std::function<bool(std::string_view)>& keep) {
  auto h = parseVpkHeader(bytes);
  if (!h) return h.error();
  VpkDirectory dir{*h, {}};
  // Cannot wrap: parseVpkHeader() has checked that the header fits. A 28-byte header with a tree
  // of 100 needs at least 128 bytes.
  if (bytes.size() - h->headerSize < h->treeSize)
    return errorf("vpk : arborescence de {} octets au-delà du fichier ({} octets)", h->treeSize,
                  bytes.size());
  TreeReader r(bytes, h->headerSize, h->dataStart());
  // The empty extension closes the tree.
  for (;;) {
    auto ext = r.text();
    if (!ext) return ext.error();
    if (ext->empty()) break;
    for (;;) {
      auto folder = r.text();
      if (!folder) return folder.error();
      if (folder->empty()) break;
      for (;;) {
        auto name = r.text();
        if (!name) return name.error();
        if (name->empty()) break;
        std::string path;
        if (!folder->empty()) {
          path.append(*folder);
          path += '/';
        }
        path.append(*name);
        path += '.';
        path.append(*ext);
        // Must come before the reads below, since u16() and u32() check nothing.
        if (!r.has(kEntryFixed)) return r.truncated(r.at());
        const std::size_t at = r.at();
        VpkEntry e;
        e.crc = u32(bytes, at);
        e.preloadSize = u16(bytes, at + 4);
        e.archive = u16(bytes, at + 6);
        e.offset = u32(bytes, at + 8);
        e.length = u32(bytes, at + 12);
        // A wrong terminator shows that the walk is out of step, before the bytes after it are
        // taken for preload data or names.
        if (u16(bytes, at + 16) != 0xffff)
          return errorf("vpk : entrée « {} » mal terminée à l'octet {}", path, at + 16);
        r.skip(kEntryFixed);
        if (!r.has(e.preloadSize)) return r.truncated(r.at());
        e.preloadAt = r.at();
        r.skip(e.preloadSize);
        // Asked only once the record is checked and skipped, so a refused entry still moves the
        // cursor on.
        if (!keep || keep(path)) {
          e.path = std::move(path);
          dir.entries.push_back(std::move(e));
        }
      }
    }
  }
  return dir;
}

Result<std::string> vpkEntryBytes(const VpkEntry& e, std::span<const std::uint8_t> directory,
                                  std::span<const std::uint8_t> rest) {
  // Checked again because this span need not be the one that was parsed. The first test keeps the
  // subtraction from wrapping.
  if (e.preloadAt > directory.size() || directory.size() - e.preloadAt < e.preloadSize)
    return errorf("vpk : données préchargées de « {} » hors du fichier", e.path);
  // An exact match: surplus bytes are refused too, and an entry of length 0 wants an empty `rest`.
  if (rest.size() != e.length)
    return errorf("vpk : « {} » tronqué ({} octets sur {})", e.path,
                  std::size_t{e.preloadSize} + rest.size(), e.size());
  std::string out;
  out.reserve(e.size());
  out.append(reinterpret_cast<const char*>(directory.data()) + e.preloadAt, e.preloadSize);
  out.append(reinterpret_cast<const char*>(rest.data()), rest.size());
  return out;
}

std::string vpkArchiveName(std::string_view directoryName, std::uint16_t archive) {
  constexpr std::string_view kSuffix = "_dir.vpk";
  if (directoryName.size() < kSuffix.size() ||
      directoryName.substr(directoryName.size() - kSuffix.size()) != kSuffix)
    return {};
  // Pads to three digits but never cuts: 3 gives "003", 1234 gives "1234". kVpkInDirectory would
  // be formatted like any number, so callers must test for it first.
  return fmt::format("{}_{:03}.vpk", directoryName.substr(0, directoryName.size() - kSuffix.size()),
                     archive);
}

}  // namespace brivo::hud
