#!/usr/bin/env python3
"""Plots throughput and p99 latency against the number of held connections
from the JSON that morlune_bench_scale writes (--json=FILE), and prints the
figures of the latency, one-shot and scale runs as Markdown tables, for
docs/performance.md. Where the fleet benchmark ran (fleet.json), it plots
the devices done over time against the ideal beside OUTPUT_PNG
(performance-fleet.png) and prints its table with the medians.

    plot.py RESULTS_DIR OUTPUT_PNG

RESULTS_DIR holds scale.json, and latency.json, oneshot.json,
oneshot-sim.json and fleet.json where they were run.
"""
import json
import math
import os
import statistics
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def load(directory, file, key):
    path = os.path.join(directory, file + ".json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)[key]


def latency_table(rows):
    print("| reply bytes | IPComm median / p99 µs | plain median / p99 µs | ratio median / p99 | failures |")
    print("|---:|---:|---:|---:|---:|")
    for r in rows:
        print(f"| {r['reply']} | {r['lib_median_us']:.2f} / {r['lib_p99_us']:.2f} | "
              f"{r['plain_median_us']:.2f} / {r['plain_p99_us']:.2f} | "
              f"{r['ratio_median']:.3f} / {r['ratio_p99']:.3f} | {r['failures']} |")
    print()


def oneshot_table(rows):
    print("| call | calls | fixed pauses ms | library median / max ms | plain median / max ms "
          "| library − plain ms | failures |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        lib, plain = r["lib_overhead_median_ms"], r["plain_overhead_median_ms"]
        print(f"| {r['call']} | {r['calls']} | {r['pauses_ms']:.0f} | {lib:.3f} / {r['lib_overhead_max_ms']:.3f} | "
              f"{plain:.3f} / {r['plain_overhead_max_ms']:.3f} | {lib - plain:.3f} | {r['failures']} |")
    print()


def fleet(directory, target):
    """The rollout: devices done against time for each run, with the ideal
    waves of one push each; the table of the runs and the medians per case."""
    path = os.path.join(directory, "fleet.json")
    if not os.path.exists(path):
        return
    with open(path) as f:
        data = json.load(f)
    rows, series = data["fleet"], data.get("series", {})
    print("fleet:\n")
    print("| case | run | one push s | ideal s | wall s | ratio | done | failed (offline) | client peak RSS MiB | client threads |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        print(f"| {r['case']} | {r['run']} | {r['single_s']:.2f} | {r['ideal_s']:.1f} | {r['wall_s']:.1f} | "
              f"{r['ratio']:.3f} | {r['done']} | {r['failed']} ({r['offline']}) | {r['peak_rss_mib']:.1f} | "
              f"{r['threads']} |")
    print()
    print("| case | runs | median ratio | median wall s | median peak RSS MiB | most threads |")
    print("|---|---:|---:|---:|---:|---:|")
    cases = list(dict.fromkeys(r["case"] for r in rows))
    for case in cases:
        mine = [r for r in rows if r["case"] == case]
        print(f"| {case} | {len(mine)} | {statistics.median(r['ratio'] for r in mine):.3f} | "
              f"{statistics.median(r['wall_s'] for r in mine):.1f} | "
              f"{statistics.median(r['peak_rss_mib'] for r in mine):.1f} | {max(r['threads'] for r in mine)} |")
    print()

    fig, axis = plt.subplots(figsize=(9, 4.5))
    colours = ["tab:blue", "tab:orange", "tab:green", "tab:red"]
    for index, r in enumerate(rows):
        done = sorted(series.get(f"{r['case']}, run {r['run']}", []))
        if not done:
            continue
        colour = colours[cases.index(r["case"]) % len(colours)]
        axis.step([t / 1000 for t in done], range(1, len(done) + 1), where="post", color=colour, alpha=0.8,
                  label=f"{r['case']} (ratio {r['ratio']:.3f})" if r["run"] == 1 else None)
    # The ideal: a wave of --parallel devices ends with each push.
    first = rows[0]
    devices = first["done"] + first["failed"]
    waves = max(1, round(first["ideal_s"] / first["single_s"])) if first["single_s"] else 1
    ideal_t, ideal_n = [0], [0]
    for k in range(1, waves + 1):
        ideal_t += [k * first["single_s"], k * first["single_s"]]
        ideal_n += [ideal_n[-1], min(devices, math.ceil(k * devices / waves))]
    axis.plot(ideal_t, ideal_n, color="black", linestyle=":", label="ideal: one push per wave of --parallel")
    axis.set_xlabel("seconds since the client started")
    axis.set_ylabel("devices done or failed")
    axis.set_title(f"morlune fleet blacklist of {data.get('list', '')}: devices ended over time", fontsize=10)
    axis.grid(True, alpha=0.3)
    axis.legend(loc="lower right")
    fig.tight_layout()
    fig.savefig(os.path.join(os.path.dirname(target) or ".", "performance-fleet.png"), dpi=110)


def main(directory, target):
    for file, key, table in (("latency", "latency", latency_table), ("oneshot", "oneshot", oneshot_table),
                             ("oneshot-sim", "oneshot", oneshot_table)):
        rows = load(directory, file, key)
        if rows:
            print(f"{file}:\n")
            table(rows)
    fleet(directory, target)
    rows = load(directory, "scale", "scale")
    if not rows:
        return
    sides = sorted({(r["client"], r["peer"]) for r in rows}, key=lambda s: (s[1] != "sim", s[0] != "IPComm"))
    styles = {("IPComm", "sim"): dict(marker="o", color="tab:blue"),
              ("plain", "sim"): dict(marker="s", color="tab:gray", linestyle="--"),
              ("IPComm", "own"): dict(marker="o", color="tab:orange", linestyle=":"),
              ("plain", "own"): dict(marker="s", color="tab:brown", linestyle="-.")}
    peers = {"sim": "emulator", "own": "own peer"}

    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
    for client, peer in sides:
        mine = sorted((r for r in rows if r["client"] == client and r["peer"] == peer), key=lambda r: r["n"])
        n = [r["n"] for r in mine]
        label = ("IPComm (library)" if client == "IPComm" else "plain POSIX calls") + ", " + peers[peer]
        style = styles.get((client, peer), {})
        left.plot(n, [r["throughput"] for r in mine], label=label, **style)
        right.plot(n, [r["p99_us"] / 1000.0 for r in mine], label=label, **style)
    ns = sorted({r["n"] for r in rows})
    for axis in (left, right):
        axis.set_xscale("log")
        axis.set_xticks(ns)
        axis.set_xticklabels([str(n) for n in ns])
        axis.minorticks_off()
        axis.set_xlabel("held connections N (one host thread each)")
        axis.grid(True, which="both", alpha=0.3)
        axis.legend()
    left.set_ylabel("exchanges per second, all connections")
    left.set_title("Throughput")
    left.set_ylim(bottom=0)
    right.set_yscale("log")
    right.set_ylabel("p99 round trip, ms")
    right.set_title("p99 latency")
    fig.suptitle("5-byte read command, 8-byte reply + checksum, served by the device emulator "
                 "and the benchmark's own peer; loopback, 2 cores shared by host and peer", fontsize=10)
    fig.tight_layout()
    fig.savefig(target, dpi=110)

    print("| client | peer | N | exchanges/s | of own | p50 ms | p99 ms | failures | processor ms per s, all silent |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for r in sorted(rows, key=lambda r: (r["n"], r["peer"] != "sim", r["client"] != "IPComm")):
        share = r["of_own"] if isinstance(r["of_own"], str) else f"{r['of_own']:.3f}"
        print(f"| {r['client']} | {peers[r['peer']]} | {r['n']} | {r['throughput']:.0f} | {share} | "
              f"{r['p50_us'] / 1000:.3f} | {r['p99_us'] / 1000:.3f} | {r['failures']} | "
              f"{r['silent_cpu_ms_per_s']:.2f} |")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
