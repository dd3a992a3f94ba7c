#!/usr/bin/env python3
"""Starts and watches Linux programs for a Windows test running under Wine.

Wine starts a Linux program from CreateProcess but hands back no handle to
wait on or to end it, so the Windows side of tests/support asks this helper
instead, over loopback, one JSON object per line:
  {"op": "start", "argv": [...], "log": "/path" or "", "env": ["K=V", ...]}
      -> {"id": n} or {"error": "..."}
  {"op": "poll", "id": n} -> {"running": true} or {"running": false, "code": c}
  {"op": "kill", "id": n} -> {"ok": true}
Every program it started is killed (with its process group) when it ends.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import threading

procs = {}
lock = threading.Lock()


def handle(req):
    op = req.get("op")
    if op == "start":
        env = dict(os.environ)
        for kv in req.get("env", []):
            k, _, v = kv.partition("=")
            env[k] = v
        log = req.get("log") or os.devnull
        try:
            out = open(log, "ab")
            p = subprocess.Popen(req["argv"], stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=subprocess.STDOUT, env=env, start_new_session=True)
            out.close()
        except OSError as e:
            return {"error": str(e)}
        with lock:
            pid = p.pid
            procs[pid] = p
        return {"id": pid}
    p = procs.get(req.get("id"))
    if p is None:
        return {"error": "unknown id"}
    if op == "poll":
        code = p.poll()
        return {"running": True} if code is None else {"running": False, "code": code}
    if op == "kill":
        kill(p)
        return {"ok": True}
    return {"error": "unknown op"}


def kill(p):
    if p.poll() is None:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except OSError:
            pass
        p.wait()


def serve(conn):
    with conn, conn.makefile("rwb") as f:
        for line in f:
            try:
                answer = handle(json.loads(line))
            except (ValueError, KeyError) as e:
                answer = {"error": str(e)}
            f.write((json.dumps(answer) + "\n").encode())
            f.flush()


def main():
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print(srv.getsockname()[1], flush=True)
    # Ends when the caller closes our stdin.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(cleanup())), daemon=True).start()
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def cleanup():
    with lock:
        for p in procs.values():
            kill(p)
    return 0


if __name__ == "__main__":
    main()
