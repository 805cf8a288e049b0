"""The report maker of the performance suite, and the form of what bench/run records.

Reads the JSON lines bench/run writes (one per measured point, scenario, process death, profile)
and makes a Markdown report with its plots: each target with its measured ratio, the tables
behind them, the projections of the many-connections scenario. Everything above the report's
marker line is made here; what is below it (the notes) is kept when it is made again.

Python 3 standard library only; gnuplot for the plots where it is installed.
"""

import json
import math
import os
import re
import shutil
import statistics
import subprocess
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SMALL_PARAMS = 32
KEY_CONNS = [64, 256]  # the counts the targets are judged at; repeated in the second round
NOTES_MARK = "<!-- Everything below this line is kept when the report is regenerated. -->"
KIB = 1024.0
MIB = 1024.0 * 1024.0


def say(text):
    print(text, flush=True)


# ---------------------------------------------------------------------------------------------
# What is recorded

# Absolute paths in a text: at its start or after a blank, a quote or '=' (so not the path of a
# ws:// URL).
PATH_IN_TEXT = re.compile(r"(?<![^\s'\"=])/[^\s'\"]+")
# Paths that are the same on every Debian machine, so they may stay as they are.
SYSTEM_DIRS = ("/usr/", "/bin/", "/sbin/", "/lib/", "/lib64/", "/etc/", "/opt/", "/proc/", "/sys/",
               "/dev/")


def portable(text):
    """The text with this machine's paths taken out: a path inside the repository becomes relative
    to it, any other one (a temporary folder, another checkout) just the program's or file's
    name. Results and reports are committed, and must read the same from any checkout."""
    def one(match):
        path = match.group(0)
        if path.startswith(SYSTEM_DIRS):
            return path
        full = os.path.normpath(path)
        if full == REPO or full.startswith(REPO + os.sep):
            return os.path.relpath(full, REPO)
        return os.path.basename(full) or path
    return PATH_IN_TEXT.sub(one, text)


def portable_record(value):
    """Every text in a record, at any depth, made portable."""
    if isinstance(value, str):
        return portable(value)
    if isinstance(value, list):
        return [portable_record(v) for v in value]
    if isinstance(value, dict):
        return {k: portable_record(v) for k, v in value.items()}
    return value


def trouble(res):
    """Errors, wrong answers and connections lost or never made, in one result."""
    return sum(res.get(k, 0) for k in ("errors", "wrong", "dropped", "conn_failures"))


class Results:
    """One results file, by kind of record."""

    def __init__(self, path):
        self.header, self.points, self.memory, self.died, self.profiles = None, [], [], [], []
        self.many, self.big, self.skipped, self.storm, self.paced = [], [], [], [], []
        kinds = {"point": self.points, "memory": self.memory, "died": self.died,
                 "profile": self.profiles, "many": self.many, "big": self.big,
                 "scaling-skipped": self.skipped, "storm": self.storm, "paced": self.paced}
        with open(path) as f:
            for line in f:
                line = line.strip()
                if not line:
                    continue
                r = json.loads(line)
                if r.get("kind") == "run":
                    self.header = r
                elif r.get("kind") in kinds:
                    kinds[r["kind"]].append(r)


# ---------------------------------------------------------------------------------------------
# Figures

def mean_of(points, gw, scenario, conns, fn):
    vals = [fn(p) for p in points if p["gateway"] == gw and p["scenario"] == scenario
            and p.get("conns") == conns and "failed" not in p]
    vals = [v for v in vals if v is not None]
    return statistics.mean(vals) if vals else None


def watched(p, name, key):
    for w in p.get("watch", []):
        if w["name"] == name:
            return w.get(key)
    return None


def gw_watch(p, key):
    return watched(p, "gateway", key)


def fmt_num(v, digits=0):
    if v is None:
        return "–"
    if digits == 0:
        return "{:,.0f}".format(v)
    return "{:,.{d}f}".format(v, d=digits)


def fmt_ratio(v):
    return "–" if v is None else "%.2f" % v


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


# What one point measured, by metric name.
POINT_METRICS = {"rate": lambda p: p.get("rate"),
                 "p99": lambda p: p.get("lat_us", {}).get("p99"),
                 "cpu": lambda p: gw_watch(p, "cpu_us_per_req")}

# A helper process counts as the limit of a point when it was this busy.
BACKEND_LIMIT = 0.9   # of its cores
LOADGEN_LIMIT = 0.85  # of its threads


