#!/usr/bin/env python3
"""Runs the real trelane executable against the scanner simulator on a loopback address and
measures what matters on a small board:

  - time from exec to the main loop ("trelane running -- dispatcher main loop starting"),
    median of several starts without a scanner;
  - CPU seconds per hour of idle polling (simulator idle: polls, RTP audio arriving, nothing
    recorded);
  - CPU seconds per hour of recorded audio (simulator playing the whole time);
  - peak resident memory (VmHWM) of the service.

Needs the build (build/service/trelane, build/tests/scanner_sim) and root, because the
service's audio client connects to port 554 of the scanner's address.

  bench/service_bench.py [--seconds N] [--starts N] [--build DIR]
"""
import argparse
import os
import random
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
READY = b"trelane running -- dispatcher main loop starting"
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def vm_hwm_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def rss_anon_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return 0


def thread_cpu(pid):
    """CPU seconds per thread name (the kernel's 15-byte names)."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[name] = out.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / TICKS
        except OSError:
            pass
    return out


def wait_for(proc, text, timeout):
    """Reads the process's merged output until `text` shows; returns the time it showed."""
    buf = b""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        r, _, _ = select.select([proc.stdout], [], [], 0.05)
        if r:
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            buf += chunk
            if text in buf:
                return time.monotonic(), buf
    raise RuntimeError(f"no {text!r} within {timeout}s:\n{buf.decode(errors='replace')[-2000:]}")


def drain(proc):
    while select.select([proc.stdout], [], [], 0)[0]:
        if not os.read(proc.stdout.fileno(), 65536):
            break


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_service(build, cfg_dir, env):
    return subprocess.Popen([f"{build}/service/trelane", "--config-dir", cfg_dir], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, env=env)


def write_ini(cfg_dir, host, rec_dir, connect):
    with open(os.path.join(cfg_dir, "trelane.ini"), "w") as f:
        f.write(f"[connection]\nhost = {host}\nport = 50536\n"
                f"autoconnect = {'true' if connect else 'false'}\n"
                f"[recording]\nfolder = {rec_dir}\n[s3]\nenabled = false\n[ftp]\nenabled = false\n")


def measure_run(build, host, mode, seconds, work, env):
    """CPU seconds the service spends over `seconds` once connected, and its peak RSS."""
    sim = subprocess.Popen([f"{build}/tests/scanner_sim", host, "50536", mode, "--rtsp-port", "554"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    svc = None
    try:
        wait_for(sim, b"scanner_sim ready", 10)
        cfg_dir = os.path.join(work, f"cfg-{mode}")
        os.makedirs(cfg_dir)
        write_ini(cfg_dir, host, os.path.join(work, f"rec-{mode}"), connect=True)
        env = dict(env, KORVEL_LOG_FILENAME=f"trelane-bench-{os.getpid()}.log")
        svc = start_service(build, cfg_dir, env)
        wait_for(svc, READY, 30)
        # Connected and streaming: the session has settled after a few seconds.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            drain(svc)
            time.sleep(0.2)
        c0, t0, th0 = cpu_seconds(svc.pid), time.monotonic(), thread_cpu(svc.pid)
        while time.monotonic() - t0 < seconds:
            drain(svc)
            time.sleep(0.5)
        c1, t1, th1 = cpu_seconds(svc.pid), time.monotonic(), thread_cpu(svc.pid)
        hwm, anon = vm_hwm_kb(svc.pid), rss_anon_kb(svc.pid)
        per_thread = {k: (v - th0.get(k, 0.0)) * 3600.0 / (t1 - t0) for k, v in th1.items()}
        return (c1 - c0) * 3600.0 / (t1 - t0), hwm, anon, per_thread
    finally:
        if svc:
            stop(svc)
            try:
                os.remove(os.path.join(build, "service", "log", f"trelane-bench-{os.getpid()}.log"))
            except OSError:
                pass
        stop(sim)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=60.0, help="measured seconds per run (default 60)")
    ap.add_argument("--starts", type=int, default=7, help="starts for the start-up time (default 7)")
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    host = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(2, 254)}"
    env = dict(os.environ)

    with tempfile.TemporaryDirectory(prefix="trelane-bench-") as work:
        # Start-up: no scanner configured to connect to.
        cfg_dir = os.path.join(work, "cfg-start")
        os.makedirs(cfg_dir)
        write_ini(cfg_dir, host, os.path.join(work, "rec-start"), connect=False)
        starts = []
        start_env = dict(env, KORVEL_LOG_FILENAME=f"trelane-bench-{os.getpid()}.log")
        for _ in range(args.starts):
            t0 = time.monotonic()
            svc = start_service(build, cfg_dir, start_env)
            t1, _ = wait_for(svc, READY, 30)
            starts.append((t1 - t0) * 1000.0)
            stop(svc)
        idle_cpu, idle_hwm, idle_anon, idle_threads = measure_run(build, host, "idle", args.seconds, work, env)
        rec_cpu, rec_hwm, rec_anon, rec_threads = measure_run(build, host, "playing", args.seconds, work, env)
        try:
            os.remove(os.path.join(build, "service", "log", f"trelane-bench-{os.getpid()}.log"))
        except OSError:
            pass

    print(f"scanner simulator on {host}, {args.seconds:.0f} s measured per run")
    print(f"start to main loop:        median {statistics.median(starts):.1f} ms "
          f"(min {min(starts):.1f}, max {max(starts):.1f}, {len(starts)} starts)")
    print(f"CPU per idle hour:         {idle_cpu:.2f} s")
    print(f"CPU per recorded hour:     {rec_cpu:.2f} s")
    print(f"peak resident memory:      {max(idle_hwm, rec_hwm) / 1024:.1f} MB "
          f"(idle {idle_hwm / 1024:.1f} MB, recording {rec_hwm / 1024:.1f} MB)")
    print(f"private (anonymous) RSS:   idle {idle_anon / 1024:.1f} MB, recording {rec_anon / 1024:.1f} MB "
          f"(the rest is mapped shared-library pages)")
    for label, threads in (("idle", idle_threads), ("recording", rec_threads)):
        busiest = sorted(threads.items(), key=lambda kv: -kv[1])[:5]
        print(f"CPU s/hour by thread ({label}): " + ", ".join(f"{k} {v:.1f}" for k, v in busiest))


if __name__ == "__main__":
    sys.exit(main())
