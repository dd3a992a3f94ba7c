#pragma once
// Valve's pak files (".vpk", versions 1 and 2): the directory file
// ("pak01_dir.vpk") lists every file of the pack with where its bytes are:
// the first bytes may be kept in the directory itself (preload), the rest
// in the directory's own data section or in one of the numbered archives
// beside it ("pak01_000.vpk", "pak01_001.vpk"...).
// Pure: parses byte spans, does no I/O. Every size read from the input is
// checked against the bytes given before anything is kept, so a hostile
// file costs at most its own size.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace brivo::hud {

inline constexpr std::uint32_t kVpkSignature = 0x55aa1234;
// Archive number of an entry whose bytes sit in the directory file's data
// section.
inline constexpr std::uint16_t kVpkInDirectory = 0x7fff;
// Enough bytes to read either header.
inline constexpr std::size_t kVpkHeaderMax = 28;

struct VpkHeader {
  std::uint32_t version = 0;   // 1 or 2
  std::size_t headerSize = 0;  // 12 (version 1) or 28 (version 2)
  std::uint32_t treeSize = 0;  // bytes of the directory tree after the header
  // Where the directory file's data section begins (header + tree).
  std::size_t dataStart() const { return headerSize + treeSize; }
};

// The header at the start of a directory file. Errors: "vpk : en-tête
// tronqué", "vpk : signature inconnue", "vpk : version N non prise en charge".
Result<VpkHeader> parseVpkHeader(std::span<const std::uint8_t> bytes);

struct VpkEntry {
  std::string path;           // "resource/overviews/de_dust2.txt"
  std::uint32_t crc = 0;      // CRC-32 of the whole file
  std::uint16_t archive = 0;  // archive number, or kVpkInDirectory
  std::uint32_t offset = 0;   // in the archive (or the data section)
  std::uint32_t length = 0;   // bytes there, after the preload bytes
  std::size_t preloadAt = 0;  // offset of the preload bytes in the directory file
  std::uint16_t preloadSize = 0;
  std::size_t size() const { return std::size_t{preloadSize} + length; }
};

struct VpkDirectory {
  VpkHeader header;
  std::vector<VpkEntry> entries;  // in file order
};

// The directory of a pak: `bytes` holds the directory file from its start,
// at least through its tree (header.dataStart() bytes). `keep` picks the
// entries kept by path (all when empty); the whole tree is checked anyway.
// Errors: the header's, "vpk : arborescence de N octets au-delà du fichier
// (M octets)", "vpk : arborescence tronquée à l'octet N", "vpk : entrée
// « chemin » mal terminée à l'octet N".
Result<VpkDirectory> parseVpkDirectory(std::span<const std::uint8_t> bytes,
                                       const std::function<bool(std::string_view)>& keep = {});

// The whole content of an entry: its preload bytes, taken from `directory`
// (the directory file's bytes, through its tree at least), then `rest`, the
// entry's `length` bytes read from its archive (or the data section).
// Errors: "vpk : données préchargées de « chemin » hors du fichier",
// "vpk : « chemin » tronqué (N octets sur M)".
Result<std::string> vpkEntryBytes(const VpkEntry& e, std::span<const std::uint8_t> directory,
                                  std::span<const std::uint8_t> rest);

// The numbered archive beside a directory file: "pak01_dir.vpk", 3 ->
// "pak01_003.vpk". A directory name not ending in "_dir.vpk" has no archives:
// empty.
std::string vpkArchiveName(std::string_view directoryName, std::uint16_t archive);

}  // namespace brivo::hud