class Figures:
    """The numbers the report is made of, averaged over the rounds."""

    def __init__(self, results):
        self.points = results.points
        self.memory = results.memory
        self.many = results.many
        self.big = results.big
        self.paced = results.paced
        self.gateways = []
        for p in self.points + self.many + self.big + self.paced:
            if p["gateway"] not in self.gateways:
                self.gateways.append(p["gateway"])

    def rate(self, gw, scenario, conns):
        return mean_of(self.points, gw, scenario, conns, POINT_METRICS["rate"])

    def p99(self, gw, scenario, conns):
        return mean_of(self.points, gw, scenario, conns, POINT_METRICS["p99"])

    def cpu(self, gw, scenario, conns):
        return mean_of(self.points, gw, scenario, conns, POINT_METRICS["cpu"])

    def per_round(self, metric, ours, theirs, scenario, conns):
        """Ratios of one metric, ours over theirs, for each round in which both have a point
        (conns None: any connection count)."""
        def values(gw):
            return {p.get("round"): metric(p) for p in self.points
                    if p["gateway"] == gw and p["scenario"] == scenario
                    and conns in (None, p.get("conns")) and "failed" not in p}
        mine, other = values(ours), values(theirs)
        rounds = sorted(r for r in mine if r in other and mine[r] is not None and other[r])
        return [mine[r] / other[r] for r in rounds]

    def created(self, gw, scenario, conns):
        """Backend clients the gateway announced creating, per answered request."""
        def per(p):
            answered = p.get("requests", 0) + p.get("unmeasured", 0)
            return p.get("log_clients_created", 0) / answered if answered else None
        return mean_of(self.points, gw, scenario, conns, per)

    def idle(self, gw):
        for p in self.points:
            if p["gateway"] == gw and p["scenario"] == "idle" and "failed" not in p:
                return p
        return None

    def churn(self, gw):
        vals = [p.get("rate") for p in self.points
                if p["gateway"] == gw and p["scenario"] == "churn" and "failed" not in p]
        return statistics.mean(vals) if vals else None

    def hwm(self, gw):
        vals = [m["hwm_kib"] for m in self.memory if m["gateway"] == gw and m["batch"] != "idle"]
        return max(vals) if vals else None

    def trouble(self, gw):
        """Everything that went wrong for one gateway: in points, scenarios, failed points."""
        def of(r):
            t = trouble(r) + (1 if "failed" in r else 0)
            return t + r.get("burst", {}).get("unanswered", 0)
        return sum(of(r) + paced_trouble(r) for r in self.points + self.many + self.big +
                   self.paced if r["gateway"] == gw)

    def conns(self, scenario):
        return sorted({p["conns"] for p in self.points if p["scenario"] == scenario})

    def paced_points(self):
        """(connections, rate per connection) of every paced point, in the order they ran."""
        out = []
        for p in self.paced:
            key = (p["conns"], p["rate_per_conn"])
            if key not in out:
                out.append(key)
        return out

    def paced_of(self, gw, point):
        """The paced results of one gateway at one point, one per round, failed ones too."""
        return sorted((p for p in self.paced if p["gateway"] == gw
                       and (p["conns"], p["rate_per_conn"]) == point), key=lambda p: p["round"])

    def paced_mean(self, gw, point, fn):
        vals = [fn(p) for p in self.paced_of(gw, point) if "failed" not in p]
        vals = [v for v in vals if v is not None]
        return statistics.mean(vals) if vals else None

    def many_of(self, gw):
        return next((m for m in self.many if m["gateway"] == gw), None)

    def big_of(self, gw, shape):
        return next((b for b in self.big if b["gateway"] == gw and b["shape"] == shape), None)

    def scaling(self, gw):
        """{gateway cores: {conns: point}} of the scaling scenario."""
        out = {}
        for p in self.points:
            if p["gateway"] == gw and p["scenario"] == "scaling" and "failed" not in p:
                out.setdefault(p["gw_cores"], {})[p["conns"]] = p
        return dict(sorted(out.items()))


def helpers_busy(p):
    """(backend cores busy, its cores, load generator cores busy, its threads) of one point."""
    layout = p.get("layout", {})
    window = p.get("window_s") or 0
    lg = p.get("loadgen_cpu_s", 0) / window if window else None
    return watched(p, "backend", "cpu_cores"), layout.get("be_n"), lg, p.get("threads")


def limited_by(p):
    """What other than the gateway limited a point, if anything: the backend or the load
    generator, judged by how busy they were."""
    be, be_n, lg, lg_n = helpers_busy(p)
    out = []
    if be is not None and be_n and be >= BACKEND_LIMIT * be_n:
        out.append("backend")
    if lg is not None and lg_n and lg >= LOADGEN_LIMIT * lg_n:
        out.append("load generator")
    return out


def big_figures(b):
    """The figures a big-message burst is judged by, in MiB; None where it failed."""
    burst = b.get("burst")
    if not burst or "failed" in b:
        return None
    before = burst["rss_kib_before"] / KIB
    peak = max(burst["peak_rss_kib"], burst["hwm_kib"] if burst.get("hwm_reset") else 0) / KIB
    flight = burst["request_bytes"] / MIB
    after = burst["rss_kib_after"] / KIB
    return {"before": before, "peak": peak, "flight": flight, "after": after,
            "limit": 2 * flight + before,
            "amplification": (peak - before) / flight if flight else None,
            "settle_s": burst.get("settle_s"), "s": burst.get("s")}


# The slab objects every IPv4 TCP socket with a descriptor in an epoll set holds: the socket, its
# inode, its open file, its dentry, its epoll entry and wait-queue hook.
SOCKET_OBJECTS = ("TCP", "sock_inode_cache", "filp", "dentry", "eventpoll_epi", "eventpoll_pwq")


class Many:
    """The many-connections scenario's figures, per connection, and their projection."""

    def __init__(self, m):
        g = m["gw"]
        self.m = m
        self.open = m.get("held_at_go", 0)
        self.per_conn = g.get("rss_bytes_per_conn")
        self.base = g["rss_kib_before"] * KIB
        self.base_fds = g["fds_before"]
        self.fds_per_conn = (g["fds_held"] - g["fds_before"]) / self.open if self.open else None
        self.hold_cores = g["hold_cpu_s"] / g["hold_s"] if g.get("hold_s") else None
        self.ping_period = m["ping_period_s"]
        self.cpu_per_req = g.get("cpu_us_per_req")
        if self.hold_cores is not None and g.get("idle_s"):
            self.hold_cores = max(0.0, self.hold_cores - g["idle_cpu_s"] / g["idle_s"])
        kb, kh = m.get("kernel_before", {}), m.get("kernel_held", {})
        # The kernel objects of one socket, one of each of its caches, at their slab size; the
        # machine-wide growth of TCP sockets shows that each connection added two of them.
        slab = kh.get("slab", {})
        self.slab_per_socket = sum(slab[c][1] for c in SOCKET_OBJECTS if c in slab) or None
        grown = slab.get("TCP", [0])[0] - kb.get("slab", {}).get("TCP", [0])[0]
        self.tcp_objects_per_conn = grown / self.open if self.open and slab else None
        sockets = m.get("sockets_held", {})
        n = sockets.get("sockets") or 0
        self.buffers_per_socket = (sum(sockets.get("bytes", {}).values()) / n) if n else None
        self.kernel_per_conn = None
        if self.slab_per_socket is not None:
            self.kernel_per_conn = self.slab_per_socket + (self.buffers_per_socket or 0)

    def cpu_per_ping_us(self):
        """The gateway's CPU while the connections were only held, per ping it sent: an upper
        bound, since it counts everything the gateway did then."""
        if not self.hold_cores or not self.open:
            return None
        return self.hold_cores * self.ping_period * 1e6 / self.open

    def project(self, n):
        """What n connections would take, scaled from what was measured."""
        hold = self.hold_cores * n / self.open if self.hold_cores and self.open else None
        rate = self.m.get("rate_per_conn", 1)
        return {
            "rss": self.base + n * self.per_conn if self.per_conn is not None else None,
            "kernel": n * self.kernel_per_conn if self.kernel_per_conn is not None else None,
            "fds": self.base_fds + n * self.fds_per_conn if self.fds_per_conn is not None else None,
            "hold_cores": hold,
            "paced_cores": n * rate * self.cpu_per_req / 1e6 if self.cpu_per_req else None,
        }


