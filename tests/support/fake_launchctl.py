#!/usr/bin/python3
# A stand-in for launchctl that really starts agents, for the desktop app's tests.
#   bootstrap gui/<uid> <plist>     reads the property list and starts ProgramArguments with
#                                   EnvironmentVariables laid over this environment, under a
#                                   supervisor of its own that outlives this call (as launchd
#                                   does) and starts the program again ThrottleInterval seconds
#                                   after it ended while KeepAlive is true
#   bootout gui/<uid>/<label>       SIGTERM to the program, the supervisor ends; exit 3 for a
#                                   label it does not know
#   kickstart -k gui/<uid>/<label>  ends the program, the supervisor starts it again at once
# Every call's arguments are appended as one JSON line to "calls" in the folder named by
# QLM_FAKE_LAUNCHD (which also holds "<label>.supervisor" and "<label>.pid").
import json, os, plistlib, signal, sys, time

state = os.environ["QLM_FAKE_LAUNCHD"]
args = sys.argv[1:]
with open(os.path.join(state, "calls"), "a") as f:
    f.write(json.dumps(args) + "\n")


def path(label, what):
    return os.path.join(state, label + "." + what)


def read_pid(p):
    try:
        with open(p) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return 0


def alive(pid):
    if pid <= 0:
        return False
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


def supervise(plist):
    label = plist["Label"]
    env = dict(os.environ)
    env.pop("QLM_FAKE_LAUNCHD", None)
    env.update(plist.get("EnvironmentVariables", {}))
    keep = plist.get("KeepAlive", False) is True
    throttle = plist.get("ThrottleInterval", 10)
    stopping = False
    child = 0

    def on_term(*_):
        nonlocal stopping
        stopping = True
        if child:
            try:
                os.kill(child, signal.SIGTERM)
            except OSError:
                pass

    signal.signal(signal.SIGTERM, on_term)
    kicked = path(label, "kick")
    while not stopping:
        child = os.fork()
        if child == 0:
            devnull = os.open("/dev/null", os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(devnull, fd)
            try:
                os.execve(plist["ProgramArguments"][0], plist["ProgramArguments"], env)
            finally:
                os._exit(127)
        with open(path(label, "pid") + ".tmp", "w") as f:
            f.write(str(child))
        os.replace(path(label, "pid") + ".tmp", path(label, "pid"))
        while True:
            try:
                os.waitpid(child, 0)
                break
            except InterruptedError:
                continue
            except ChildProcessError:
                break
        child = 0
        if stopping or not keep:
            break
        if os.path.exists(kicked):
            os.remove(kicked)
            continue
        end = time.monotonic() + throttle
        while not stopping and time.monotonic() < end and not os.path.exists(kicked):
            time.sleep(0.05)
    for what in ("pid", "supervisor"):
        try:
            os.remove(path(label, what))
        except OSError:
            pass
    os._exit(0)


def bootstrap(plist_path):
    with open(plist_path, "rb") as f:
        plist = plistlib.load(f)
    label = plist["Label"]
    if alive(read_pid(path(label, "supervisor"))):
        return 5  # already loaded
    pid = os.fork()
    if pid == 0:
        os.setsid()
        if os.fork() != 0:
            os._exit(0)
        with open(path(label, "supervisor"), "w") as f:
            f.write(str(os.getpid()))
        supervise(plist)
    os.waitpid(pid, 0)
    for _ in range(100):
        if read_pid(path(label, "pid")):
            break
        time.sleep(0.02)
    return 0


def bootout(target):
    label = target.split("/")[-1]
    sup = read_pid(path(label, "supervisor"))
    if not sup or not alive(sup):
        return 3
    os.kill(sup, signal.SIGTERM)
    for _ in range(200):
        if not alive(sup):
            break
        time.sleep(0.02)
    return 0


def kickstart(target):
    label = target.split("/")[-1]
    prog = read_pid(path(label, "pid"))
    if not prog:
        return 3
    open(path(label, "kick"), "w").close()
    try:
        os.kill(prog, signal.SIGTERM)
    except OSError:
        pass
    return 0


if len(args) == 3 and args[0] == "bootstrap":
    sys.exit(bootstrap(args[2]))
if len(args) == 2 and args[0] == "bootout":
    sys.exit(bootout(args[1]))
if len(args) == 3 and args[0] == "kickstart" and args[1] == "-k":
    sys.exit(kickstart(args[2]))
sys.exit(64)
