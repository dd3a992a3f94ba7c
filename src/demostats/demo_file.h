#pragma once
// Demo statistics read from the game's demo files on disk.
#include <filesystem>
#include <ostream>

#include "common/log.h"
#include "common/result.h"
#include "demo/history.h"

namespace brivo::demostats {

// Parses one demo file, read in pieces. Fails only when the file cannot be
// opened; a damaged demo logs a warning and returns what was gathered before
// the damage.
Result<demo::DemoHistory> parseDemoFile(const std::filesystem::path& path, Logger& log);

// The map name from a demo file's header; empty when it cannot be read.
std::string demoFileMapName(const std::filesystem::path& path);

// The command-line dump: parses the demo and writes its history as JSON,
// whole or as far as it could be read. The status says whether the demo was
// read to its end without an error, for the program's exit code.
Status debugParseDemo(const std::filesystem::path& path, Logger& log, std::ostream& out);

}  // namespace brivo::demostats
