#pragma once
// A real demo of the fixtures (de_nuke, with its match start) with a packet
// of game events grafted before its end: team changes, flashes, damage,
// kills and two round ends between the recording's own players.
#include <cstdint>
#include <string>
#include <vector>

namespace brivo::test {

std::vector<uint8_t> fixtureDemo(const std::string& name);

struct GraftedDemo {
  std::vector<uint8_t> bytes;  // empty when the fixture lacks what is needed
  uint64_t humanSteamId = 0;   // the only player with a SteamID; bots have 0
};

GraftedDemo graftedDemo();

}  // namespace brivo::test
