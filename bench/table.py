#!/usr/bin/env python3
"""Turns one run's Google Benchmark JSON files into the comparison table (Markdown).

Usage: table.py CORE.json LAYER.json DESKTOP.json [desktop-ROUTE.json ...] [peers-SERVER.json ...]
                [README.md]
The desktop-ROUTE files are the same desktop figures on PipeWire's routes (pipewire, through
pw_stream; pipewire-pulse, through libpulse). The peers-SERVER files are zq_bench_peers's CPU
comparison on a server (PulseAudio, PipeWire). With README.md, the table also replaces what
stands between the results markers there.
"""
import json
import math
import os
import random
import sys


def load(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    runs = {}
    spread = {}
    for b in data["benchmarks"]:
        # Repeated benchmarks report aggregates; the median stands for the run, the lowest and
        # highest repetitions show its spread.
        if b.get("run_type") == "aggregate":
            name = b.get("aggregate_name")
            if name in ("min", "max"):
                spread.setdefault(b["run_name"], {})[name] = b
            if name != "median":
                continue
        runs[b["run_name"]] = b
    for name, extremes in spread.items():
        if name in runs and "min" in extremes and "max" in extremes:
            runs[name] = dict(runs[name], spread=(extremes["min"], extremes["max"]))
    return data.get("context", {}), runs


def ns(b):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["real_time"] * scale


def ranged(b, unit=" ns"):
    """The median with the lowest and highest repetitions: "16.2 ns (15.8-19.0)"."""
    text = fmt(ns(b), unit)
    if "spread" in b:
        lo, hi = b["spread"]
        text += f" ({fmt(ns(lo))}-{fmt(ns(hi))})"
    return text


def ratio_range(a, b):
    """The lowest and highest ratio the spreads allow: a's extremes over b's opposite ones."""
    if "spread" not in a or "spread" not in b:
        return None
    return ns(a["spread"][0]) / ns(b["spread"][1]), ns(a["spread"][1]) / ns(b["spread"][0])


def fmt(x, unit=""):
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return "missing"
    if abs(x) >= 100:
        text = f"{x:.0f}"
    elif abs(x) >= 10:
        text = f"{x:.1f}"
    else:
        text = f"{x:.2f}"
    return text + unit


ROUTES = {"pipewire": "PipeWire (pw_stream)", "pipewire-pulse": "pipewire-pulse (libpulse)"}


# ---- zq_bench_peers: CPU per second of 48 kHz stereo, each client's threads ----------------------

def spread(f, unit, scale=1.0):
    """A median with its spread and turns: "9.87 ms ±0.41 (13)", marked where the spread is a
    tenth of the median or more."""
    if not f or f.get("median") is None:
        return "missing"
    m, h = f["median"] * scale, (f.get("spread") or 0) * scale
    text = f"{fmt(m, unit)} ±{fmt(h)} ({f.get('n', 0)})"
    if m > 0 and h >= m / 10:
        text += " (spread over a tenth)"
    return text


def paired_ratio(a, b):
    """The median over the rounds of a's turn over b's turn in the same round, with the
    half-width of its 90% bootstrap interval: (median, half, n), or None."""
    theirs = {r: v for r, v in b.get("by_round", []) if v}
    ratios = [v / theirs[r] for r, v in a.get("by_round", []) if r in theirs]
    if not ratios:
        return None
    def median(v):
        v = sorted(v)
        return v[len(v) // 2]
    rand = random.Random(12345)
    medians = sorted(median([rand.choice(ratios) for _ in ratios]) for _ in range(2000))
    return median(ratios), (medians[1899] - medians[100]) / 2, len(ratios)


def peer_rows(d, row, notes):
    server = d.get("server", "?")
    clients = [c for c in d.get("clients", []) if "total" in c]
    at_delay = [c for c in clients if c.get("at_delay")]
    lower = min(at_delay, key=lambda c: c["total"]["cpu_ms_per_s"]["median"], default=None)
    head = f"{server}, 48 kHz stereo, CPU per second of audio"
    for c in d.get("clients", []):
        what = c["what"]
        if "total" not in c:
            row(f"{head}: {what}", "skipped", c.get("skipped", "-"), "-", "-", None)
            continue
        t = c["total"]
        short = what + ", " + (("pushed" if c.get("pushed") else "pulled")
                               if c.get("kind") == "library" else
                               ("at the library's delay" if c.get("at_delay") else "its default"))
        ratio, target, met = "-", "-", None
        if c.get("kind") == "library" and lower is not None:
            r = paired_ratio(c, lower)
            if r is not None:
                ratio = (f"{fmt(r[0], 'x')} ±{fmt(r[1])} ({r[2]} rounds)"
                         + (" (spread over a tenth)" if r[1] >= r[0] / 10 else "")
                         + f" of {lower['what']}, {lower['buffer']}")
                target = "at most the lower peer at the library's delay (1x; kept bound 1.25x)"
                met = r[0] <= 1
        setting = c["buffer"] + (", at the library's delay" if c.get("at_delay") else "")
        row(f"{head} in the client's threads: {what}, {setting} (second column: wake-ups a "
            "second; the delay from a block handed to the client to its first frame out of the "
            "sink)",
            spread(t["cpu_ms_per_s"], " ms"),
            f"{spread(t['wakeups_per_s'], '/s')}; delay {spread(c.get('delay_ms'), ' ms')}",
            ratio, target, met)
        for label, u in c.get("by_thread", {}).items():
            cpu, wk = u["cpu_ms_per_s"]["median"], u["wakeups_per_s"]["median"]
            each = f"{fmt(1e3 * cpu / wk, ' µs')} a wake-up" if wk and wk > 0 else "no wake-up"
            n = u.get("threads", 1)
            row(f"{server}, {short}: thread `{label}`" + (f" ({n} threads)" if n > 1 else ""),
                spread(u["cpu_ms_per_s"], " ms"), f"{spread(u['wakeups_per_s'], '/s')}; {each}",
                "-", "-", None)
        if "host" in c:
            h = c["host"]
            row(f"{server}, {short}: the host's pushing thread (not in the client's figure)",
                spread(h["cpu_ms_per_s"], " ms"), spread(h["wakeups_per_s"], "/s"), "-", "-",
                None)
    load = lambda v: ", ".join(f"{x:.2f}" for x in v or [])
    busy = [c.get("machine_busy", {}).get("median") for c in clients]
    busy = [b for b in busy if b is not None]
    notes.append(
        f"CPU comparison on {server} (zq_bench_peers): {d.get('rounds')} rounds, every client a "
        f"turn in each, the order rotated a place a round; each turn {d.get('stretch_s')} s "
        f"measured after {d.get('settle_s')} s; {d.get('seconds', 0):.0f} s in all; load "
        f"{load(d.get('load_before'))} before and {load(d.get('load_after'))} after, the "
        f"machine's CPUs {100 * sorted(busy)[len(busy) // 2] if busy else float('nan'):.0f}% busy "
        "in the median turn (a shared machine). Each figure is the median over the turns ±the "
        "half-width of its 90% bootstrap interval, the turns in brackets; a ratio is the median "
        "of the two clients' turns in the same round."
        + (f" The kit started its sink's recorder or source's player again "
           f"{d['kit_helpers_started_again']} times (delays then missed)."
           if d.get("kit_helpers_started_again") else "")
        + (f" The run ended early: {d['stuck']} did not come back." if d.get("stuck") else ""))


def main():
    core_ctx, core = load(sys.argv[1])
    _, layer = load(sys.argv[2])
    def figures(path):
        with open(path, encoding="utf-8") as f:
            return {k: v for k, v in json.load(f).items() if v is not None}

    desktop = figures(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3].endswith(".json") else {}
    routes = [(ROUTES.get(a.rsplit("desktop-", 1)[-1][:-5], a), figures(a))
              for a in sys.argv[4:]
              if a.endswith(".json") and os.path.basename(a).startswith("desktop-")]
    peers = []
    for a in sys.argv[4:]:
        if a.endswith(".json") and os.path.basename(a).startswith("peers-"):
            with open(a, encoding="utf-8") as f:
                peers.append(json.load(f))
    readme = next((a for a in sys.argv[4:] if a.endswith(".md")), None)
    rows = []  # (comparison, first, second, ratio, target, met)

    def row(what, first, second, ratio, target, met):
        # met is None for a figure that is only reported
        rows.append((what, first, second, ratio, target,
                     "-" if met is None else ("yes" if met else "no")))

    def get(runs, name):
        if name not in runs or runs[name].get("error_occurred"):
            return None
        return runs[name]

    memcpy = {n: get(core, f"BM_Memcpy/{n}") for n in (1, 160, 640, 4000, 17920)}
    ring = get(core, "BM_RingPushBlock/640")
    jack = get(core, "BM_JackRingBlock/640")
    def judged(r, rr, limit, below):
        """Met or not by the median; " (spread across the target)" when the spreads reach across it."""
        met = r <= limit if below else r >= limit
        if rr and rr[0] <= limit <= rr[1]:
            return met, " (spread across the target)"
        return met, ""

    if ring and memcpy[640]:
        r = ns(ring) / ns(memcpy[640])
        rr = ratio_range(ring, memcpy[640])
        met, note = judged(r, rr, 1.25, True)
        row("ring, push block of 640 (`Store` + `SelectBlock` + `Advance`) vs `memcpy` 640",
            ranged(ring), ranged(memcpy[640]),
            fmt(r, "x") + (f" ({fmt(rr[0])}-{fmt(rr[1])})" if rr else "") + note,
            "at most 1.25x", met)
    if ring and jack:
        r = ns(jack) / ns(ring)
        rr = ratio_range(jack, ring)
        met, note = judged(r, rr, 1.8, False)
        row("JACK ring, write + read of 640 vs the ring's push block",
            ranged(jack), ranged(ring),
            fmt(r, "x faster") + (f" ({fmt(rr[0])}-{fmt(rr[1])})" if rr else "") + note,
            "at least 1.8x faster", met)
    for n in (1, 160, 640, 4000, 17920):
        s = get(core, f"BM_SetData/{n}")
        if not s or not memcpy[n]:
            continue
        r = ns(s) / ns(memcpy[n])
        rr = ratio_range(s, memcpy[n])
        target = "at most 1.3x" if n >= 640 else "none (reported)"
        met, note = judged(r, rr, 1.3, True) if n >= 640 else (None, "")
        row(f"`ZQ_SoundOutSetData`, {n}-byte chunks vs `memcpy` of {n}", ranged(s),
            ranged(memcpy[n]),
            fmt(r, "x") + (f" ({fmt(rr[0])}-{fmt(rr[1])})" if rr else "") + note, target, met)
    pull = get(core, "BM_RingPullBlock")
    if pull and memcpy[640]:
        r = ns(pull) / ns(memcpy[640])
        row("pull block (empty host function) vs `memcpy` 640", fmt(ns(pull), " ns"),
            fmt(ns(memcpy[640]), " ns"), fmt(r, "x"), "below 1x (it copies nothing)", r < 1)
    for name, what in (("BM_SoundOutProc/0", "`SoundOutProc` per block, push (with the host's store)"),
                       ("BM_SoundOutProc/1", "`SoundOutProc` per block, pull (empty host function)"),
                       ("BM_SoundInProc", "`SoundInProc` per block (empty host function)")):
        h = get(core, name)
        if h:
            a = h.get("allocations_per_block", float("nan"))
            row(what + ", over the scripted device", fmt(ns(h), " ns"), fmt(a, " allocations"),
                "-", "0 allocations", a == 0)
    play = get(layer, "BM_LayerPlayback/iterations:1")
    rec = get(layer, "BM_LayerCapture/iterations:1")
    for b, what in ((play, "playback"), (rec, "capture")):
        if b:
            w = b["wakeups_per_s"]
            row(f"ALSA layer {what}: wake-ups per second (`null` device, 8 kHz mono)",
                fmt(w, "/s"), fmt(b["cpu_s_per_audio_s"] * 1e3, " ms CPU/s"), "-",
                "about 25/s (20 to 30)", 20 <= w <= 30)

    def route_rows(d, route):
        loaded = d.get("load_seconds")
        for tag, what in (("48k2", "48 kHz stereo"), ("8k1", "8 kHz mono")):
            v = d.get(f"native_dropouts_per_min_{tag}")
            if v is not None:
                row(f"{route}, {what}, the server's own client as the desktop tests start it, CPUs "
                    f"oversubscribed twice: dropouts per minute ({loaded:.0f} s of audio)",
                    fmt(v, "/min"), "-", "-", "none (what the server does to every client)", None)
            for mode in ("push", "pull"):
                v = d.get(f"dropouts_per_min_{tag}_{mode}")
                if v is not None:
                    late = d.get(f"host_late_ms_max_{tag}") if mode == "push" else None
                    dry = d.get(f"host_dry_stores_{tag}") if mode == "push" else None
                    host = "-" if late is None else (
                        f"host at most {late:.1f} ms late, {dry:.0f} stores past its lead")
                    row(f"{route}, {what}, {mode} mode, CPUs oversubscribed twice: dropouts per "
                        f"minute ({loaded:.0f} s of audio)", fmt(v, "/min"), host, "-", "0", v == 0)
        # What waits at the device, pulled: from a block handed to the host (the library's
        # function, SDL2's callback) to its first frame out of the sink, by marks in silence.
        sdl_driver = "pipewire" if route.startswith("PipeWire") else "pulseaudio"
        for tag, what, target in (("8k1", "8 kHz mono", 65), ("16k1", "16 kHz mono", 45),
                                  ("48k2", "48 kHz stereo", 30)):
            def delay(who):
                """median, most, found, sent; None where the play gave no figures"""
                figures = [d.get(f"{who}_{k}_{tag}") for k in
                           ("latency_ms_median", "latency_ms_max", "marks_found", "marks_sent")]
                return None if figures[3] is None else figures
            lib, sdl = delay("sink"), delay("sdl2_sink")
            if lib is None:
                continue
            def said(f):
                return (f"{fmt(f[0], ' ms')}, most {fmt(f[1], ' ms')} "
                        f"({f[2]:.0f} of {f[3]:.0f} marks)")
            whole = lib[0] is not None and lib[2] == lib[3]
            met = whole and lib[1] <= target
            frames = d.get(f"sdl2_sink_buffer_frames_{tag}")
            peer = f"SDL2 ({sdl_driver} driver, its default {frames:.0f}-frame buffers)" \
                if frames else f"SDL2 ({sdl_driver} driver)"
            ratio = "-"
            if sdl is not None and sdl[0] is not None and sdl[2] == sdl[3] and lib[0] is not None:
                ratio = fmt(lib[0] / sdl[0], "x")
                met = met and lib[0] <= sdl[0] and lib[1] <= sdl[1]
            else:
                peer += " gave no figures"
                met = False  # not shown to be no more than SDL2's
            row(f"{route}, {what}, pull mode: a block handed to the host to its first frame out "
                f"of the sink (median, most, marks found of sent), the library vs {peer}",
                said(lib), said(sdl) if sdl is not None else "missing", ratio,
                f"at most {target} ms, and no more than SDL2's (median and most)", met)
        for tag, graph in (("", "the graph as it goes"), ("_q2048", "the graph held at 2048")):
            lost = d.get(f"start_lost_ms{tag}")
            if lost is not None:
                row(f"{route}, 48 kHz stereo pushed 40 ms ahead, {graph}: audio lost at the start "
                    f"(median of 5; first store to first frame out of the sink in the second column)",
                    fmt(lost, " ms"), fmt(d.get(f"start_delay_ms{tag}"), " ms"), "-", "0 lost",
                    abs(lost) < 10)

    # PulseAudio through libpulse; then PipeWire's two routes.
    d = desktop
    route_rows(d, "PulseAudio (libpulse)")
    h = d.get("handover_ms_median")
    if h is not None:
        target = max(640 / 4 / 48.0, 20.0)
        row("desktop route, 48 kHz stereo: the layer's added output latency, block handed over to "
            "its first frame written to the server (median; most in the second column)",
            fmt(h, " ms"), fmt(d.get("handover_ms_max"), " ms"), "-",
            f"at most max(1 block, 20 ms) = {target:.0f} ms", d.get("handover_ms_max", 1e9) <= target)
        row("desktop route, 48 kHz stereo: ALSA's delay behind that frame (the blocks queued, the "
            "batch and the server's own latency; median)",
            fmt(d.get("alsa_delay_ms_median"), " ms"), "-", "-", "none (reported)", None)
    w = d.get("wakeups_per_s_8k1")
    if w is not None:
        row("PulseAudio, 8 kHz mono: the library's thread, wake-ups per second", fmt(w, "/s"),
            "-", "-", "about 25/s (one per block)", 20 <= w <= 30)

    for route, figures_of_route in routes:
        route_rows(figures_of_route, route)

    notes = []
    for p in peers:
        peer_rows(p, row, notes)

    lines = ["| comparison | figure | against | ratio | target | met |",
             "|---|---|---|---|---|---|"]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    cpus = core_ctx.get("num_cpus", "?")
    mhz = core_ctx.get("mhz_per_cpu", "?")
    lines += ["", f"Run of {core_ctx.get('date', '?')}: {cpus} CPUs at {mhz} MHz "
              f"(load {', '.join(f'{x:.2f}' for x in core_ctx.get('load_avg', []))}). "
              "Times are medians of interleaved repetitions, with the lowest and highest "
              "repetition in brackets; a ratio's brackets are the most and least its spreads "
              "allow."]
    lines += notes
    table = "\n".join(lines)
    print(table)

    if readme is not None:
        path = readme
        with open(path, encoding="utf-8") as f:
            text = f.read()
        begin, end = "<!-- results begin -->", "<!-- results end -->"
        if begin in text and end in text:
            head, rest = text.split(begin, 1)
            _, tail = rest.split(end, 1)
            with open(path, "w", encoding="utf-8") as f:
                f.write(head + begin + "\n" + table + "\n" + end + tail)
    # A missed target is shown in the table, not treated as a failure of the run.
    return 0


if __name__ == "__main__":
    sys.exit(main())