# ---------------------------------------------------------------------------------------------
# Targets

def judge(ok):
    return "–" if ok is None else ("pass" if ok else "FAIL")


def targets(fig, ours):
    """(target, measured, ratio, per round, verdict) rows for this round of targets."""
    rows = []
    have = lambda g: g in fig.gateways

    def per_round(metric, theirs, c):
        vals = fig.per_round(POINT_METRICS[metric], ours, theirs, "small", c)
        return ", ".join(fmt_ratio(v) for v in vals) if len(vals) > 1 else "–"

    def versus(metric, theirs, c, label, limit, unit="", digits=0):
        mine = getattr(fig, metric)(ours, "small", c)
        other = getattr(fig, metric)(theirs, "small", c)
        r = ratio(mine, other)
        ok = None if r is None else (r <= limit if metric == "cpu" else r >= limit)
        rows.append((label, "%s%s vs %s%s" % (fmt_num(mine, digits), unit, fmt_num(other, digits),
                                              unit), fmt_ratio(r), per_round(metric, theirs, c),
                     judge(ok)))

    echo, go, limit = "ws-echo", "go-gateway", "cpp-echo"
    for c in KEY_CONNS:
        if have(echo):
            versus("cpu", echo, c, "CPU per request at %d ≤ ws-echo's" % c, 1.0, " µs", 1)
    if have(echo):
        versus("rate", echo, 256, "req/s at 256 ≥ ws-echo's", 1.0)
    if have(go):
        versus("rate", go, 256, "req/s at 256 ≥ 3 × go-gateway's", 3.0)
    for c in KEY_CONNS:
        label = "stretch: CPU per request at %d ≤ 1.5 × the C++ echo limit's" % c
        if have(limit):
            versus("cpu", limit, c, label, 1.5, " µs", 1)
        else:
            rows.append((label, "no C++ echo limit in this run", "–", "–", "–"))
    rows += many_targets(fig.many_of(ours))
    rows += paced_targets(fig, ours)
    for shape, title in (("one-param", "one 4 MiB param"), ("empty-params", "empty params")):
        rows += big_targets(fig.big_of(ours, shape), title)
    rows += scaling_targets(fig.scaling(ours))
    t = fig.trouble(ours)
    rows.append(("zero errors and wrong answers in every run", "%d" % t, "–", "–",
                 judge(t == 0)))
    return rows


def paced_trouble(r):
    """What went wrong in the system-call count of a paced point, which has answers of its own."""
    sc = r.get("syscalls") or {}
    return sc.get("trouble", 0) + (1 if "failed" in sc else 0)


# What each paced figure is read from.
PACED_METRICS = {
    "cpu": lambda p: p.get("gw", {}).get("cpu_us_per_req"),
    "p50": lambda p: p["lat_us"]["p50"],
    "p99": lambda p: p["lat_us"]["p99"],
    "rss_per_conn": lambda p: p.get("gw", {}).get("rss_bytes_per_conn"),
    "sys_share": lambda p: p.get("gw", {}).get("sys_share"),
    "wakeups": lambda p: p.get("gw", {}).get("wakeups_per_req"),
    "syscalls": lambda p: (p.get("syscalls") or {}).get("per_req"),
}


def paced_targets(fig, ours):
    """The paced regime's targets at each of its points, ratios measured side by side."""
    rows = []
    for point in fig.paced_points():
        conns, rate = point
        name = "paced %s × %g/s" % (fmt_num(conns), rate)

        def versus(metric, theirs, label, limit, unit, digits=0):
            mine = fig.paced_mean(ours, point, PACED_METRICS[metric])
            other = fig.paced_mean(theirs, point, PACED_METRICS[metric])
            if other is None:
                rows.append((label, "no %s in this run" % theirs, "–", "–", "–"))
                return
            r = ratio(mine, other)
            mine_rounds = {p["round"]: PACED_METRICS[metric](p)
                           for p in fig.paced_of(ours, point) if "failed" not in p}
            other_rounds = {p["round"]: PACED_METRICS[metric](p)
                            for p in fig.paced_of(theirs, point) if "failed" not in p}
            rounds = [ratio(mine_rounds[k], other_rounds[k]) for k in sorted(mine_rounds)
                      if k in other_rounds]
            rows.append((label, "%s%s vs %s%s" % (fmt_num(mine, digits), unit,
                                                  fmt_num(other, digits), unit), fmt_ratio(r),
                         ", ".join(fmt_ratio(v) for v in rounds) if len(rounds) > 1 else "–",
                         judge(None if r is None else r <= limit)))

        versus("cpu", "ws-echo", "%s: CPU per request ≤ ws-echo's" % name, 1.0, " µs", 1)
        versus("p99", "ws-echo", "%s: p99 ≤ 2 × ws-echo's" % name, 2.0, " µs")
        versus("cpu", "cpp-echo", "stretch: %s: CPU per request ≤ 1.5 × the C++ echo limit's"
               % name, 1.5, " µs", 1)
        mine = fig.paced_mean(ours, point, PACED_METRICS["cpu"])
        closed = fig.cpu(ours, "small", 256)
        r = ratio(mine, closed)
        rows.append(("%s: CPU per request ≤ 2 × the closed-loop figure at 256" % name,
                     "%s µs vs %s µs" % (fmt_num(mine, 1), fmt_num(closed, 1)) if closed
                     else "no closed-loop point in this run", fmt_ratio(r), "–",
                     judge(None if r is None else r <= 2.0)))
        per = fig.paced_mean(ours, point, PACED_METRICS["rss_per_conn"])
        rows.append(("%s: RSS per connection ≤ 4 KiB, 2 s after one request each" % name,
                     "%s B" % fmt_num(per), fmt_ratio(ratio(per, 4096)), "–",
                     judge(None if per is None else per <= 4096)))
    return rows


