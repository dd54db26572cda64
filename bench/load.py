#!/usr/bin/env python3
"""Load benchmark of the real agent executable, on loopback only, bounded in time.

Runs the agent in a private mount namespace whose /dev is a tmpfs holding one FIFO printer,
/dev/usb/lp0, drained by a reader; runs nginx serving the agent's own /health reply as a static
file beside it; drives both with wrk. Prints a Markdown report of the medians over the runs.
Everything it starts is stopped on the way out. Needs root (for the mount namespace).
"""

import argparse
import datetime
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TICK = os.sysconf("SC_CLK_TCK")
BODY_CAP = 8388608
started = []  # processes to stop on the way out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    """User plus system CPU of the whole process (all threads) so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def http_get(port, path, timeout=2.0):
    """One GET over a fresh connection: (status, body), or (0, b"") when nothing answers."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
    except OSError:
        return 0, b""
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/1\.1 (\d+)", head)
    return (int(m.group(1)) if m else 0), body


def stop(proc):
    """Ends a process started here together with its group (the printer's reader included):
    each was started in a session of its own, whose group id is its pid."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(5)
            break
        except subprocess.TimeoutExpired:
            continue


def launch(cmd, port, name):
    """Starts `cmd` in a session of its own (so that stop() ends its whole group) and waits until
    it answers /health on `port`; its process."""
    proc = subprocess.Popen(cmd, start_new_session=True)
    started.append(proc)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if http_get(port, "/health")[0] == 200:
            return proc
        time.sleep(0.01)
    raise SystemExit(f"{name} did not answer /health within 10 s")


def start_agent(exe, port, logdir):
    """The agent in a private mount namespace with a FIFO printer; its process (same pid as the
    agent, since unshare and the shell exec into it)."""
    script = f"""
set -e
mount --make-rprivate /
mount -t tmpfs -o mode=755 tmpfs /dev
mknod -m 666 /dev/null c 1 3
mkdir /dev/usb
mkfifo -m 666 /dev/usb/lp0
# Opened for reading and writing, the FIFO never reports an end, so one reader drains every job.
cat <>/dev/usb/lp0 >/dev/null &
exec "{exe}" -port {port} -logdir "{logdir}" 2>>"{logdir}/stderr"
"""
    return launch(["unshare", "-m", "sh", "-c", script], port, "the agent")


def start_nginx(port, root, reply):
    with open(os.path.join(root, "health.json"), "wb") as f:
        f.write(reply)
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
daemon off;
master_process off;
worker_processes 1;
error_log {root}/nginx-error.log;
pid {root}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  server {{
    listen 127.0.0.1:{port};
    location = /health {{ default_type application/json; alias {root}/health.json; }}
  }}
}}
""")
    return launch(["nginx", "-c", conf, "-p", root], port, "nginx")


def to_us(text):
    m = re.match(r"([\d.]+)(us|ms|s)$", text)
    value, unit = float(m.group(1)), m.group(2)
    return value * {"us": 1, "ms": 1e3, "s": 1e6}[unit]


def wrk(port, path, connections, seconds, script=None):
    """Runs wrk against one server; its figures and the server's CPU over the run."""
    cmd = ["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--latency", "--timeout", "10s"]
    if script:
        cmd += ["-s", script]
    cmd.append(f"http://127.0.0.1:{port}{path}")
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60).stdout
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    return {
        "requests": requests,
        "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
        "p50": to_us(re.search(r"\s50%\s+(\S+)", out).group(1)),
        "p99": to_us(re.search(r"\s99%\s+(\S+)", out).group(1)),
        "bad": int(bad.group(1)) if bad else 0,
        "errors": errors.group(1) if errors else "",
        "raw": out,
    }


def measured(pid, run):
    before = cpu_seconds(pid)
    result = run()
    result["cpu_us"] = (cpu_seconds(pid) - before) * 1e6 / max(result["requests"], 1)
    return result


