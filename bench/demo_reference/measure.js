// Warm throughput of the reference demo reader over demo files: the events
// Brivo's statistics read, asked in one pass over a buffer in memory, the
// same buffer again and again after a warm-up.
//   node measure.js <demo>...
const fs = require("fs");
const path = require("path");
const { parseEvents } = require("@laihoe/demoparser2");

const events = ["player_death", "player_blind", "player_hurt", "round_end",
  "round_announce_match_start", "begin_new_match"];
for (const file of process.argv.slice(2)) {
  const name = path.basename(file);
  const buf = fs.readFileSync(file);
  const mb = buf.length / 1e6;
  try {
    for (let i = 0; i < 2; i++) parseEvents(buf, events);  // warm-up
    // At least three parses and about two seconds of them.
    const times = [];
    const cpu0 = process.cpuUsage();
    const start = process.hrtime.bigint();
    while (times.length < 3 || (times.length < 40 && Number(process.hrtime.bigint() - start) < 2e9)) {
      const t0 = process.hrtime.bigint();
      parseEvents(buf, events);
      times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    const cpu = process.cpuUsage(cpu0);
    const cpuMs = (cpu.user + cpu.system) / 1000 / times.length;
    times.sort((a, b) => a - b);
    const ms = times[Math.floor(times.length / 2)];
    console.log(`demoparser2 ${name} (${mb.toFixed(1)} MB): ${ms.toFixed(2)} ms per parse (median of ${times.length}; CPU ${cpuMs.toFixed(2)} ms, all threads), ` +
      `${(mb / (ms / 1000)).toFixed(1)} MB/s, peak RSS so far ${(process.resourceUsage().maxRSS / 1024).toFixed(0)} MB`);
  } catch (e) {
    console.log(`demoparser2 ${name} (${mb.toFixed(1)} MB): fails: ${e.message || e}`);
  }
}
