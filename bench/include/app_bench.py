#!/usr/bin/python3
"""The desktop app's benchmarks, run by bench/app_idle/app_idle.sh and bench/app_launch/app_launch.sh
inside a network namespace of their own (only loopback):

  app_bench.py idle BUILD     60 s idle each (QLM_BENCH_SECONDS): the box alone; the box with the
                              headless app; the box with QuillmereMain under Xvfb, the window shown
                              with the page loaded, then the window closed. CPU in percent of one
                              core and RSS per process: the box, the app, WebKit's web and network
                              processes.
  app_bench.py launch BUILD   from the start of QuillmereMain on a fresh HOME to the page shown
                              logged in (its first GET api/state answered), split into the port
                              search, the box answering GET /api/health, the window made and the
                              page loaded; then again with the box already running. min/median/max
                              over QLM_BENCH_RUNS runs (5).

Inside a network namespace of its own (the program enters one itself). Every process started here
is ended by its pid; nothing is asserted.
"""
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

BUILD = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else "build")
BUNDLE = os.path.join(BUILD, "KNX Quillmere.app")
HEADLESS = os.path.join(BUILD, "app/headless/qlm-app-headless")
BOX = os.path.join(BUILD, "box/qlm-box")
TICK = os.sysconf("SC_CLK_TCK")
CLOSED = "https://127.0.0.1:9"

started = []  # every process started here, ended by its pid at the end


def end_all():
    for p in reversed(started):
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass


def spawn(argv, env, **kw):
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    started.append(p.pid)
    return p


def wait_until(pred, timeout, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return None


def health(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/health", timeout=1) as r:
            return r.status == 200
    except Exception:
        return False


def ctl(sock, cmd, timeout=30):
    try:
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(timeout)
        s.connect(sock)
        s.sendall((json.dumps(cmd) + "\n").encode())
        buf = b""
        while b"\n" not in buf:
            d = s.recv(65536)
            if not d:
                break
            buf += d
        s.close()
        return json.loads(buf.split(b"\n")[0] or b"{}")
    except Exception:
        return {}


def state(sock):
    return ctl(sock, {"do": "state"}).get("state", {})


# ------------------------------------------------------------------ environment

def base_env(home, sock):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "DBUS_", "QLM_"))}
    env.update({
        "HOME": home, "QLM_APP_CONTROL": sock, "LANG": "C.UTF-8", "LANGUAGE": "", "LC_ALL": "",
        "QLM_LOG": "info", "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/qlm-bench-no-bus",
        "QLM_ENTSOE_URL": CLOSED, "QLM_AWATTAR_AT_URL": CLOSED, "QLM_AWATTAR_DE_URL": CLOSED,
        "QLM_OEMAG_URL": CLOSED, "QLM_UPDATE_MANIFEST": CLOSED + "/latest.json",
    })
    return env


class Display:
    """Xvfb on a display of its choosing, and an XDG data path without application handlers."""

    def __init__(self, tmp):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0",
                                      "1400x1000x24"], pass_fds=(w,), stderr=subprocess.DEVNULL)
        started.append(self.proc.pid)
        os.close(w)
        num = b""
        while not num.endswith(b"\n"):
            c = os.read(r, 1)
            if not c:
                break
            num += c
        os.close(r)
        self.display = ":" + num.decode().strip()
        self.xdg = os.path.join(tmp, "xdg")
        os.makedirs(os.path.join(self.xdg, "config"))
        os.makedirs(os.path.join(self.xdg, "data"))
        for name in os.listdir("/usr/share"):
            if name != "applications":
                os.symlink(os.path.join("/usr/share", name), os.path.join(self.xdg, "data", name))

    def env(self, env):
        env = dict(env)
        env.update({
            "DISPLAY": self.display, "XDG_DATA_DIRS": os.path.join(self.xdg, "data"),
            "XDG_CONFIG_DIRS": os.path.join(self.xdg, "config"), "DBUS_SESSION_BUS_ADDRESS": "disabled:",
            "NO_AT_BRIDGE": "1", "GIO_USE_VFS": "local", "GSETTINGS_BACKEND": "memory",
            # What WebKit needs to run as root under Xvfb.
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1", "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
        })
        return env


def bundle_with(tmp, program):
    """A copy of the build's bundle with `program` as QuillmereMain."""
    dest = os.path.join(tmp, "KNX Quillmere.app")
    shutil.copytree(BUNDLE, dest, symlinks=True)
    shutil.copy2(program, os.path.join(dest, "Contents/MacOS/QuillmereMain"))
    return dest


def main_of(bundle):
    return os.path.join(bundle, "Contents/MacOS/QuillmereMain")


LOGIN = ("const r = await fetch('api/auth'); const a = await r.json();"
         "const s = performance.getEntriesByType('resource').some(e => e.name.includes('/api/state') && e.responseEnd > 0);"
         "return {thisDevice: a.this_device, state: s};")