def print_script(root, port, decoded_bytes):
    """A wrk script that posts one job of `decoded_bytes` bytes ("ABC" repeated)."""
    groups = decoded_bytes // 3
    last = {0: "", 1: "QQ==", 2: "QUI="}[decoded_bytes % 3]
    path = os.path.join(root, f"print-{decoded_bytes}.lua")
    with open(path, "w") as f:
        f.write(f"""
wrk.method = "POST"
wrk.headers["Origin"] = "http://127.0.0.1:{port}"
wrk.headers["X-Quelvaro-Print"] = "1"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{{"printer":"/dev/usb/lp0","dataBase64":"' .. string.rep("QUJD", {groups}) .. '{last}"}}'
""")
    return path, decoded_bytes, 42 + groups * 4 + len(last)


def spawn_ms():
    """Time to start /bin/true the same way and see it end: what starting any process costs
    here, which the start-up figure includes."""
    begin = time.monotonic()
    subprocess.run(["/bin/true"], check=True)
    return (time.monotonic() - begin) * 1e3


def startup_ms(exe, logdir):
    """Time from starting the executable to its first /health 200, on a free port."""
    port = free_port()
    begin = time.monotonic()
    proc = subprocess.Popen([exe, "-port", str(port), "-logdir", logdir],
                            stderr=subprocess.DEVNULL, start_new_session=True)
    started.append(proc)
    try:
        while time.monotonic() - begin < 10:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                    s.sendall(f"GET /health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
                    if s.recv(64).startswith(b"HTTP/1.1 200"):
                        return (time.monotonic() - begin) * 1e3
            except OSError:
                time.sleep(0.0002)  # not a busy loop: the agent needs the processor
        raise SystemExit("no /health 200 within 10 s of start")
    finally:
        stop(proc)


def med(values):
    return statistics.median(values)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--seconds", type=int, default=10, help="length of each wrk run")
    ap.add_argument("--runs", type=int, default=3, help="repetitions; medians are reported")
    ap.add_argument("--idle-seconds", type=int, default=60)
    args = ap.parse_args()
    exe = os.path.abspath(args.agent)
    root = tempfile.mkdtemp(prefix="qpa-bench-")
    logdir = os.path.join(root, "log")
    os.makedirs(logdir)
    try:
        report(args, exe, root, logdir)
    finally:
        for proc in started:
            stop(proc)
        shutil.rmtree(root, ignore_errors=True)


def report(args, exe, root, logdir):
    starts = [startup_ms(exe, logdir) for _ in range(max(5, args.runs))]
    spawns = [spawn_ms() for _ in range(max(5, args.runs))]

    port = free_port()
    agent = start_agent(exe, port, logdir)
    pid = agent.pid
    time.sleep(1)
    idle_rss = status_kib(pid, "VmRSS")
    idle_cpu_before = cpu_seconds(pid)
    time.sleep(args.idle_seconds)
    idle_ticks = round((cpu_seconds(pid) - idle_cpu_before) * TICK)

    status, reply = http_get(port, "/health")
    assert status == 200, status
    nginx_port = free_port()
    nginx = start_nginx(nginx_port, root, reply)

    health = {}
    for c in (1, 16, 256):
        for _ in range(args.runs):
            a = measured(pid, lambda: wrk(port, "/health", c, args.seconds))
            n = measured(nginx.pid, lambda: wrk(nginx_port, "/health", c, args.seconds))
            for name, r in (("agent", a), ("nginx", n)):
                if r["bad"] or r["errors"]:
                    print(f"warning: {name} c={c}: {r['bad']} bad replies, errors {r['errors']}",
                          file=sys.stderr)
                health.setdefault((c, name), []).append(r)
    stop(nginx)

    jobs = {}
    for label, size in (("2 KiB", 2048), ("largest (~6 MiB)", (BODY_CAP - 42) // 4 * 3)):
        script, decoded, body_bytes = print_script(root, port, size)
        assert body_bytes <= BODY_CAP
        for _ in range(args.runs):
            time.sleep(1)
            rss_before = status_kib(pid, "VmRSS")
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")  # the peak resident size starts again from the current one
            r = measured(pid, lambda: wrk(port, "/print", 1, args.seconds, script))
            if r["bad"] or r["errors"]:
                raise SystemExit(f"print {label}: {r['bad']} bad replies, errors {r['errors']}\n{r['raw']}")
            # Above the idle figure after start-up, so memory kept from earlier runs counts too.
            r["peak_over_idle_kib"] = status_kib(pid, "VmHWM") - idle_rss
            r["rss_before_kib"] = rss_before
            r["decoded"] = decoded
            jobs.setdefault(label, []).append(r)
    rss_after = status_kib(pid, "VmRSS")
    time.sleep(7)  # past the print worker's 5 s linger, after which kept memory goes back
    rss_quiet = status_kib(pid, "VmRSS")

    stripped = os.path.join(root, "agent-stripped")
    shutil.copy(exe, stripped)
    subprocess.run(["strip", stripped], check=True)
    size = os.path.getsize(stripped)
    libs = subprocess.run(["ldd", exe], capture_output=True, text=True).stdout
    libs = sorted({line.split()[0] for line in libs.splitlines() if line.strip()})

    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                            cwd=os.path.dirname(os.path.abspath(__file__))).stdout.strip()
    dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], capture_output=True,
                           text=True, cwd=os.path.dirname(os.path.abspath(__file__))).stdout.strip()
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    print(f"## Load benchmark, {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC")
    print()
    print(f"Commit {commit}{' (with uncommitted changes)' if dirty else ''}; {cpu}, "
          f"{os.cpu_count()} cores, Linux {platform.release()}; load average at the end "
          f"{os.getloadavg()[0]:.1f}. Medians of {args.runs} runs of {args.seconds} s each.")
    print()
    print("| /health | agent req/s | nginx req/s | ratio | agent p50 / p99 µs | nginx p50 / p99 µs "
          "| agent CPU µs/req | nginx CPU µs/req | CPU ratio |")
    print("|---|---|---|---|---|---|---|---|---|")
    for c in (1, 16, 256):
        a, n = health[(c, "agent")], health[(c, "nginx")]
        ar, nr = med([r["rps"] for r in a]), med([r["rps"] for r in n])
        ac, nc = med([r["cpu_us"] for r in a]), med([r["cpu_us"] for r in n])
        print(f"| {c} conn | {ar:.0f} | {nr:.0f} | {ar / nr:.2f} | "
              f"{med([r['p50'] for r in a]):.0f} / {med([r['p99'] for r in a]):.0f} | "
              f"{med([r['p50'] for r in n]):.0f} / {med([r['p99'] for r in n]):.0f} | "
              f"{ac:.1f} | {nc:.1f} | {ac / nc:.2f} |")
    print()
    print("| /print, sequential | jobs/s | p50 µs | p99 µs | server CPU per job µs "
          "| VmHWM over start-up idle KiB | VmRSS before the run KiB |")
    print("|---|---|---|---|---|---|---|")
    for label, rs in jobs.items():
        print(f"| {label}: {rs[0]['decoded']} bytes | {med([r['rps'] for r in rs]):.1f} | "
              f"{med([r['p50'] for r in rs]):.0f} | {med([r['p99'] for r in rs]):.0f} | "
              f"{med([r['cpu_us'] for r in rs]):.0f} | {med([r['peak_over_idle_kib'] for r in rs])} | "
              f"{med([r['rss_before_kib'] for r in rs])} |")
    print()
    print(f"- Start-up to the first /health 200: median {med(starts):.1f} ms, least {min(starts):.1f} ms "
          f"(runs: {', '.join(f'{s:.1f}' for s in starts)})")
    print(f"- Starting /bin/true the same way and seeing it end: median {med(spawns):.1f} ms")
    print(f"- Idle resident memory after start-up: {idle_rss} KiB; right after the load runs: "
          f"{rss_after} KiB; 7 s later, the printer quiet: {rss_quiet} KiB")
    print(f"- CPU over {args.idle_seconds} idle seconds after start-up: {idle_ticks} ticks (1 tick = {1000 // TICK} ms)")
    print(f"- Stripped executable: {size} bytes ({size / 2**20:.2f} MiB); shared objects: {', '.join(libs)}")


if __name__ == "__main__":
    main()
