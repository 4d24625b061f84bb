#!/usr/bin/python3
# A stand-in for `systemctl --user`, for the desktop app's tests. Its folder is named by
# QLM_FAKE_SYSTEMD; every call's arguments are appended there as one JSON line to "calls".
# With a file "refuse" in that folder every command fails as systemctl does without a user
# manager; with a file "hang-<command>" that command never ends; with a file "slow-<command>" it
# does its work, then answers 6 s later (as a busy user manager may). Otherwise:
#   daemon-reload             nothing
#   enable [--now] UNIT       UNIT counts as enabled, linked from default.target.wants as systemd
#                             does; with --now reads UNIT from $XDG_CONFIG_HOME/systemd/user (else
#                             ~/.config) and starts its ExecStart with its Environment= over this
#                             environment, in a session of its own
#   disable [--now] UNIT      UNIT is no longer enabled, its link removed; with --now SIGTERM to
#                             the program
#   is-enabled [--quiet] UNIT exit 0 while enabled, else 1
#   is-active [--quiet] UNIT  exit 0 while its program runs, else 3
#   restart UNIT              SIGTERM to the program, then starts it again
# The running program's pid is kept in "<UNIT>.pid".
import json, os, shlex, signal, subprocess, sys, time

state = os.environ["QLM_FAKE_SYSTEMD"]
args = [a for a in sys.argv[1:] if a != "--user"]
with open(os.path.join(state, "calls"), "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")

if os.path.exists(os.path.join(state, "refuse")):
    sys.stderr.write("Failed to connect to bus: No medium found\n")
    sys.exit(1)


cmd, rest = (args[0], args[1:]) if args else ("", [])
if os.path.exists(os.path.join(state, "hang-" + cmd)):
    while True:
        time.sleep(60)


def path(unit, what):
    return os.path.join(state, unit + "." + what)


def unit_file(unit):
    config = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.environ["HOME"], ".config")
    return os.path.join(config, "systemd", "user", unit)


def wants_link(unit):
    return os.path.join(os.path.dirname(unit_file(unit)), "default.target.wants", unit)


def read_pid(unit):
    try:
        with open(path(unit, "pid")) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return 0


def start(unit):
    program, env = None, dict(os.environ)
    env.pop("QLM_FAKE_SYSTEMD", None)
    with open(unit_file(unit)) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("ExecStart="):
                program = [w.replace("%%", "%").replace("$$", "$") for w in shlex.split(line[len("ExecStart="):])]
            elif line.startswith("Environment="):
                k, v = shlex.split(line[len("Environment="):])[0].split("=", 1)
                env[k] = v
    # In a session of its own, so that it outlives this call as a service does.
    child = subprocess.Popen(program, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True).pid
    with open(path(unit, "pid"), "w") as f:
        f.write(str(child))


def stop(unit):
    pid = read_pid(unit)
    if pid:
        try:
            os.kill(pid, signal.SIGTERM)
            for _ in range(400):
                os.kill(pid, 0)
                time.sleep(0.025)
        except OSError:
            pass
    try:
        os.remove(path(unit, "pid"))
    except OSError:
        pass


units = [a for a in rest if not a.startswith("-")]
if os.path.exists(os.path.join(state, "slow-" + cmd)):
    # The work first, the answer 6 s later.
    import atexit
    atexit.register(time.sleep, 6)
if cmd == "daemon-reload":
    sys.exit(0)
if cmd == "enable" and units:
    open(path(units[0], "enabled"), "w").close()
    os.makedirs(os.path.dirname(wants_link(units[0])), exist_ok=True)
    if not os.path.lexists(wants_link(units[0])):
        os.symlink(unit_file(units[0]), wants_link(units[0]))
    if "--now" in rest:
        start(units[0])
    sys.exit(0)
if cmd == "disable" and units:
    if os.path.exists(path(units[0], "enabled")):
        os.remove(path(units[0], "enabled"))
    if os.path.lexists(wants_link(units[0])):
        os.remove(wants_link(units[0]))
    if "--now" in rest:
        stop(units[0])
    sys.exit(0)
if cmd == "is-enabled" and units:
    sys.exit(0 if os.path.exists(path(units[0], "enabled")) else 1)
if cmd == "restart" and units:
    stop(units[0])
    start(units[0])
    sys.exit(0)
if cmd == "is-active" and units:
    pid = read_pid(units[0])
    try:
        alive = pid > 0 and os.kill(pid, 0) is None
    except OSError:
        alive = False
    sys.exit(0 if alive else 3)
sys.stderr.write("Unknown command " + " ".join(sys.argv[1:]) + "\n")
sys.exit(1)