def many_targets(m):
    label = "RSS per connection ≤ 4 KiB (must: ≤ 6 KiB), %s held with pings after one " \
            "answer" % fmt_num(m["conns"] if m else 19500)
    if not m or "gw" not in m:
        why = "not measured" if not m else "failed: " + m.get("failed", "?")
        return [(label, why, "–", "–", "–" if not m else "FAIL")]
    f = Many(m)
    pinged = m.get("pinged_at_go", 0) == f.open and f.open > 0
    per = f.per_conn
    verdict = "FAIL"
    if per is not None and pinged and per <= 6144:
        verdict = "pass" if per <= 4096 else "must met, 4 KiB not"
    rows = [(label, "%s B; %s open, %s pinged" % (fmt_num(per), fmt_num(f.open),
                                                  fmt_num(m.get("pinged_at_go"))),
             fmt_ratio(ratio(per, 4096)), "–", verdict)]
    answered = m.get("paced_requests", 0)
    bad = trouble(m) + (1 if "failed" in m else 0)
    rows.append(("then %g request/s on every one for %g s: every answer right, p99 reported" % (
        m.get("rate_per_conn", 1), m.get("duration", 0)),
        "%s answers, %s wrong or lost; p99 %s µs" % (fmt_num(answered), fmt_num(bad),
                                                   fmt_num(m["lat_us"]["p99"])),
        "–", "–", judge(bad == 0 and answered > 0)))
    return rows


def big_targets(b, title):
    peak_label = "%s: peak RSS ≤ 2 × bytes in flight + idle baseline" % title
    back_label = "%s: RSS within 20 %% of before, 10 s after the burst" % title
    f = big_figures(b) if b else None
    if not f:
        why = "not measured" if not b else "failed: %s%s" % (
            b.get("failed", "?"), "; " + b["guard"]["tripped"] if b.get("guard", {}).get("tripped")
            else "")
        verdict = "–" if not b else "FAIL"
        return [(peak_label, why, "–", "–", verdict), (back_label, why, "–", "–", verdict)]
    clients = "%d clients, " % b["clients"]
    return [
        (peak_label, "%s%s MiB vs 2 × %s + %s MiB" % (clients, fmt_num(f["peak"]),
                                                      fmt_num(f["flight"]), fmt_num(f["before"])),
         fmt_ratio(ratio(f["peak"], f["limit"])), "–", judge(f["peak"] <= f["limit"])),
        (back_label, "%s MiB vs %s MiB, %g s after" % (fmt_num(f["after"]), fmt_num(f["before"]),
                                                       f["settle_s"]),
         fmt_ratio(ratio(f["after"], f["before"])), "–",
         judge(f["after"] <= 1.2 * f["before"] and f["settle_s"] >= 10)),
    ]


def scaling_targets(scaling):
    rows = []
    for c in KEY_CONNS:
        label = "CPU per request within 15 %% across gateway cores, at %d" % c
        cpu = {n: gw_watch(pts[c], "cpu_us_per_req") for n, pts in scaling.items() if c in pts}
        fair = {n: v for n, v in cpu.items() if v and not limited_by(scaling[n][c])}
        if len(fair) < 2:
            why = "not measured" if not cpu else "too few points"
            rows.append((label, why, "–", "–", "–"))
            continue
        lo, hi = min(fair.values()), max(fair.values())
        left_out = sorted(set(cpu) - set(fair))
        rows.append((label, "%s–%s µs on %s cores%s" % (
            fmt_num(lo, 1), fmt_num(hi, 1), ", ".join(str(n) for n in fair),
            "; %s left out (another process the limit)" % ", ".join(str(n) for n in left_out)
            if left_out else ""), fmt_ratio(hi / lo), "–", judge(hi <= 1.15 * lo)))
    return rows


def kept_targets(fig, ours):
    """The previous round's targets, still held: (target, measured, ratio, per round, verdict)."""
    rows = []
    go = "go-gateway"
    have = lambda g: g in fig.gateways

    def rounds(metric, c, scenario="small"):
        vals = fig.per_round(POINT_METRICS[metric], ours, go, scenario, c)
        return ", ".join(fmt_ratio(v) for v in vals) if len(vals) > 1 else "–"

    for c in KEY_CONNS:
        mine = fig.rate(ours, "small", c)
        if have(go):
            r = ratio(mine, fig.rate(go, "small", c))
            rows.append(("req/s at %d ≥ 2 × go-gateway" % c,
                         "%s vs %s" % (fmt_num(mine), fmt_num(fig.rate(go, "small", c))),
                         fmt_ratio(r), rounds("rate", c), judge(None if r is None else r >= 2)))
        limits = [fig.rate(g, "small", c) for g in ("ws-echo", "grpcload") if have(g)]
        limits = [l for l in limits if l]
        if len(limits) == 2:
            r = ratio(mine, min(limits))
            rows.append(("req/s at %d ≥ 70 %% of min(ws-echo, grpcload)" % c,
                         "%s vs %s" % (fmt_num(mine), fmt_num(min(limits))), fmt_ratio(r), "–",
                         judge(None if r is None else r >= 0.7)))
    for c in KEY_CONNS:
        if have(go):
            mine, theirs = fig.p99(ours, "small", c), fig.p99(go, "small", c)
            r = ratio(mine, theirs)
            rows.append(("p99 at %d ≤ ½ go-gateway's" % c,
                         "%s µs vs %s µs" % (fmt_num(mine), fmt_num(theirs)), fmt_ratio(r),
                         rounds("p99", c), judge(None if r is None else r <= 0.5)))
    if have(go):
        for c in KEY_CONNS:
            mine, theirs = fig.cpu(ours, "small", c), fig.cpu(go, "small", c)
            r = ratio(mine, theirs)
            rows.append(("gateway CPU per request at %d ≤ ½ go-gateway's" % c,
                         "%s µs vs %s µs" % (fmt_num(mine, 1), fmt_num(theirs, 1)),
                         fmt_ratio(r), rounds("cpu", c), judge(None if r is None else r <= 0.5)))
    idle = fig.idle(ours)
    if idle:
        per = gw_watch(idle, "rss_bytes_per_conn")
        held = idle.get("held", 0) == idle["conns"] and idle.get("pinged_conns", 0) == idle["conns"]
        rows.append(("RSS per idle connection ≤ 8 KiB, %s held with pings" % fmt_num(idle["conns"]),
                     "%s B; held %s, pinged %s" % (fmt_num(per), fmt_num(idle.get("held")),
                                                   fmt_num(idle.get("pinged_conns"))),
                     fmt_ratio(ratio(per, 8192)), "–",
                     judge(per is not None and per <= 8192 and held)))
    if have(go):
        mine, theirs = fig.churn(ours), fig.churn(go)
        r = ratio(mine, theirs)
        rows.append(("churn connections/s ≥ go-gateway's",
                     "%s vs %s" % (fmt_num(mine), fmt_num(theirs)), fmt_ratio(r),
                     rounds("rate", None, "churn"), judge(None if r is None else r >= 1)))
    return rows