def logged_in(sock):
    r = ctl(sock, {"do": "script", "js": LOGIN}, timeout=5)
    res = r.get("result") or {}
    return r.get("ok") and res.get("thisDevice") is True and res.get("state") is True


# ------------------------------------------------------------------ process figures

def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except OSError:
        return None


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


def children(pid):
    out = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def measure(procs, seconds):
    """procs: name -> pid. CPU in percent of one core over `seconds`, RSS at the end (MiB)."""
    before = {n: cpu_ticks(p) for n, p in procs.items()}
    t0 = time.monotonic()
    time.sleep(seconds)
    dt = time.monotonic() - t0
    out = {}
    for n, p in procs.items():
        after = cpu_ticks(p)
        cpu = None if after is None or before[n] is None else (after - before[n]) / TICK / dt * 100
        out[n] = (cpu, rss_mib(p))
    return out


def print_figures(title, figures):
    print(f"-- {title}")
    for name, (cpu, rss) in figures.items():
        cpu_t = "   -  " if cpu is None else f"{cpu:6.2f}"
        rss_t = "   -  " if rss is None else f"{rss:7.1f}"
        print(f"   {name:<22} CPU {cpu_t} %   RSS {rss_t} MiB")
    total_cpu = sum(c for c, _ in figures.values() if c is not None)
    total_rss = sum(r for _, r in figures.values() if r is not None)
    print(f"   {'together':<22} CPU {total_cpu:6.2f} %   RSS {total_rss:7.1f} MiB")
    sys.stdout.flush()
    return total_cpu, total_rss


def share(figures):
    """CPU and RSS of WebKit's processes together."""
    cpu = sum(c or 0 for n, (c, _) in figures.items() if n.startswith("WebKit"))
    rss = sum(r or 0 for n, (_, r) in figures.items() if n.startswith("WebKit"))
    return cpu, rss


def webkit_children(app_pid):
    found = {}
    for c in children(app_pid):
        name = comm(c)
        if name.startswith("WebKitWebProc"):
            found["WebKit web process"] = c
        elif name.startswith("WebKitNetwork"):
            found["WebKit network"] = c
    return found


def app_box(sock):
    s = state(sock)
    box = s.get("box") or {}
    return box.get("pid") if box.get("running") else None


# ------------------------------------------------------------------ idle

def idle(tmp):
    seconds = float(os.environ.get("QLM_BENCH_SECONDS", "60"))
    warm = 10
    print(f"app_idle: {seconds:.0f} s idle each after {warm} s to settle; CPU in % of one core, RSS in MiB")

    # The box alone.
    data = os.path.join(tmp, "alone")
    os.makedirs(data)
    env = base_env(os.path.join(tmp, "alone-home"), "")
    env.update({"QLM_DATA": data, "QLM_PORT": "8790", "QLM_LOG_FILE": "", "QLM_SERVICE": ""})
    box = spawn([BOX, "start"], env)
    wait_until(lambda: health(8790), 20)
    time.sleep(warm)
    alone = print_figures("the box alone", measure({"box": box.pid}, seconds))
    box.kill()
    box.wait()
    wait_until(lambda: not health(8790), 10)

    # The box with the headless app.
    home = os.path.join(tmp, "headless-home")
    sock = os.path.join(tmp, "headless.sock")
    bundle = bundle_with(os.path.join(tmp, "headless"), HEADLESS)
    app = spawn([main_of(bundle)], base_env(home, sock))
    child = wait_until(lambda: os.path.exists(sock) and app_box(sock), 20)
    if child:
        started.append(child)
    wait_until(lambda: health(8790), 20)
    time.sleep(warm)
    figures = measure({"box (the app's child)": child, "headless app": app.pid}, seconds)
    print_figures("the box with the headless app", figures)
    headless_app = figures["headless app"]
    for p in (app.pid, child):
        if p:
            os.kill(p, signal.SIGKILL)
    app.wait()
    wait_until(lambda: not health(8790), 10)

    # The box with QuillmereMain under Xvfb.
    disp = Display(tmp)
    home = os.path.join(tmp, "gtk-home")
    sock = os.path.join(tmp, "gtk.sock")
    app = spawn([main_of(BUNDLE)], disp.env(base_env(home, sock)))
    child = wait_until(lambda: os.path.exists(sock) and app_box(sock), 30)
    if child:
        started.append(child)
    if not wait_until(lambda: logged_in(sock), 90, step=0.2):
        print("   the page did not load; no GTK figures")
        return
    time.sleep(warm)
    procs = {"box (the app's child)": child, "QuillmereMain": app.pid}
    procs.update(webkit_children(app.pid))
    started.extend(procs.values())
    figures = measure(procs, seconds)
    shown = print_figures("the box with QuillmereMain, window shown, page loaded", figures)
    page_shown = share(figures)
    ctl(sock, {"do": "menu", "action": "performClose"})
    time.sleep(warm)
    procs.update(webkit_children(app.pid))
    figures = measure(procs, seconds)
    closed = print_figures("the box with QuillmereMain, window closed", figures)
    page_closed = share(figures)

    print("-- comparison (goal: the headless app within the box's own idle CPU and RSS of this run)")
    app_cpu, app_rss = headless_app
    # Within one clock tick of CPU time over the run, the resolution of the figures.
    slack = 100 / TICK / seconds
    verdict = "within" if app_cpu <= alone[0] + slack and app_rss <= alone[1] else "above"
    print(f"   headless app {app_cpu:.2f} % CPU, {app_rss:.1f} MiB RSS; the box alone {alone[0]:.2f} %, "
          f"{alone[1]:.1f} MiB: {verdict}")
    for title, fig, page in (("window shown", shown, page_shown), ("window closed", closed, page_closed)):
        print(f"   QuillmereMain, {title}: all processes {fig[0]:.2f} % CPU, {fig[1]:.1f} MiB RSS; "
              f"the page's share (WebKit's processes) {page[0]:.2f} % CPU, {page[1]:.1f} MiB RSS")


