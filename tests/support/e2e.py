"""The end-to-end harness for scripts (bench/frame_budget, tests/soak/soak), after e2e.hpp.

Xvfb with openbox on a free display, xdotool and wmctrl against it, programs run with their
standard error in a file, and readers of the program's log lines (timestamps, "fps: N").
Every process started here is ours and is stopped by the object that started it; every wait
is bounded.

    with XServer(1280, 800) as x:
        p = Program.start(["build/bin/vell"], cwd="build/bin", env=x.env(), stderr_path=...)
        p.wait_for("Starting main loop\n", 30)
        window = x.find_window("^my window!$", 10)
        x.fix_window_size(window, 800, 600)
        p.terminate(); p.wait(20)
"""

import calendar
import fcntl
import os
import re
import select
import signal
import subprocess
import tempfile
import time


class Failure(Exception):
    """A step of the harness that could not be done (not a finding about the program)."""


def wait_until(predicate, timeout, interval=0.02):
    """True once predicate() holds; False at the timeout."""
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)


# ---- The program's log ------------------------------------------------------------------------

_TIMESTAMP = re.compile(r"^(\d+)-(\d+)-(\d+) (\d\d):(\d\d):(\d\d)\.(\d{6}) UTC([+-]\d+) ")
_FPS = re.compile(r"fps: (\d+)\n")


def log_time(line):
    """Seconds since 1970 of a log line's timestamp, or None for a line without one."""
    m = _TIMESTAMP.match(line)
    if not m:
        return None
    year, month, day, hour, minute, second, micros, offset = (int(g) for g in m.groups())
    local = calendar.timegm((year, month, day, hour, minute, second))
    return local - offset * 3600 + micros / 1e6


def fps_counts(text, start=0):
    """The counts of the complete "fps: N" lines at or after byte `start`."""
    return [int(m.group(1)) for m in _FPS.finditer(text, start)]


def line_with(text, needle, start=0):
    """The first whole line holding `needle` at or after byte `start`, or None."""
    at = text.find(needle, start)
    if at < 0:
        return None
    begin = text.rfind("\n", 0, at) + 1
    end = text.find("\n", at)
    return text[begin : end if end >= 0 else len(text)]


# ---- Processes --------------------------------------------------------------------------------


