#!/usr/bin/env python3
"""The watching half of scripts/soak.sh.

Runs beside a started service for a given time and checks, along the way and at the end:
- the process stays alive, and neither its log nor its own output holds a line other than the
  two start-up lines (any other line is a fault it reported);
- its open descriptors (/proc/PID/fd) and threads (/proc/PID/task) do not grow after warm-up;
- its resident memory does not grow after warm-up beyond a small allowance: the connection
  holders reuse a bounded set of programs, peers and ports, so the first-seen map and the GeoIP
  cache stop growing within the warm-up and nothing else should grow;
- history.csv holds, for every cycle it saw in /api/snapshot, exactly the connections that the
  cycle published, in the same order and with the same fields;
- every answer of /api/snapshot, /api/export.csv and /api/debug is complete and well formed.

Prints a table of figures and exits 1 when a check failed.
"""

import argparse
import csv
import http.client
import io
import json
import os
import re
import sys
import time
from datetime import datetime

PORT = 8765
HOST = "127.0.0.1"

# The only lines a healthy run writes: the start-up line and the serving line.
LOG_STAMP = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")
HEALTHY = [
    re.compile(r"^Parvel Vantorel \S+ starting$"),
    re.compile(r"^Parvel dashboard running on http://127\.0\.0\.1:8765/$"),
]

# Descriptors open at any moment vary with what the collector is doing (a child's pipes, the
# history file) and with the monitor's own connection, by about four. Eight more than the
# warm-up's highest count is growth: one leaked descriptor per cycle passes it in under a minute.
FD_SLACK = 8
# The server's worker threads are made at start; a request or a child may add a short-lived one.
THREAD_SLACK = 2
# Resident memory after warm-up may move by allocator noise (big JSON bodies are made and freed
# every half second); growth beyond this is a leak or an unbounded structure.
RSS_SLACK_KB = 4096
RSS_SLACK_RATIO = 0.10
# A cycle is two seconds plus its own work; none published for this long is a stalled collector.
STALL_SECONDS = 30


def parse_stamp(text):
    return datetime.fromisoformat(text.replace("Z", "+00:00"))