# ------------------------------------------------------------------ launch

def launch_once(tmp, disp, home):
    sock = os.path.join(tmp, f"launch-{time.monotonic_ns()}.sock")
    t0 = time.monotonic()
    app = spawn([main_of(BUNDLE)], disp.env(base_env(home, sock)))
    marks = {}
    asked = [0.0]

    def poll():
        s = state(sock) if os.path.exists(sock) else {}
        now = time.monotonic() - t0
        if "port" not in marks and (s.get("box") or s.get("external")):
            marks["port"] = now
        if "port" in marks and "health" not in marks and health(s.get("port", 8790)):
            marks["health"] = now
        w = (s.get("backend") or {}).get("window")
        if "window" not in marks and isinstance(w, dict):
            marks["window"] = now
        # The page asked at most every 50 ms: the question runs in the page being measured.
        if "window" in marks and time.monotonic() - asked[0] >= 0.05:
            asked[0] = time.monotonic()
            if logged_in(sock):
                marks["page"] = time.monotonic() - t0
                return True
        return False

    wait_until(poll, 90, step=0.01)
    started.extend(webkit_children(app.pid).values())
    s = state(sock)
    child = (s.get("box") or {}).get("pid")
    if child:
        started.append(child)
    return app, child, marks


def launch(tmp):
    runs = int(os.environ.get("QLM_BENCH_RUNS", "5"))
    disp = Display(tmp)
    cold, warm = [], []
    for i in range(runs):
        home = os.path.join(tmp, f"home-{i}")
        app, child, marks = launch_once(tmp, disp, home)
        cold.append(marks)
        # The app ends, its box goes on: the next start finds the box already running.
        os.kill(app.pid, signal.SIGKILL)
        app.wait()
        app, _, marks = launch_once(tmp, disp, home)
        warm.append(marks)
        os.kill(app.pid, signal.SIGKILL)
        app.wait()
        if child:
            os.kill(child, signal.SIGKILL)
        wait_until(lambda: not health(8790), 10)

    def show(title, series):
        print(f"-- {title} ({len(series)} runs, seconds from the start: min / median / max)")
        for key, label in (("port", "port search done"), ("health", "box answers /api/health"),
                           ("window", "window made"), ("page", "page shown logged in")):
            vals = [m[key] for m in series if key in m]
            if not vals:
                print(f"   {label:<26} never")
                continue
            print(f"   {label:<26} {min(vals):6.3f} / {statistics.median(vals):6.3f} / {max(vals):6.3f}"
                  + (f"   ({len(series) - len(vals)} runs without)" if len(vals) < len(series) else ""))
        sys.stdout.flush()

    print("app_launch: QuillmereMain under Xvfb to the page logged in (its first state reply answered)")
    show("fresh HOME, the app starts its box (the 1.5 s wait included)", cold)
    show("the box already running", warm)


def own_netns():
    """Runs this program again inside a network namespace of its own with only loopback."""
    if os.environ.get("QLM_BENCH_NETNS") != "1":
        args = ["unshare", "-n" if os.getuid() == 0 else "-rn", sys.executable] + sys.argv
        os.execvpe("unshare", args, dict(os.environ, QLM_BENCH_NETNS="1"))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def main():
    own_netns()
    tmp = tempfile.mkdtemp(prefix="qlm-bench-app.")
    try:
        {"idle": idle, "launch": launch}[sys.argv[1]](tmp)
    finally:
        end_all()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