# ---------------------------------------------------------------------------------------------
# Plots

def gnuplot_run(script):
    """Runs a gnuplot script; None, or what went wrong."""
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        return "gnuplot is not installed (bench/run --setup): no plot"
    r = subprocess.run([gnuplot], input=("\n".join(script) + "\n").encode(), capture_output=True)
    if r.returncode == 0:
        return None
    return "gnuplot failed: " + r.stderr.decode("utf-8", "replace").strip()[-300:]


def series_plot(tmp, name, rows):
    """Writes rows of numbers to a data file for gnuplot; its path."""
    path = os.path.join(tmp, re.sub(r"[^A-Za-z0-9_.-]", "_", name) + ".dat")
    with open(path, "w") as f:
        f.write("\n".join(" ".join("%g" % v for v in row) for row in rows) + "\n")
    return path


def series_line(tmp, name, rows, title, style="linespoints"):
    """One line of a gnuplot plot command: rows in a data file of their own, drawn in `style`."""
    return '"%s" using 1:2 with %s lw 2 title "%s"' % (series_plot(tmp, name, rows), style, title)


def gnuplot_with_data(make_script):
    """Runs the gnuplot script make_script(tmp) returns, its data files in the temporary folder
    tmp; None, or what went wrong."""
    tmp = tempfile.mkdtemp(prefix="morvalen-plot-")
    try:
        return gnuplot_run(make_script(tmp))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def plot(fig, png):
    def make_script(tmp):
        # Logarithmic both ways: the limits and the slowest peer lie two orders apart.
        panels = [("small", "rate", "req/s, %d B params" % SMALL_PARAMS),
                  ("small", "p99", "p99 latency (µs), %d B params" % SMALL_PARAMS),
                  ("16k", "rate", "req/s, 16 KiB params"),
                  ("16k", "p99", "p99 latency (µs), 16 KiB params")]
        script = ['set terminal pngcairo size 1400,1000 font "sans,10"',
                  'set output "%s"' % png, "set multiplot layout 2,2",
                  "set logscale x 2", "set grid", "set key outside right top",
                  "set xlabel \"connections\"", "set logscale y 10"]
        for scenario, metric, title in panels:
            script.append('set title "%s"' % title)
            series = []
            for gw in fig.gateways:
                rows = []
                for c in fig.conns(scenario):
                    v = fig.rate(gw, scenario, c) if metric == "rate" else fig.p99(gw, scenario, c)
                    if v:
                        rows.append((c, v))
                if rows:
                    series.append(series_line(tmp, "%s-%s-%s" % (scenario, metric, gw), rows, gw))
            script.append("plot " + ", ".join(series) if series else
                          'set label 1 "no data" at graph 0.5,0.5; plot NaN notitle; unset label 1')
        script.append("unset multiplot")
        return script
    return gnuplot_with_data(make_script)


def plot_scaling(scaling, png):
    """CPU per request and req/s against the gateway's cores, one line per connection count."""
    def make_script(tmp):
        script = ['set terminal pngcairo size 1400,500 font "sans,10"', 'set output "%s"' % png,
                  "set multiplot layout 1,2", "set grid", "set key top left",
                  'set xlabel "gateway cores"', "set logscale x 2",
                  "set xtics (%s)" % ", ".join(str(n) for n in scaling)]
        for metric, title in (("cpu", "gateway CPU per request (µs)"), ("rate", "req/s")):
            script += ['set title "%s, %d B params"' % (title, SMALL_PARAMS), "set yrange [0:*]"]
            series = []
            for c in KEY_CONNS:
                rows = [(n, POINT_METRICS[metric](pts[c])) for n, pts in scaling.items()
                        if c in pts and POINT_METRICS[metric](pts[c])]
                if rows:
                    series.append(series_line(tmp, "scaling-%s-%d" % (metric, c), rows,
                                              "%d connections" % c))
            script.append("plot " + ", ".join(series) if series else "plot NaN notitle")
        script.append("unset multiplot")
        return script
    return gnuplot_with_data(make_script)


def plot_big(bigs, png):
    """The gateway's RSS from just before each burst until the end of its settle time."""
    def make_script(tmp):
        script = ['set terminal pngcairo size 1000,500 font "sans,10"', 'set output "%s"' % png,
                  "set grid", "set key bottom right", 'set xlabel "seconds after the burst began"',
                  'set ylabel "gateway RSS (MiB)"', "set yrange [0:*]",
                  'set title "big-message bursts: the gateway\'s memory"']
        series = []
        for b in bigs:
            burst = b.get("burst", {})
            rows = [(0, burst.get("rss_kib_before", 0) / KIB)]
            rows += [(t, kib / KIB) for t, kib in burst.get("series", [])]
            if len(rows) > 1:
                series.append(series_line(tmp, "big-%s" % b["shape"], rows,
                                          "%s, %d clients" % (b["shape"], b["clients"]),
                                          style="lines"))
        script.append("plot " + ", ".join(series) if series else "plot NaN notitle")
        return script
    return gnuplot_with_data(make_script)


# ---------------------------------------------------------------------------------------------
# Sections of the report

def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(out)


def fmt_bytes(v):
    if v is None:
        return "–"
    for unit, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if abs(v) >= size:
            return "%s %s" % (fmt_num(v / size, 1), unit)
    return "%s B" % fmt_num(v)


