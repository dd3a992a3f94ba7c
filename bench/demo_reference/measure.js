// Warm throughput of the reference demo reader over the fixture demos: the
// events Brivo's statistics read, asked in one pass over a buffer in memory.
const fs = require("fs");
const path = require("path");
const { parseEvents } = require("@laihoe/demoparser2");

const dir = process.argv[2];
const events = ["player_death", "player_blind", "player_hurt", "round_end",
  "round_announce_match_start", "begin_new_match"];
for (const name of ["14065.dem", "14160.dem"]) {
  const buf = fs.readFileSync(path.join(dir, name));
  for (let i = 0; i < 5; i++) parseEvents(buf, events);  // warm-up
  const runs = 40;
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < runs; i++) parseEvents(buf, events);
  const ms = Number(process.hrtime.bigint() - t0) / 1e6 / runs;
  console.log(`demoparser2 ${name}: ${ms.toFixed(2)} ms per parse, ${(buf.length / 1e6 / (ms / 1000)).toFixed(1)} MB/s`);
}