class Program:
    """A process in its own session with standard error (and output) in files."""

    def __init__(self, popen, stderr_path):
        self.popen = popen
        self.stderr_path = stderr_path

    @staticmethod
    def start(argv, cwd, env, stderr_path, stdout_path=os.devnull):
        with open(stderr_path, "wb") as err, open(stdout_path, "wb") as out:
            popen = subprocess.Popen(
                argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True
            )
        return Program(popen, stderr_path)

    @property
    def pid(self):
        return self.popen.pid

    def running(self):
        return self.popen.poll() is None

    def text(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def size(self):
        return os.path.getsize(self.stderr_path)

    def wait_for(self, needle, timeout, start=0, count=1):
        """True once the log holds `count` occurrences of `needle` at or after byte `start`."""

        def found():
            return self.text().count(needle, start) >= count

        def done():
            alive = self.running()  # read the log after this, so a last line is not missed
            return found() or not alive

        return wait_until(done, timeout) and found()

    def terminate(self):
        if self.running():
            self.popen.send_signal(signal.SIGTERM)

    def wait(self, timeout):
        """The exit status (negative: killed by that signal), or None while still running."""
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        """Kills what is left of our own process and its session, and reaps it."""
        if self.popen.poll() is None:
            try:
                os.killpg(self.popen.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.popen.wait()


def describe_status(status):
    if status is None:
        return "still running"
    if status < 0:
        return "killed by signal %d (%s)" % (-status, signal.Signals(-status).name)
    return "exit status %d" % status


def run(argv, env, timeout=10, check=True):
    """Runs a command to its end and returns its standard output."""
    try:
        done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        raise Failure("%s timed out" % " ".join(argv)) from e
    if check and done.returncode != 0:
        raise Failure("%s failed (%d): %s" % (" ".join(argv), done.returncode, done.stderr.strip()))
    return done.stdout


# ---- The X server -----------------------------------------------------------------------------

# The C++ harness takes the same lock around its display search: Xvfb -displayfd takes no lock
# file, so two servers started at once can settle on one display.
_START_LOCK = "/tmp/vell-e2e-xvfb-start.lock"


class XServer:
    """Xvfb on a free display, with openbox on it unless asked not to."""

    def __init__(self, width, height, window_manager=True, timeout=20):
        self.dir = tempfile.mkdtemp(prefix="vell-x-")
        self.display = None
        self.xvfb = None
        self.window_manager = None
        for attempt in range(3):
            try:
                self._start(width, height, window_manager, timeout)
                return
            except Failure:
                self._stop()
                if attempt == 2:
                    self.close()
                    raise

    def _start(self, width, height, window_manager, timeout):
        with open(_START_LOCK, "a+") as lock:
            deadline = time.monotonic() + timeout
            while True:
                try:
                    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    if time.monotonic() >= deadline:
                        break  # go on without it: openbox's check below catches a clash
                    time.sleep(0.01)
            read_end, write_end = os.pipe()
            screen = "%dx%dx24" % (width, height)
            with open(os.path.join(self.dir, "xvfb.log"), "wb") as log:
                self.xvfb = subprocess.Popen(
                    ["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp"],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=(write_end,), start_new_session=True,
                )
            os.close(write_end)
            number = b""
            while not number.endswith(b"\n"):
                ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
                chunk = os.read(read_end, 16) if ready else b""
                if not chunk:
                    break
                number += chunk
            os.close(read_end)
        if not number.endswith(b"\n"):
            raise Failure("Xvfb did not report its display")
        self.display = ":" + number.decode().strip()
        if not window_manager:
            return
        with open(os.path.join(self.dir, "openbox.log"), "wb") as log:
            self.window_manager = subprocess.Popen(
                ["openbox", "--sm-disable"], env=self.env(), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                start_new_session=True,
            )

        def claimed():
            if self.window_manager.poll() is not None:
                raise Failure("openbox ended on " + self.display)
            out = run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], self.env(), check=False)
            return "window id" in out

        if not wait_until(claimed, timeout):
            raise Failure("openbox did not start on " + self.display)

    def env(self, extra=None):
        """The environment of a client of this server: DISPLAY set, Wayland unset."""
        env = dict(os.environ)
        env.pop("WAYLAND_DISPLAY", None)
        env["DISPLAY"] = self.display
        env.update(extra or {})
        return env

    def xdotool(self, *args, check=True):
        return run(["xdotool", *[str(a) for a in args]], self.env(), check=check)

    def find_window(self, name, timeout):
        """The id of the first visible window whose name matches the regular expression."""
        found = []

        def look():
            out = run(["xdotool", "search", "--onlyvisible", "--name", name], self.env(), check=False).split()
            found[:] = out[:1]
            return bool(found)

        if not wait_until(look, timeout, 0.05):
            raise Failure("no window named %r on %s" % (name, self.display))
        return found[0]

    def window_size(self, window):
        out = self.xdotool("getwindowgeometry", "--shell", window)
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["WIDTH"]), int(values["HEIGHT"])

    def fix_window_size(self, window, width, height):
        """Takes the window out of its maximised state (the window manager keeps a maximised
        window at the screen's size), then sizes it."""
        if self.window_manager:
            run(["wmctrl", "-i", "-r", window, "-b", "remove,maximized_vert,maximized_horz"], self.env())
        self.xdotool("windowsize", window, width, height)

    def _stop(self):
        for process in (self.window_manager, self.xvfb):
            if process is not None and process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.window_manager = None
        self.xvfb = None

    def close(self):
        self._stop()
        subprocess.run(["rm", "-rf", self.dir], check=False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