def paced_section(fig):
    """Every gateway at every paced point: the mean of the rounds, with each round's CPU."""
    points = fig.paced_points()
    if not points:
        return []
    first = fig.paced[0]
    md = ["## Paced: many connections, few requests each", "",
          "Each connection is answered once, held, then sends its requests at a phase of its own, "
          "never more than one in flight, every answer checked; %g s measured per point, each "
          "gateway on a fresh process, A B A B over the rounds. CPU per request is the gateway's "
          "utime + stime over the paced phase; the kernel's share of it is stime; wake-ups are "
          "the voluntary context switches of all its threads (/proc/PID/task/*/status), per "
          "request. RSS per connection is read %g s after the last connection had its one "
          "answer. System calls per request: one more paced phase of %g s on fresh "
          "connections with `strace -f -c` attached to the gateway (strace slows each call, so "
          "its counts, not its times, are what to compare)." % (
              first.get("duration", 0), first.get("settle_s", 0),
              (first.get("syscalls") or {}).get("s", 0)), ""]
    for point in points:
        conns, rate = point
        md += ["### %s connections × %g request/s" % (fmt_num(conns), rate), ""]
        rows = []
        for g in fig.gateways:
            runs = fig.paced_of(g, point)
            if not runs:
                continue
            good = [p for p in runs if "failed" not in p]
            mean = lambda m: fig.paced_mean(g, point, PACED_METRICS[m])
            share = mean("sys_share")
            calls = [p["syscalls"] for p in good if p.get("syscalls", {}).get("per_req")]
            top = ""
            if calls:
                c = calls[-1]
                per = lambda k: fmt_num(k / c["requests"], 2)
                top = ", ".join("%s %s%s" % (n, per(v["calls"]), " (%s failed)" % per(v["errors"])
                                             if v["errors"] else "")
                                for n, v in sorted(c["calls"].items(),
                                                   key=lambda kv: -kv[1]["calls"])[:4])
            rows.append([g, ", ".join(fmt_num(PACED_METRICS["cpu"](p), 1) for p in good) or "–",
                         "%s / %s" % (fmt_num(mean("p50")), fmt_num(mean("p99"))),
                         fmt_num(mean("rss_per_conn")),
                         "%s %%" % fmt_num(100 * share) if share is not None else "–",
                         fmt_num(mean("wakeups"), 2), fmt_num(mean("syscalls"), 2), top,
                         "%d" % sum(trouble(p) + paced_trouble(p) + ("failed" in p)
                                    for p in runs)])
        md += [table(["gateway", "CPU µs/req (rounds)", "p50 / p99 µs", "RSS B/conn",
                      "kernel share", "wake-ups/req", "system calls/req", "most frequent calls/req",
                      "errors+wrong+lost"], rows), ""]
    return md


def many_section(m):
    if not m:
        return []
    md = ["## Many connections", ""]
    if "gw" not in m:
        return md + ["Not measured: %s" % m.get("failed", "?"), ""]
    f = Many(m)
    g = m["gw"]
    md += ["%s connections asked for, from %d load generator processes on source addresses %s, "
           "each connection answered once, then held while the gateway pinged them (PingTimeout "
           "%s s: a ping every %g s) for %.1f s; then %g request/s on every one for %g s, every "
           "answer checked. Memory is the gateway's VmRSS before the first connection and at the "
           "end of the hold." % (fmt_num(m["conns"]), m["procs"], ", ".join(m["sources"]),
                                 m["ping_timeout"], f.ping_period, g["hold_s"],
                                 m["rate_per_conn"], m["duration"]), ""]
    rows = [
        ["connections open / pinged at the end of the hold",
         "%s / %s" % (fmt_num(f.open), fmt_num(m.get("pinged_at_go")))],
        ["gateway RSS before → held", "%s → %s" % (fmt_bytes(f.base),
                                                   fmt_bytes(g["rss_kib_held"] * KIB))],
        ["gateway RSS per connection", "%s B" % fmt_num(f.per_conn)],
        ["gateway descriptors before → held", "%s → %s (%s per connection)" % (
            fmt_num(f.base_fds), fmt_num(g["fds_held"]), fmt_num(f.fds_per_conn, 2))],
        ["kernel objects of one socket (slab sizes of %s)" % ", ".join(SOCKET_OBJECTS),
         "%s B; TCP sockets grew by %s per connection" % (fmt_num(f.slab_per_socket),
                                                         fmt_num(f.tcp_objects_per_conn, 2))],
        ["the gateway's socket buffers (`ss -tm`), per socket", "%s B over %s sockets" % (
            fmt_num(f.buffers_per_socket), fmt_num(m.get("sockets_held", {}).get("sockets")))],
        ["gateway CPU while held, beyond its CPU with no connection",
         "%s cores (%s µs per ping at most)" % (fmt_num(f.hold_cores, 3),
                                               fmt_num(f.cpu_per_ping_us(), 1))],
        ["then: req/s, p50 / p99 / p99.9 / max", "%s; %s / %s / %s / %s µs" % (
            fmt_num(m.get("rate")), fmt_num(m["lat_us"]["p50"]), fmt_num(m["lat_us"]["p99"]),
            fmt_num(m["lat_us"]["p999"]), fmt_num(m["lat_us"]["max"]))],
        ["then: gateway CPU per request", "%s µs" % fmt_num(f.cpu_per_req, 1)],
        ["answers checked; errors, wrong, lost, not opened", "%s; %s, %s, %s, %s" % (
            fmt_num(m.get("requests")), fmt_num(m.get("errors")), fmt_num(m.get("wrong")),
            fmt_num(m.get("dropped")), fmt_num(m.get("conn_failures")))],
        ["requests sent late (the previous answer not yet in)", fmt_num(m.get("late"))],
    ]
    md += [table(["", "measured"], rows), ""]
    md += ["### Projection to 100,000 and 1,000,000 connections", "",
           "Scaled linearly from the figures above: memory and descriptors per connection, the "
           "gateway's CPU while the connections were only held (its pings; at this ping "
           "period), and its CPU per request at %g request/s on each. The kernel's share is the "
           "gateway's end of each connection: the objects of its socket plus their buffers." % (
               m["rate_per_conn"]), ""]
    counts = [f.open, 100000, 1000000]
    proj = [f.project(n) for n in counts]
    rows = [["gateway RSS"] + [fmt_bytes(p["rss"]) for p in proj],
            ["kernel socket memory, gateway's end"] + [fmt_bytes(p["kernel"]) for p in proj],
            ["descriptors"] + [fmt_num(p["fds"]) for p in proj],
            ["CPU to hold them with pings"] + ["%s cores" % fmt_num(p["hold_cores"], 2)
                                              for p in proj],
            ["CPU for %g request/s on each" % m["rate_per_conn"]] +
            ["%s cores" % fmt_num(p["paced_cores"], 1) for p in proj]]
    md += [table(["", "measured (%s)" % fmt_num(f.open), "100,000", "1,000,000"], rows), ""]
    md += ["What a machine needs for them, from these figures:", ""]
    sysctl = m.get("sysctl", {})
    ports = sysctl.get("ephemeral_ports")
    for n, p in zip(counts[1:], proj[1:]):
        mem = (p["rss"] or 0) + (p["kernel"] or 0)
        line = ("- %s connections: %s of memory for the gateway and its sockets, an open-file "
                "limit above %s" % (fmt_num(n), fmt_bytes(mem), fmt_num(p["fds"])))
        nr_open = sysctl.get("nr_open")
        if nr_open and p["fds"] and p["fds"] > nr_open:
            line += " (more than this machine's `fs.nr_open` of %s allows: raise it)" % fmt_num(
                nr_open)
        line += ", %s cores for pings alone and %s for %g request/s on each" % (
            fmt_num(p["hold_cores"], 2), fmt_num(p["paced_cores"], 1), m["rate_per_conn"])
        if ports:
            line += "; the clients need %s source addresses (or gateway addresses or ports) at %s "\
                    "ephemeral ports each" % (fmt_num(math.ceil(n / ports)), fmt_num(ports))
        md.append(line + ".")
    return md + [""]


