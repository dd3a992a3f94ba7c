#pragma once
// Builds a filler clip from an FLV file.
#include <cstdint>
#include <filesystem>
#include <span>

#include "common/result.h"
#include "relay/packet.h"

namespace brivo::rtmp {

// Builds a filler clip from a whole FLV file in memory: the AVC and AAC
// sequence headers (the last of each wins), every other audio and video tag
// as a frame in file order, and the loop length (largest timestamp minus the
// first tag's). Errors: "ce n'est pas un fichier FLV valide",
// "aucune frame trouvée dans le clip généré".
Result<Filler> parseFLV(std::span<const std::uint8_t> data);
// Reads `path` whole and parses it.
Result<Filler> parseFLVFile(const std::filesystem::path& path);

}  // namespace brivo::rtmp