class Service:
    """The process under watch, read from /proc."""

    def __init__(self, pid):
        self.pid = pid

    def alive(self):
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                stat = f.read()
        except OSError:
            return False
        # The state letter follows the parenthesised name; a zombie has ended.
        return stat[stat.rindex(")") + 2] not in "ZX"

    def rss_kb(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def fds(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def threads(self):
        return len(os.listdir(f"/proc/{self.pid}/task"))


class Client:
    """One kept-alive connection to the dashboard, made again after a failure."""

    def __init__(self):
        self.conn = None
        self.failures = []

    def get(self, path):
        for attempt in range(2):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection(HOST, PORT, timeout=20)
                self.conn.request("GET", path, headers={"Host": f"{HOST}:{PORT}"})
                resp = self.conn.getresponse()
                body = resp.read()
                if resp.status != 200:
                    self.failures.append(f"{path}: status {resp.status}")
                    return None
                return body
            except (OSError, http.client.HTTPException) as e:
                if self.conn is not None:
                    self.conn.close()
                self.conn = None
                # The server may close a kept-alive connection between requests; one fresh
                # attempt tells that apart from a failing server.
                if attempt == 1:
                    self.failures.append(f"{path}: {e!r}")
        return None

    def close(self):
        if self.conn is not None:
            self.conn.close()
        self.conn = None


class LineScanner:
    """New complete lines of a growing text file."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.rest = b""

    def new_lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return []
        self.offset += len(data)
        data = self.rest + data
        cut = data.rfind(b"\n") + 1
        self.rest = data[cut:]
        return data[:cut].decode("utf-8", "replace").splitlines()


class History:
    """history.csv read as it grows, grouped into cycles by the shared time stamp of an append.

    A group is complete once a record with a later stamp follows it (appends are at least two
    seconds apart); the last group stays open until then.
    """

    def __init__(self, path):
        self.scanner = LineScanner(path)
        self.complete = []  # (stamp, datetime, [record tuple])
        self.open_group = None
        self.records = 0
        self.groups = 0
        self.bad = []

    def read(self):
        lines = self.scanner.new_lines()
        if not lines:
            return
        for row in csv.reader(io.StringIO("\n".join(lines) + "\n")):
            self.records += 1
            if len(row) != 10:
                self.bad.append(f"history record with {len(row)} fields: {row!r}")
                continue
            stamp, record = row[0], tuple(row[1:])
            if self.open_group and self.open_group[0] == stamp:
                self.open_group[2].append(record)
                continue
            try:
                when = parse_stamp(stamp)
            except ValueError:
                self.bad.append(f"history time stamp {stamp!r}")
                continue
            if self.open_group:
                if when <= self.open_group[1]:
                    self.bad.append(f"history stamp {stamp} not after {self.open_group[0]}")
                self.complete.append(self.open_group)
            self.open_group = (stamp, when, [record])
            self.groups += 1


def growth_per_hour(samples):
    """Least-squares slope of resident memory over time, in kB per hour."""
    n = len(samples)
    mean_t = sum(s[0] for s in samples) / n
    mean_r = sum(s[1] for s in samples) / n
    var = sum((s[0] - mean_t) ** 2 for s in samples)
    if var == 0:
        return 0.0
    return sum((s[0] - mean_t) * (s[1] - mean_r) for s in samples) / var * 3600


def record_of(c):
    """A snapshot connection as its history record (without the time stamp)."""
    return (c["program"], str(c["pid"]), c["protocol"], c["remote_ip"], c["remote_port"], c["state"],
            c["country"], c["org"], c["risk"])


class Matcher:
    """Pairs cycles seen in snapshots with history groups.

    A cycle stamps its connections at its start, publishes them and then appends them with the
    time of the append, before the next cycle starts two seconds later. So the group of a cycle
    with stamp S is the first group stamped at or after S, and it comes before the next cycle's S.
    Groups of cycles that no sample caught are counted, not compared.
    """

    def __init__(self):
        self.cycles = []  # (stamp, datetime, [record tuple]) in order, not yet paired
        self.compared = 0
        self.compared_records = 0
        self.unsampled = 0
        self.mismatches = []

    def add_cycle(self, stamp, records):
        self.cycles.append((stamp, parse_stamp(stamp), records))

    def pair(self, groups, final=False):
        while self.cycles and groups:
            stamp, when, records = self.cycles[0]
            gstamp, gwhen, grecords = groups[0]
            if gwhen < when:
                groups.pop(0)
                self.unsampled += 1
                continue
            if len(self.cycles) > 1 and self.cycles[1][1] <= gwhen:
                self.mismatches.append(f"cycle {stamp}: no history records before the next cycle")
                self.cycles.pop(0)
                continue
            if len(self.cycles) == 1 and not final:
                # The group might belong to a later cycle not sampled yet; wait for it.
                break
            groups.pop(0)
            self.cycles.pop(0)
            self.compared += 1
            self.compared_records += len(grecords)
            if grecords != records:
                self.mismatches.append(describe_mismatch(stamp, gstamp, records, grecords))


def describe_mismatch(stamp, gstamp, published, recorded):
    if len(published) != len(recorded):
        return f"cycle {stamp}: {len(published)} published, {len(recorded)} in history at {gstamp}"
    for i, (p, r) in enumerate(zip(published, recorded)):
        if p != r:
            return f"cycle {stamp}: record {i} published {p!r}, in history at {gstamp} {r!r}"
    return f"cycle {stamp}: differs"


def check_snapshot(body, problems):
    snap = json.loads(body)
    conns = snap["connections"] or []
    if snap["total_connections"] != len(conns):
        problems.append(f"snapshot total_connections {snap['total_connections']} with {len(conns)} listed")
    stamps = {c["last_seen"] for c in conns}
    if len(stamps) > 1:
        problems.append(f"one snapshot with several last_seen stamps: {sorted(stamps)}")
    return snap, conns


def check_export(body, problems):
    rows = list(csv.reader(io.StringIO(body.decode("utf-8"))))
    if not rows or len(rows[0]) != 15 or any(len(r) != 15 for r in rows):
        problems.append(f"CSV export with rows of other than 15 fields ({len(rows)} rows)")


def check_debug(body, problems):
    d = json.loads(body)
    if list(d) != ["data_dir", "log_file", "snapshot", "tips"]:
        problems.append(f"debug object with keys {list(d)}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--data", required=True, help="the service's data directory")
    ap.add_argument("--output", required=True, help="file holding the service's standard output and error")
    ap.add_argument("--seconds", type=float, required=True)
    ap.add_argument("--warmup", type=float, required=True)
    ap.add_argument("--steady", default="", help="PROGRAM=COUNT of a holder whose connections never change")
    ap.add_argument("--samples", default="", help="file for the resource samples (CSV)")
    args = ap.parse_args()

    svc = Service(args.pid)
    client = Client()
    history = History(os.path.join(args.data, "history.csv"))
    matcher = Matcher()
    logs = [LineScanner(os.path.join(args.data, "parvel.log")), LineScanner(args.output)]
    steady_program, steady_count = "", 0
    if args.steady:
        name, count = args.steady.split("=")
        steady_program, steady_count = name + ".exe", int(count)

    problems = []  # failed checks, with what was seen
    faults = []  # log lines other than the healthy ones
    samples = []  # (seconds, rss kB, fds, threads)
    keys, addresses = set(), set()
    keys_at_warmup = addresses_at_warmup = None
    last_cycle, cycles_seen = None, 0
    last_new_cycle = time.monotonic()
    previous_locals, appeared, disappeared = None, 0, 0
    steady_misses = 0
    exports = debugs = snapshots = 0
    died = False

    start = time.monotonic()
    next_proc = next_extra = next_logs = next_progress = start
    while True:
        now = time.monotonic()
        elapsed = now - start
        if elapsed >= args.seconds:
            break
        if not svc.alive():
            died = True
            problems.append(f"the service ended after {elapsed:.0f} s")
            break

        body = client.get("/api/snapshot")
        if body is not None:
            snapshots += 1
            snap, conns = check_snapshot(body, problems)
            if conns and conns[0]["last_seen"] != last_cycle:
                last_cycle = conns[0]["last_seen"]
                last_new_cycle = now
                cycles_seen += 1
                matcher.add_cycle(last_cycle, [record_of(c) for c in conns])
                for c in conns:
                    keys.add("|".join([c["protocol"], c["remote_ip"], c["remote_port"], c["program"], str(c["pid"])]))
                    addresses.add(c["remote_ip"])
                locals_now = {(c["program"], c["local"], c["remote"]) for c in conns}
                if previous_locals is not None:
                    appeared += len(locals_now - previous_locals)
                    disappeared += len(previous_locals - locals_now)
                previous_locals = locals_now
                if steady_program:
                    held = sum(1 for c in conns if c["program"] == steady_program and c["state"] == "Established")
                    if held != steady_count:
                        steady_misses += 1
        if now - last_new_cycle > STALL_SECONDS:
            problems.append(f"no new cycle published for {STALL_SECONDS} s (at {elapsed:.0f} s)")
            last_new_cycle = now

        if now >= next_proc:
            next_proc += 5
            try:
                sample = (elapsed, svc.rss_kb(), svc.fds(), svc.threads())
                samples.append(sample)
            except OSError:
                pass
            if elapsed >= args.warmup and keys_at_warmup is None:
                keys_at_warmup, addresses_at_warmup = len(keys), len(addresses)
        if now >= next_extra:
            next_extra += 10
            # Each on a connection of its own, closed afterwards, so that the server's
            # connection threads and sockets come and go throughout the run.
            once = Client()
            body = once.get("/api/export.csv")
            if body is not None:
                exports += 1
                check_export(body, problems)
            body = once.get("/api/debug")
            if body is not None:
                debugs += 1
                check_debug(body, problems)
            once.close()
            client.failures += once.failures
        if now >= next_logs:
            next_logs += 2
            for scanner in logs:
                for line in scanner.new_lines():
                    m = LOG_STAMP.match(line)
                    if not m or not any(h.match(m.group(1)) for h in HEALTHY):
                        faults.append(f"{os.path.basename(scanner.path)}: {line}")
        history.read()
        matcher.pair(history.complete)
        if now >= next_progress:
            next_progress += 60
            if samples:
                _, rss, fds, thr = samples[-1]
                print(f"soak: {elapsed:5.0f} s  cycles {history.groups}  records {history.records}  "
                      f"rss {rss / 1024:.1f} MB  fds {fds}  threads {thr}  "
                      f"mismatches {len(matcher.mismatches)}  faults {len(faults)}", file=sys.stderr, flush=True)
        time.sleep(max(0.0, 0.5 - (time.monotonic() - now)))

    # Let the last sampled cycle's append land, then pair everything that is complete.
    if not died:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            history.read()
            if matcher.cycles and history.open_group and history.open_group[1] > matcher.cycles[-1][1]:
                break
            time.sleep(0.5)
        for scanner in logs:
            for line in scanner.new_lines():
                m = LOG_STAMP.match(line)
                if not m or not any(h.match(m.group(1)) for h in HEALTHY):
                    faults.append(f"{os.path.basename(scanner.path)}: {line}")
    history.read()
    if history.open_group and matcher.cycles and history.open_group[1] > matcher.cycles[-1][1]:
        # A later group exists, so every sampled cycle's group is complete.
        history.complete.append(history.open_group)
        history.open_group = None
    matcher.pair(history.complete, final=True)
    # Cycles whose append had not landed when the run stopped are not judged.
    uncompared = len(matcher.cycles)

    if args.samples:
        with open(args.samples, "w") as f:
            f.write("seconds,rss_kb,fds,threads\n")
            for s in samples:
                f.write(f"{s[0]:.0f},{s[1]},{s[2]},{s[3]}\n")

    # Resource checks: the warm-up's figures against everything after it. Resident memory moves
    # by a few megabytes from one sample to the next (bodies of a megabyte or more are made and
    # freed all the time), so the baseline is the highest value of the warm-up's last minute and
    # the end figure the median of the last minute.
    warm = [s for s in samples if s[0] < args.warmup]
    after = [s for s in samples if s[0] >= args.warmup]
    rss_base = rss_end = slope = None
    if not warm or len(after) < 2:
        problems.append("too few resource samples to judge growth (run longer than the warm-up)")
    else:
        warm_fds = max(s[2] for s in warm)
        warm_threads = max(s[3] for s in warm)
        rss_base = max(s[1] for s in warm if s[0] >= args.warmup - 60)
        tail = sorted(s[1] for s in after if s[0] >= after[-1][0] - 60)
        rss_end = tail[len(tail) // 2]
        slope = growth_per_hour(after)
        rss_limit = rss_base + max(RSS_SLACK_KB, rss_base * RSS_SLACK_RATIO)
        if max(s[2] for s in after) > warm_fds + FD_SLACK:
            problems.append(f"open descriptors grew: at most {warm_fds} in warm-up, {max(s[2] for s in after)} later")
        if max(s[3] for s in after) > warm_threads + THREAD_SLACK:
            problems.append(f"threads grew: at most {warm_threads} in warm-up, {max(s[3] for s in after)} later")
        if rss_end > rss_limit:
            problems.append(f"resident memory grew: {rss_base / 1024:.1f} MB at the end of warm-up, "
                            f"{rss_end / 1024:.1f} MB in the last minute (allowed {rss_limit / 1024:.1f} MB)")
    if keys_at_warmup is not None and (len(keys) > keys_at_warmup or len(addresses) > addresses_at_warmup):
        problems.append(f"connection keys or addresses still new after warm-up ({keys_at_warmup} -> {len(keys)} keys, "
                        f"{addresses_at_warmup} -> {len(addresses)} addresses): memory growth cannot be judged")

    problems += client.failures
    problems += history.bad
    if faults:
        problems.append(f"{len(faults)} fault lines in the log or output, first: {faults[0]}")
    if matcher.mismatches:
        problems.append(f"{len(matcher.mismatches)} cycles whose history differs from the snapshot, first: "
                        f"{matcher.mismatches[0]}")
    if matcher.compared == 0:
        problems.append("no cycle could be compared with the history file")
    elif matcher.unsampled > max(2, matcher.compared // 50):
        problems.append(f"{matcher.unsampled} history cycles were never seen in a snapshot (sampling fell behind)")
    if steady_program and steady_misses:
        problems.append(f"{steady_misses} cycles did not list all {steady_count} connections of {steady_program}, "
                        "which never change")

    def mb(kb):
        return f"{kb / 1024:.1f}"

    rows = [("run", f"{samples[-1][0]:.0f} s, warm-up {args.warmup:.0f} s" if samples else "-")]
    if samples:
        first, last = samples[0], samples[-1]
        wend = warm[-1] if warm else first
        rows += [
            ("resident memory, MB: start / after warm-up / end / max",
             f"{mb(first[1])} / {mb(wend[1])} / {mb(last[1])} / {mb(max(s[1] for s in samples))}"),
        ]
        if rss_base is not None:
            rows += [
                ("resident memory, MB: warm-up baseline / last-minute median / trend after warm-up",
                 f"{mb(rss_base)} / {mb(rss_end)} / {slope / 1024:+.1f} MB per hour"),
            ]
        rows += [
            ("open descriptors: start / after warm-up / end / max",
             f"{first[2]} / {wend[2]} / {last[2]} / {max(s[2] for s in samples)}"),
            ("threads: start / after warm-up / end / max",
             f"{first[3]} / {wend[3]} / {last[3]} / {max(s[3] for s in samples)}"),
        ]
    rows += [
        ("cycles in history / seen in snapshots", f"{history.groups} / {cycles_seen}"),
        ("history records", f"{history.records}"),
        ("cycles compared / their records", f"{matcher.compared} / {matcher.compared_records}"),
        ("history cycles not sampled / sampled cycles not judged", f"{matcher.unsampled} / {uncompared}"),
        ("mismatched cycles", f"{len(matcher.mismatches)}"),
        ("connections appeared / gone between cycles", f"{appeared} / {disappeared}"),
        ("distinct connection keys / remote addresses", f"{len(keys)} / {len(addresses)}"),
        ("snapshots / CSV exports / debug answers read", f"{snapshots} / {exports} / {debugs}"),
        ("failed requests", f"{len(client.failures)}"),
        ("fault lines in log and output", f"{len(faults)}"),
    ]
    if steady_program:
        rows.append((f"cycles missing a connection of {steady_program}", f"{steady_misses}"))
    width = max(len(r[0]) for r in rows)
    print()
    for name, value in rows:
        print(f"  {name:<{width}}  {value}")
    print()
    for m in matcher.mismatches[:5]:
        print(f"soak: mismatch: {m}", file=sys.stderr)
    for f in faults[:10]:
        print(f"soak: fault line: {f}", file=sys.stderr)
    if problems:
        for p in problems:
            print(f"soak: FAILED: {p}", file=sys.stderr)
        return 1
    print("soak: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