def big_section(fig, ours, png):
    bigs = [b for b in fig.big if b["gateway"] == ours]
    if not bigs:
        return []
    md = ["## Big messages", "",
          "The gateway with `MaxMessageSize` at %s; every client sends one message at the same "
          "moment and reads its answer, checked piece by piece as it arrives. The gateway's RSS "
          "is read every 10 ms from just before the burst (its VmHWM reset then, so that it is the "
          "burst's peak) until the settle time after the last answer; the connections stay open "
          "throughout. A guard stops the gateway and the backend if together they would take the "
          "machine's memory." % fmt_bytes(bigs[0]["max_message"]), ""]
    rows = []
    for b in bigs:
        f = big_figures(b)
        burst = b.get("burst", {})
        msg = burst.get("request_bytes", 0) / max(1, b["clients"])
        if not f:
            rows.append([b["shape"], fmt_num(b["clients"]), fmt_bytes(msg) if msg else "–"] +
                        ["–"] * 7 + [b.get("failed", "?") + (
                            "; " + b["guard"]["tripped"] if b.get("guard", {}).get("tripped")
                            else "")])
            continue
        rows.append([b["shape"], fmt_num(b["clients"]), fmt_bytes(msg), fmt_num(f["flight"]),
                     fmt_num(f["before"]), "%s (%s)" % (fmt_num(f["peak"]), fmt_ratio(
                         ratio(f["peak"], f["limit"]))), fmt_num(f["amplification"], 1),
                     "%s (%s)" % (fmt_num(f["after"]), fmt_ratio(ratio(f["after"], f["before"]))),
                     "%.2f s" % f["s"], "%s / %s" % (fmt_num(b.get("ok")), fmt_num(
                         trouble(b) + burst.get("unanswered", 0))),
                     b["guard"]["tripped"] or "–"])
    md += [table(["shape", "clients", "message", "in flight MiB", "before MiB",
                  "peak MiB (÷ limit)", "(peak − before) ÷ in flight",
                  "after MiB (÷ before)", "answered in", "right / wrong", "guard"], rows), ""]
    problem = plot_big(bigs, png)
    md += ["![the gateway's RSS during the bursts](%s)" % os.path.basename(png) if not problem
           else problem, ""]
    return md


def scaling_section(fig, ours, skipped, png):
    scaling = fig.scaling(ours)
    if not scaling:
        return []
    md = ["## Scaling with cores", "",
          "The 64- and 256-connection points on a fresh gateway pinned to each number of cores; "
          "the backend and the load generator on cores of their own. Their busy cores, from their "
          "CPU time, show whether either was the limit (backend at %d %% of its cores, load "
          "generator at %d %% of its threads)." % (BACKEND_LIMIT * 100, LOADGEN_LIMIT * 100), ""]
    rows = []
    for n, pts in scaling.items():
        for c in KEY_CONNS:
            if c not in pts:
                continue
            p = pts[c]
            be, be_n, lg, lg_n = helpers_busy(p)
            rows.append([str(n), str(c), fmt_num(p.get("rate")),
                         fmt_num(gw_watch(p, "cpu_us_per_req"), 1),
                         "%s of %d" % (fmt_num(gw_watch(p, "cpu_cores"), 2), n),
                         "%s of %s" % (fmt_num(be, 2), be_n or "–"),
                         "%s of %s" % (fmt_num(lg, 2), lg_n or "–"),
                         ", ".join(limited_by(p)) or "–"])
    md += [table(["gateway cores", "connections", "req/s", "CPU µs/req", "gateway busy",
                  "backend busy", "load generator busy", "other limit"], rows), ""]
    for s in skipped:
        if s["gateway"] == ours:
            md.append("- %d cores: not measured, %s." % (s["gw_cores"], s["reason"]))
    if skipped:
        md.append("")
    problem = plot_scaling(scaling, png)
    md += ["![CPU per request and req/s against the gateway's cores](%s)" % os.path.basename(png)
           if not problem else problem, ""]
    return md


