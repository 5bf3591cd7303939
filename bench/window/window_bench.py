#!/usr/bin/env python3
"""The desktop program against the one-window floor, ABAB-interleaved in one run.

  scripts/with-test-services bench/window/window_bench.py PROGRAM ONE_WINDOW [--runs N]

For each start: the time from the start to the first window mapped, then (after a settling pause)
the proportional set size of the process and its web and network processes (smaps_rollup), and
the processor time of that tree over a fixed idle window. Ratios program / floor per pair, with
min/median/max; goals are judged on the median. The load average is printed beside each figure.
"""
import argparse, os, shutil, statistics, subprocess, tempfile, time

GOALS = {"pss": 1.3, "idle_cpu": 2.0, "startup": 1.2}
TICK = os.sysconf("SC_CLK_TCK")


def processes():
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        close = stat.rfind(")")
        fields = stat[close + 2:].split()
        out[int(name)] = (int(fields[1]), int(fields[11]) + int(fields[12]))
    return out


def tree(root):
    procs = processes()
    members = {root}
    grew = True
    while grew:
        grew = False
        for pid, (ppid, _) in procs.items():
            if ppid in members and pid not in members:
                members.add(pid)
                grew = True
    return members, procs


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_ticks(root):
    members, procs = tree(root)
    return sum(procs[p][1] for p in members if p in procs)


def mapped(pid):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                       capture_output=True, text=True)
    return r.returncode == 0 and r.stdout.strip() != ""


def one_start(binary, settle, idle):
    home = tempfile.mkdtemp(prefix="window-bench-")
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_") and k != "HOME"}
    env.update(HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_DATA_HOME=f"{home}/data",
               XDG_CACHE_HOME=f"{home}/cache", XDG_RUNTIME_DIR=f"{home}/run", GDK_BACKEND="x11")
    os.makedirs(f"{home}/run", mode=0o700)
    t0 = time.monotonic()
    p = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = t0 + 120
        while not mapped(p.pid):
            if time.monotonic() > deadline or p.poll() is not None:
                raise RuntimeError(f"{binary}: no window mapped")
            time.sleep(0.01)
        startup = time.monotonic() - t0
        time.sleep(settle)
        members, _ = tree(p.pid)
        pss = pss_kib(members) / 1024
        c0, w0 = cpu_ticks(p.pid), time.monotonic()
        time.sleep(idle)
        c1, w1 = cpu_ticks(p.pid), time.monotonic()
        cpu = 100.0 * (c1 - c0) / TICK / (w1 - w0)
        load = os.getloadavg()[0]
        return {"startup": startup * 1000, "pss": pss, "idle_cpu": cpu, "load": load,
                "processes": len(members)}
    finally:
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("floor")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--settle", type=float, default=5.0)
    ap.add_argument("--idle", type=float, default=10.0)
    a = ap.parse_args()
    pairs = []
    for _ in range(a.runs):
        prog = one_start(a.program, a.settle, a.idle)
        floor = one_start(a.floor, a.settle, a.idle)
        pairs.append((prog, floor))
    units = {"pss": "MiB", "idle_cpu": "% core", "startup": "ms"}
    print(f"{'measure':<10} {'program':>10} {'floor':>10} {'ratio min/median/max':>24} {'goal':>7}  met  load")
    for key in ("pss", "idle_cpu", "startup"):
        ratios = [p[key] / f[key] if f[key] > 0 else float("inf") for p, f in pairs]
        med = statistics.median(ratios)
        prog = statistics.median(p[key] for p, _ in pairs)
        floor = statistics.median(f[key] for _, f in pairs)
        loads = "/".join(f"{p['load']:.0f}" for p, _ in pairs)
        print(f"{key:<10} {prog:>8.1f}{'':>2} {floor:>8.1f}{'':>2} "
              f"{min(ratios):>8.2f}/{med:.2f}/{max(ratios):.2f} {GOALS[key]:>6.2f}x  "
              f"{'yes' if med <= GOALS[key] else 'NO ':3}  {loads}  ({units[key]})")
    print("processes in the tree: program", [p["processes"] for p, _ in pairs],
          "floor", [f["processes"] for _, f in pairs])


if __name__ == "__main__":
    main()
