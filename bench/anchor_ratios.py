#!/usr/bin/env python3
"""Ratios of kavro against ffmpeg (one thread) from the anchors' reports.

Usage: anchor_ratios.py REPORT.md [SCROLL_4_THREADS.md]
Reads the raw measurements (one JSON object per line) that the harness keeps
in each report and prints, per scenario, frames per second, CPU cores, CPU ms
per frame and Mbit/s for both, with the ratios and the targets.
"""
import json
import statistics
import sys

FRAME_INTERVAL_MS = 1000 / 60


def runs(path):
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("{") and line.endswith("}"):
                try:
                    out.append(json.loads(line))
                except json.JSONDecodeError:
                    pass
    return out


def figures(run):
    """fps, cores, ms/frame, Mbit/s, bytes/frame of one measurement."""
    if run.get("kind") == "kavro":
        return {
            "fps": run["frames_per_s"],
            "cores": run["kavro_cpu_s_per_s"],
            "ms": run["kavro_cpu_ms_per_frame"],
            "mbit": run["wire_bytes_per_s"] * 8 / 1e6,
            "bytes": run["bytes_per_frame"],
            "server_max": run.get("server_ms_max"),
        }
    return {
        "fps": run["fps"],
        "cores": run["cores"],
        "ms": run["cpu_ms_per_frame"],
        "mbit": run["mbit_per_s"],
        "bytes": run["bytes_per_frame"],
        "server_max": None,
    }


def medians(measurements, scenario, peer):
    chosen = [figures(r) for r in measurements if r.get("scenario") == scenario and r.get("peer") == peer]
    if not chosen:
        return None
    out = {}
    for key in chosen[0]:
        values = [c[key] for c in chosen if c[key] is not None]
        out[key] = statistics.median(values) if values else None
        if key == "server_max":
            out[key] = max(values) if values else None
    return out


def ratio(a, b):
    return a / b if b else float("inf")


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    measurements = runs(sys.argv[1])
    print(f"{'scenario':9} {'peer':10} {'fps':>6} {'cores':>6} {'ms/frame':>9} {'Mbit/s':>7} {'bytes/frame':>11}")
    verdicts = []
    for scenario in ("idle", "typing", "scroll", "video"):
        ff = medians(measurements, scenario, "ffmpeg-t1")
        kv = medians(measurements, scenario, "kavro")
        for peer, m in (("ffmpeg-t1", ff), ("kavro", kv)):
            if m:
                print(f"{scenario:9} {peer:10} {m['fps']:6.1f} {m['cores']:6.3f} {m['ms']:9.2f} {m['mbit']:7.2f}"
                      f" {m['bytes']:11.0f}")
        if not (ff and kv):
            continue
        fps_r, cores_r = ratio(kv["fps"], ff["fps"]), ratio(kv["cores"], ff["cores"])
        print(f"{scenario:9} {'ratio':10} {fps_r:6.2f} {cores_r:6.3f} {ratio(kv['ms'], ff['ms']):9.2f}"
              f" {ratio(kv['mbit'], ff['mbit']):7.2f}")
        if scenario == "idle":
            verdicts.append((scenario, f"kavro {kv['cores']:.3f} cores (target <= 0.01)", kv["cores"] <= 0.01))
        elif scenario == "typing":
            verdicts.append((scenario, f"cores ratio {cores_r:.3f} (target <= 0.1)", cores_r <= 0.1))
            if kv["server_max"] is not None:
                verdicts.append((scenario, f"longest capture-to-send {kv['server_max']:.1f} ms "
                                 f"(target < {FRAME_INTERVAL_MS:.1f})", kv["server_max"] < FRAME_INTERVAL_MS))
        elif scenario == "scroll":
            verdicts.append((scenario, f"fps ratio {fps_r:.3f} (target >= 0.97)", fps_r >= 0.97))
            verdicts.append((scenario, f"cores ratio {cores_r:.3f} (target <= 1.0)", cores_r <= 1.0))
        elif scenario == "video":
            verdicts.append((scenario, f"{kv['fps']:.1f} frames/s of 30 content frames/s (target: every one)",
                             kv["fps"] >= 29.5))
            verdicts.append((scenario, f"cores ratio {cores_r:.3f} (target <= 1.0)", cores_r <= 1.0))
    print()
    for scenario, text, ok in verdicts:
        print(f"{scenario:9} {'met ' if ok else 'MISS'} {text}")
    if len(sys.argv) > 2:
        one = medians(measurements, "scroll", "kavro")
        four = medians(runs(sys.argv[2]), "scroll", "kavro")
        if one and four:
            print(f"\nscroll bytes/frame: 1 encoder thread {one['bytes']:.0f}, 4 threads {four['bytes']:.0f}"
                  f" (ratio {ratio(four['bytes'], one['bytes']):.2f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