def write_report(results_path, report_path, ours):
    results = Results(results_path)
    header = results.header or {}
    fig = Figures(results)
    if ours not in fig.gateways and fig.gateways:
        ours = fig.gateways[0]
    stem = os.path.splitext(report_path)[0]
    png, scaling_png, big_png = stem + ".png", stem + "-scaling.png", stem + "-big.png"
    os.makedirs(os.path.dirname(os.path.abspath(report_path)), exist_ok=True)
    throughput = fig.conns("small") or fig.conns("16k")
    plot_problem = plot(fig, png) if throughput else None
    rel = lambda p: portable(os.path.abspath(p))
    md = ["# Performance", "",
          "Generated by `bench/run` from `%s`; do not edit above the marker line, regenerate "
          "instead (`bench/run --from %s --report %s`)." % (
              rel(results_path), rel(results_path), rel(report_path)), ""]
    m = header.get("machine", {})
    md += ["## Machine and run", "",
           "- %s cores (`nproc`), %s, %s GiB memory, Linux %s" % (
               m.get("nproc", "?"), m.get("cpu", "?"), m.get("mem_gib", "?"), m.get("kernel", "?")),
           "- %s" % header.get("layout", {}).get("note", ""),
           "- date: %s; load-average at start: %s" % (header.get("date", "?"),
                                                     header.get("loadavg", "?")),
           "- backend: `%s`" % portable(header.get("backend", "?")),
           "- %s s measured per point after %s s warm-up; rounds: %s (A B A B: round 2 repeats "
           "%s connections and churn)" % (header.get("duration", "?"), header.get("warmup", "?"),
                                          header.get("rounds", "?"),
                                          " and ".join(str(c) for c in KEY_CONNS)),
           "- every answer verified byte for byte (id echoed, result as the backend computes it)",
           "", "Command:", "", "    " + portable(header.get("command", "bench/run")), "",
           "Gateways:", ""]
    for gw in header.get("gateways", []):
        env = " ".join("%s=%s" % kv for kv in sorted(gw.get("env", {}).items()))
        md.append("- `%s`: `%s%s`" % (gw["name"], env + " " if env else "",
                                      portable(" ".join(gw["cmd"]))))
    new_rows, old_rows = targets(fig, ours), kept_targets(fig, ours)
    md += ["", "## Targets", "",
           "Ratios are %s's figure over the other's, measured side by side in this run." % ours, ""]
    md += [table(["target (%s)" % ours, "measured", "ratio", "per round", "verdict"], new_rows), ""]
    if old_rows:
        md += ["## Targets kept from before", ""]
        md += [table(["target (%s)" % ours, "measured", "ratio", "per round", "verdict"],
                     old_rows), ""]

    peers = [g for g in fig.gateways if g != ours]
    if peers:
        md += ["## Ratios %s / peer" % ours, "",
               "Above 1 means more for %s (for latency, CPU and memory: worse)." % ours, ""]
        rows = []
        for c in KEY_CONNS:
            rows.append(["req/s at %d" % c] + [fmt_ratio(ratio(fig.rate(ours, "small", c),
                                                               fig.rate(g, "small", c)))
                                               for g in peers])
            rows.append(["p99 at %d" % c] + [fmt_ratio(ratio(fig.p99(ours, "small", c),
                                                             fig.p99(g, "small", c)))
                                             for g in peers])
            rows.append(["CPU/request at %d" % c] + [fmt_ratio(ratio(fig.cpu(ours, "small", c),
                                                                     fig.cpu(g, "small", c)))
                                                     for g in peers])
        rows.append(["churn conn/s"] + [fmt_ratio(ratio(fig.churn(ours), fig.churn(g)))
                                        for g in peers])
        idle_of = lambda g: gw_watch(fig.idle(g), "rss_bytes_per_conn") if fig.idle(g) else None
        rows.append(["RSS per idle connection"] + [fmt_ratio(ratio(idle_of(ours), idle_of(g)))
                                                   for g in peers])
        md += [table(["metric"] + peers, rows), ""]

    for scenario, title in (("small", "%d B params" % SMALL_PARAMS), ("16k", "16 KiB params")):
        cs = fig.conns(scenario)
        if not cs:
            continue
        md += ["## Throughput, %s" % title, "",
               "req/s; p99 latency in µs; gateway CPU µs per request; where the gateway logs "
               "them, the backend clients it created per request.", ""]
        rows = []
        for g in fig.gateways:
            if not any(fig.rate(g, scenario, c) for c in cs):
                continue
            rows.append([g, "req/s"] + [fmt_num(fig.rate(g, scenario, c)) for c in cs])
            rows.append(["", "p99 µs"] + [fmt_num(fig.p99(g, scenario, c)) for c in cs])
            rows.append(["", "CPU µs/req"] + [fmt_num(fig.cpu(g, scenario, c), 1) for c in cs])
            if any(fig.created(g, scenario, c) for c in cs):
                rows.append(["", "new backend clients/req"] +
                            [fmt_num(fig.created(g, scenario, c), 2) for c in cs])
        md += [table(["gateway", ""] + [str(c) for c in cs], rows), ""]

    if any(p["scenario"] in ("churn", "idle") for p in fig.points):
        md += ["## Churn and idle connections", ""]
        rows = []
        for g in fig.gateways:
            idle = fig.idle(g)
            churn_pts = [p for p in fig.points if p["gateway"] == g and p["scenario"] == "churn"
                         and "failed" not in p]
            rows.append([g, fmt_num(fig.churn(g)),
                         fmt_num(statistics.mean(p["lat_us"]["p99"] for p in churn_pts))
                         if churn_pts else "–",
                         fmt_num(gw_watch(idle, "rss_bytes_per_conn")) if idle else "–",
                         "%s / %s" % (fmt_num(idle.get("held")), fmt_num(idle.get("pinged_conns")))
                         if idle else "–",
                         fmt_num((fig.hwm(g) or 0) / 1024.0, 1) if fig.hwm(g) else "–",
                         "%d" % fig.trouble(g)])
        md += [table(["gateway", "churn conn/s", "churn cycle p99 µs", "idle RSS B/conn",
                      "idle held / pinged", "peak RSS MiB (load)", "errors+wrong+lost"], rows), ""]
    md += many_section(fig.many_of(ours))
    md += paced_section(fig)
    md += big_section(fig, ours, big_png)
    md += scaling_section(fig, ours, results.skipped, scaling_png)
    if results.died:
        md += ["Processes that died during the run:", ""]
        md += ["- %s in round %d at %s %d" % (d["gateway"], d["round"], d["scenario"], d["conns"])
               for d in results.died]
        md.append("")
    for prof in results.profiles:
        path = os.path.join(REPO, prof.get("profile", ""))
        md += ["## Profile of %s" % prof["gateway"], "",
               "`perf record` (DWARF call graphs, 499 Hz) of the gateway during an extra, unmeasured "
               "point at %d connections (%s req/s while profiled). Full summary: `%s`." % (
                   prof["conns"], fmt_num(prof.get("rate")), prof.get("profile")), ""]
        if os.path.exists(path):
            with open(path) as f:
                sections = f.read().split("### ")
            for sec in sections[1:]:
                lines = sec.strip().splitlines()
                md += ["%s:" % lines[0], "", "```"] + lines[1:16] + ["```", ""]
    if throughput:
        md += ["## Plot", ""]
        md += ["![req/s and p99 against connections](%s)" % os.path.basename(png)
               if not plot_problem else plot_problem, ""]

    notes = NOTES_MARK + "\n"
    if os.path.exists(report_path):
        with open(report_path) as f:
            old = f.read()
        if NOTES_MARK in old:
            notes = NOTES_MARK + old.split(NOTES_MARK, 1)[1]
    with open(report_path, "w") as f:
        f.write("\n".join(md) + "\n" + notes)
    say("report: %s%s" % (report_path, ", plot: " + png if throughput and not plot_problem else ""))
    if plot_problem:
        say(plot_problem)
    for row in new_rows + old_rows:
        say("  %-58s %-32s %6s  %-26s %s" % row)
