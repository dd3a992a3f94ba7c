#!/usr/bin/env python3
"""Hostile and ordinary load beside bench/soak's stream, for DURATION seconds.

  - RTMP churners: sockets to the OBS port that never send a byte and
    reconnect the moment Brivo closes them (a local program in the way;
    CHURN_DELAY=s waits that long first, to spare the machine's CPU);
  - slow bodies: POST heads announcing 900 kB, then one byte every 25 s,
    reopened as soon as they are dropped, against both web servers;
  - a /status prober (twice a second, one request at a time) and a game-state
    poster (once a second) timing every answer.

Writes a JSON summary to the given file when the time is up.

  soak-load.py OBS_PORT CONTROL_PORT HUD_PORT GSI_TOKEN POST_FILE DURATION OUT
"""
import asyncio
import json
import os
import sys
import time

obs_port, control_port, hud_port = (int(a) for a in sys.argv[1:4])
token, post_file, duration, out = sys.argv[4], sys.argv[5], float(sys.argv[6]), sys.argv[7]
churners = 9
# Pause before a churner reconnects (CHURN_DELAY seconds, 0 = at once).
churn_delay = float(os.environ.get("CHURN_DELAY", "0"))
slow_bodies = 128

stats = {
    "churner_connects": 0,
    "slow_body_opens": 0,
    "slow_body_drops": 0,
    "status": {"ok": 0, "failed": 0, "latencies_ms": []},
    "game_post": {"ok": 0, "failed": 0, "latencies_ms": []},
}
deadline = time.monotonic() + duration


async def churner():
    while time.monotonic() < deadline:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", obs_port)
        except OSError:
            await asyncio.sleep(0.05)
            continue
        stats["churner_connects"] += 1
        try:
            # Never send: wait until Brivo closes us, then come right back.
            await asyncio.wait_for(reader.read(65536), deadline - time.monotonic())
            while await asyncio.wait_for(reader.read(65536), deadline - time.monotonic()):
                pass
        except (OSError, asyncio.TimeoutError):
            pass
        writer.close()
        await asyncio.sleep(churn_delay)


async def slow_body(port, path):
    while time.monotonic() < deadline:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            await asyncio.sleep(0.2)
            continue
        stats["slow_body_opens"] += 1
        try:
            writer.write(
                f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                "Content-Type: application/json\r\nContent-Length: 900000\r\n\r\n{".encode()
            )
            await writer.drain()
            while time.monotonic() < deadline:
                # One byte every 25 s; a closed connection shows as EOF.
                try:
                    got = await asyncio.wait_for(reader.read(4096), 25)
                    if not got:
                        raise ConnectionError
                except asyncio.TimeoutError:
                    pass
                writer.write(b" ")
                await writer.drain()
        except (OSError, ConnectionError):
            stats["slow_body_drops"] += 1
        writer.close()


async def timed_request(port, request, into):
    start = time.monotonic()
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(request)
        await writer.drain()
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
        writer.close()
        ok = head.startswith(b"HTTP/1.1 200")
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
        ok = False
    into["ok" if ok else "failed"] += 1
    if ok:
        into["latencies_ms"].append((time.monotonic() - start) * 1000)


async def prober():
    request = (
        f"GET /status HTTP/1.1\r\nHost: 127.0.0.1:{control_port}\r\nConnection: close\r\n\r\n"
    ).encode()
    while time.monotonic() < deadline:
        await timed_request(control_port, request, stats["status"])
        await asyncio.sleep(0.5)


async def poster():
    body = json.load(open(post_file))
    body["auth"] = {"token": token}
    data = json.dumps(body).encode()
    request = (
        f"POST / HTTP/1.1\r\nHost: 127.0.0.1:{hud_port}\r\nContent-Type: application/json\r\n"
        f"Content-Length: {len(data)}\r\nConnection: close\r\n\r\n"
    ).encode() + data
    while time.monotonic() < deadline:
        await timed_request(hud_port, request, stats["game_post"])
        await asyncio.sleep(1)


def summary(part):
    lat = sorted(part.pop("latencies_ms"))
    if lat:
        part["p50_ms"] = round(lat[len(lat) // 2], 1)
        part["p99_ms"] = round(lat[min(len(lat) - 1, int(len(lat) * 0.99))], 1)
        part["max_ms"] = round(lat[-1], 1)
    return part


async def main():
    tasks = [churner() for _ in range(churners)]
    tasks += [slow_body(control_port, "/config") for _ in range(slow_bodies // 2)]
    tasks += [slow_body(hud_port, "/") for _ in range(slow_bodies // 2)]
    tasks += [prober(), poster()]
    await asyncio.gather(*tasks)


asyncio.run(main())
summary(stats["status"])
summary(stats["game_post"])
json.dump(stats, open(out, "w"), indent=1)
