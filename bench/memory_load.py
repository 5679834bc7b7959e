#!/usr/bin/env python3
"""Mixed load on one running program, for bench/memory.sh:

    memory_load.py URL SECONDS

for SECONDS, all at once: readers loading the app's pages (a new connection every few requests,
as browsers open them), map blocks read by ranges through the map range server, documents and
missing files fetched through from the content site, a full download followed by a clear every
JOB_PERIOD seconds (BENCH_JOB_PERIOD, default 40), and ABUSE_PER_MINUTE (BENCH_ABUSE, 50)
abusive connections a minute: half send half a header and go silent, half ask for the map
archive whole and never read. The content site may be stopped meanwhile (memory.sh does that);
failures are counted, never fatal. Prints one line of counts at the end.
"""
import http.client
import json
import os
import random
import re
import socket
import sys
import threading
import time

url, seconds = sys.argv[1], float(sys.argv[2])
host, port = re.match(r"http://([^:/]+):(\d+)", url).groups()
port = int(port)
job_period = float(os.environ.get("BENCH_JOB_PERIOD", "40"))
abuse_per_minute = float(os.environ.get("BENCH_ABUSE", "50"))
end = time.monotonic() + seconds
counts = {"pages": 0, "blocks": 0, "fetched": 0, "jobs": 0, "clears": 0, "abusive": 0, "failed": 0}
lock = threading.Lock()


def count(what):
    with lock:
        counts[what] += 1


def connect():
    return http.client.HTTPConnection(host, port, timeout=30)


index = connect()
index.request("GET", "/")
token = re.search(r'"token":"([0-9a-f]{64})"', index.getresponse().read().decode()).group(1)
index.close()


def control(body=None):
    c = connect()
    try:
        headers = {"X-Vorix-Token": token}
        if body is None:
            c.request("GET", "/_vorix/desktop", headers=headers)
        else:
            headers["Content-Type"] = "application/json"
            c.request("POST", "/_vorix/desktop", body=json.dumps(body), headers=headers)
        return json.loads(c.getresponse().read() or b"{}")
    finally:
        c.close()


def reader(paths, what, ranged=False):
    c, used = None, 0
    while time.monotonic() < end:
        try:
            if c is None or used >= random.randint(3, 12):
                if c:
                    c.close()
                c, used = connect(), 0
            headers = {}
            path = random.choice(paths)
            if ranged:
                start = random.randrange(0, 7 * 1024 * 1024, 16384)
                headers["Range"] = "bytes=%d-%d" % (start, start + random.choice((16383, 65535, 262143)))
            c.request("GET", path, headers=headers)
            c.getresponse().read()
            used += 1
            count(what)
        except Exception:
            count("failed")
            if c:
                c.close()
            c = None
            time.sleep(0.2)
        time.sleep(random.uniform(0, 0.02))


def jobs():
    while time.monotonic() < end:
        began = time.monotonic()
        try:
            control({"action": "full"})
            count("jobs")
            while time.monotonic() < min(end, began + job_period * 0.75):
                if control().get("phase") in ("ready", "error"):
                    break
                time.sleep(0.5)
            control({"action": "clear"})
            count("clears")
        except Exception:
            count("failed")
        time.sleep(max(0.0, began + job_period - time.monotonic()))


def abusive():
    held = []
    gap = 60.0 / abuse_per_minute
    n = 0
    while time.monotonic() < end:
        try:
            s = socket.create_connection((host, port), timeout=5)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            if n % 2:
                s.sendall(b"GET /index.html HTTP/1.1\r\nHost: " + host.encode())
            else:
                s.sendall(b"GET /data/map/atlas.pmtiles HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (host.encode(), port))
            held.append((time.monotonic() + random.uniform(5, 30), s))
            count("abusive")
        except OSError:
            count("failed")
        n += 1
        now = time.monotonic()
        for entry in [e for e in held if e[0] <= now]:
            entry[1].close()
            held.remove(entry)
        time.sleep(gap)
    for _, s in held:
        s.close()


pages = ["/", "/index.html", "/app.js", "/styles.css", "/assets/panel.js", "/assets/reader.js",
         "/assets/reader.css", "/data/catalogue.json", "/app-shell.json", "/icons/icon.svg"]
documents = ["/data/portals/lighthouse/01-the-lamp-room.txt", "/data/portals/lighthouse/02-a-night-of-fog.txt",
             "/data/portals/garden/01-seeds-and-soil.txt", "/data/portals/garden/02-water-and-weather.txt",
             "/data/portals/garden/03-the-harvest-table.txt", "/data/portals/river-notes/01-where-the-river-begins.txt",
             "/data/assets/garden.png", "/data/assets/river.png", "/data/assets/lighthouse.png"]
documents += ["/data/portals/garden/missing-%d.txt" % i for i in range(20)]
threads = [threading.Thread(target=reader, args=(pages, "pages")) for _ in range(6)]
threads += [threading.Thread(target=reader, args=(["/data/map/atlas.pmtiles"], "blocks", True)) for _ in range(4)]
threads += [threading.Thread(target=reader, args=(documents, "fetched")) for _ in range(3)]
threads += [threading.Thread(target=jobs), threading.Thread(target=abusive)]
for t in threads:
    t.daemon = True
    t.start()
for t in threads:
    t.join(seconds + 60)
print(" ".join("%s=%d" % kv for kv in counts.items()))
