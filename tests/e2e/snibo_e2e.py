#!/usr/bin/python3
"""End-to-end run of the real snibo window against the two stand-in services.

    snibo_e2e.py SNIBO QUOTE_SITE SHORT_SERVICE [--artifacts DIR]

Everything runs in a private network namespace (so the ports compiled into the
program are free and nothing leaves the machine) and a private D-Bus session: Xvfb
with no window manager, the quotation site, the shortening service and snibo. The
window is driven with xdotool as a user drives it: clicks at the controls' designed
places and typed keys. What it shows is read through Qt's accessibility bridge
(pyatspi); results are checked against the services and the saved files.

A screenshot of every step, the programs' logs and the work folder are kept in
$SNIBO_E2E_ARTIFACTS, else the --artifacts folder, else /tmp/snibo-e2e-artifacts;
what an earlier run left there is replaced.

With --installed BUILD_DIR (and --cmake CMAKE), the build is installed with
`cmake --install` into a prefix in the work folder and the installed snibo runs from
there with no service started by the test: its first click fills the grid, a key made
through the shortening stand-in's /api-docs form shortens a link, its stand-ins are
the installed ones and end with the window and after kill -9; then the key form is
tried from a second, non-loopback address of the namespace (a veth pair). The
positional programs are the build's, named only to keep their folders off PATH; with
$SNIBO_E2E_ARTIFACTS set, this run's files go to its "installed" folder.

Exit status: 0 passed, 1 failed, 77 no private network namespace can be made here.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request

SKIPPED = 77
STAGE = "SNIBO_E2E_STAGE"

# Where the program was built to find the services (QuoteSearchHost, ShortLinkHost).
QUOTE_PORT = 8701
SHORT_PORT = 8702
QUOTE_BASE = f"http://127.0.0.1:{QUOTE_PORT}"
SHORT_BASE = f"http://127.0.0.1:{SHORT_PORT}"

# The window's designed place (no window manager moves it) and the places of the
# controls inside its client area: group origin plus the control's own rectangle.
WINDOW_PLACE = (77, 19)
WINDOW_SIZE = (1165, 929)
GROUP_TWEETS = (8, 8)       # "Tweet Generator"
GROUP_SHORTEN = (552, 8)    # "Zedered"
GROUP_EXPORT = (248, 112)   # "Exporting"
CONTROLS = {
    "Keyword": (GROUP_TWEETS, (8, 40, 217, 21)),
    "Get Tweets/Quotes": (GROUP_TWEETS, (32, 72, 169, 25)),
    "More Tweets/Quotes Results": (GROUP_TWEETS, (32, 112, 169, 25)),
    "Quote counter": (GROUP_TWEETS, (160, 160, 0, 13)),
    "Snibo Username": (GROUP_SHORTEN, (88, 24, 121, 21)),
    "API Key": (GROUP_SHORTEN, (272, 24, 145, 21)),
    "ShortURL": (GROUP_SHORTEN, (88, 56, 121, 21)),
    "Load from File ": (GROUP_SHORTEN, (232, 56, 185, 25)),
    "Short Urls Loaded": (GROUP_SHORTEN, (544, 80, 0, 13)),
    "Long Url": (GROUP_SHORTEN, (88, 88, 121, 21)),
    "Shorten One at A Time ": (GROUP_SHORTEN, (38, 160, 219, 25)),
    "Shorten All": (GROUP_SHORTEN, (320, 160, 233, 25)),
    "Save Tweets/Quotes": (GROUP_EXPORT, (72, 16, 161, 25)),
    "Save ShortLinks": (GROUP_EXPORT, (72, 56, 161, 25)),
}

# The files a run leaves in its artifacts folder besides screenshots and "work".
LOGS = {"xvfb.log", "quote-site.log", "short-service.log", "snibo.log", "accessibility-tree.log",
        "tls-short-service.log", "untrusted-short-service.log", "snibo-https.log", "snibo-untrusted.log",
        "snibo-bad-setting.log"}
WORK_MARK = ".snibo-e2e-work"

# How long one step may take: only a hang reaches it, also under AddressSanitizer on a
# loaded machine that runs the whole suite and a build in parallel with this test.
TIMEOUT = 120.0
# A close during a stalled transfer must end the program before the transfer's own
# 60 s stall limit would, leaving time for a slow exit; that the transfer was
# cancelled, not given up on, is read in the program's log.
STALLED_CLOSE_LIMIT = 40


class Failure(Exception):
    pass


def log(text):
    now = time.time()
    print(f"[{time.strftime('%H:%M:%S', time.localtime(now))}.{int(now * 1000) % 1000:03d}] {text}", flush=True)


def wait_until(what, probe, timeout=TIMEOUT, interval=0.05):
    """Returns probe()'s first true value; fails naming `what` after `timeout` s."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = probe()
            if value:
                return value
        except Failure:
            raise
        except Exception as error:  # the window may be between states
            last_error = error
        if time.monotonic() > deadline:
            detail = f" (last error: {last_error!r})" if last_error else ""
            raise Failure(f"timed out after {timeout:.0f} s waiting for {what}{detail}")
        time.sleep(interval)


def check(condition, message):
    if not condition:
        raise Failure(message)


def application_title(executable):
    """The title of the program's message boxes: the executable's name up to its
    first dot, all but the first letter in lower case."""
    name = os.path.basename(executable).split(".", 1)[0]
    return name[:1] + name[1:].lower()


def screen_point(name):
    """Screen coordinates of the middle of a control, from its designed place."""
    (gx, gy), (x, y, w, h) = CONTROLS[name]
    return WINDOW_PLACE[0] + gx + x + w // 2, WINDOW_PLACE[1] + gy + y + h // 2


def screen_corner(name):
    (gx, gy), (x, y, _, _) = CONTROLS[name]
    return WINDOW_PLACE[0] + gx + x, WINDOW_PLACE[1] + gy + y


# ---------------------------------------------------------------------------
# Stages: a private network namespace, then a private D-Bus session.

def enter_private_network():
    """Re-runs this script in a network namespace of its own with loopback up."""
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    probe = subprocess.run(unshare + ["true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print(f"SKIPPED: no private network namespace here ({' '.join(unshare)}: "
              f"{probe.stderr.strip()}); the ports compiled into snibo cannot be made sure free",
              flush=True)
        return SKIPPED
    env = dict(os.environ, **{STAGE: "network"})
    return subprocess.run(unshare + [sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                          env=env).returncode


def children_of(pid):
    children = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                children.append(int(entry))
    return children


def reap_orphans(grace=5.0):
    """Waits for the processes left behind by the session bus (the accessibility bus
    and its daemon outlive it briefly), which this process adopted as subreaper, and
    ends those that stay."""
    deadline = time.monotonic() + grace
    while True:
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            return
        left = children_of(os.getpid())
        if not left:
            return
        if time.monotonic() > deadline:
            for pid in left:
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + grace
            grace = 0.0
        time.sleep(0.05)


def enter_private_session_bus():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    env = dict(os.environ, **{STAGE: "bus"})
    for name in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    # The accessibility bus launcher puts its socket in the runtime folder (in ~/.cache
    # when there is none), at a name of its own: runs side by side, or anyone else's
    # accessibility bus, would share it.
    runtime = tempfile.mkdtemp(prefix="snibo-e2e-runtime-")
    env["XDG_RUNTIME_DIR"] = runtime
    # Daemons that D-Bus starts for the session are orphaned when it ends; they come
    # back to this process, not to whatever runs as the machine's first process.
    import ctypes
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    try:
        status = subprocess.run(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__)]
                                + sys.argv[1:], env=env).returncode
        reap_orphans()
    finally:
        shutil.rmtree(runtime, ignore_errors=True)
    return status


# ---------------------------------------------------------------------------
# The quotation site's pages, read independently of the program.

QUOTE_LINE = re.compile(r'<span class="q"><span id="text\d+">(.*?)</span>'
                        r'(?:<span id="fulltext\d+" class="full">(.*?)<span class="more">)?'
                        r'.*?<span class="qc">')


def expected_quotes(keyword, page):
    """The quotes of one results page as the grid shows them: the text part and its
    continuation, <br /> as a blank, every '>' dropped, every '# ' dropped."""
    url = f"{QUOTE_BASE}/search/{urllib.parse.quote(keyword, safe='')}?page={page}"
    with urllib.request.urlopen(url, timeout=TIMEOUT) as reply:
        body = reply.read()
    text = body.decode("utf-8")
    quotes = []
    for line in text.split("\n"):
        if '<span class="q">' not in line:
            continue
        match = QUOTE_LINE.search(line)
        check(match is not None, f"cannot read a quotation line of {url}: {line[:200]!r}")
        quote = match.group(1) + (match.group(2) or "")
        quote = quote.replace("<br />", " ").replace(">", "").replace("# ", "")
        quotes.append(quote.encode("utf-8"))
    return quotes


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def short_link_target(keyword):
    """(HTTP status, Location) of GET /<keyword> at the shortening service."""
    opener = urllib.request.build_opener(NoRedirect)
    url = f"{SHORT_BASE}/{urllib.parse.quote(keyword, safe='')}"
    try:
        with opener.open(url, timeout=TIMEOUT) as reply:
            return reply.status, reply.headers.get("Location")
    except urllib.error.HTTPError as error:
        return error.code, error.headers.get("Location")


def shorten_directly(keyword, long_url, login, key):
    query = urllib.parse.urlencode({"c": "rest_api", "m": "shorten", "version": "2.0.3", "format": "json",
                                    "shortUrl": keyword, "longUrl": long_url, "login": login, "apiKey": key})
    with urllib.request.urlopen(f"{SHORT_BASE}/?{query}", timeout=TIMEOUT) as reply:
        return reply.read().decode("utf-8")


# ---------------------------------------------------------------------------
# The session: X server, services, the program, and the means to drive and read it.

class Session:
    def __init__(self, snibo, quote_site, short_service, artifacts):
        self.snibo = snibo
        self.quote_site_binary = quote_site
        self.short_service_binary = short_service
        self.artifacts = artifacts
        self.work = os.path.join(artifacts, "work")
        self.processes = []
        self.step = 0
        self.display = None
        self.xlib = None
        self.app = None
        self.window_id = None
        self.quote_site = None
        self.program = None

    # -- processes --

    def spawn(self, name, args, **kwargs):
        logfile = open(os.path.join(self.artifacts, f"{name}.log"), "wb")
        process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=logfile, stderr=subprocess.STDOUT,
                                   start_new_session=True, **kwargs)
        logfile.close()
        self.processes.append((name, process))
        return process

    def stop(self, process, timeout=TIMEOUT):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        return process.returncode

    def stop_all(self):
        for _, process in reversed(self.processes):
            self.stop(process, 5)

    def log_text(self, name):
        try:
            with open(os.path.join(self.artifacts, f"{name}.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def start_service(self, name, args):
        process = self.spawn(name, args)
        wait_until(f"{name} to print 'listening on'",
                   lambda: "listening on " in self.log_text(name) or process.poll() is not None)
        check(process.poll() is None, f"{name} ended at start:\n{self.log_text(name)}")
        log(f"{name}: {self.log_text(name).strip().splitlines()[-1]}")
        return process

    def start_x(self):
        """Starts Xvfb on a display number that no other X server holds. The file
        system is shared with the rest of the machine, so the number is claimed with
        Xvfb's own lock file (-displayfd would skip it, and a server in another
        network namespace sees the same socket folder); a number lost to a server
        that started at the same time is given up for the next one."""
        for number in range(20, 200):
            if os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(f"/tmp/.X11-unix/X{number}"):
                continue
            xvfb = self.spawn("xvfb", ["Xvfb", f":{number}", "-screen", "0", "1600x1200x24", "-nolisten", "tcp"])

            def owned():
                if xvfb.poll() is not None:
                    return "lost"
                try:
                    with open(f"/tmp/.X{number}-lock") as f:
                        holder = int(f.read().strip() or 0)
                except (OSError, ValueError):
                    return None
                if holder != xvfb.pid:
                    return None
                return "ours" if os.path.exists(f"/tmp/.X11-unix/X{number}") else None
            if wait_until(f"Xvfb to take display :{number}", owned) == "lost":
                continue
            self.display = f":{number}"
            os.environ["DISPLAY"] = self.display
            from Xlib import display as xdisplay
            from Xlib import error as xerror

            def connect():
                try:
                    return xdisplay.Display(self.display)
                except xerror.DisplayError:
                    return None
            self.xlib = wait_until(f"Xvfb on {self.display} to accept connections", connect)
            log(f"Xvfb on {self.display}")
            return
        raise Failure(f"no free X display number:\n{self.log_text('xvfb')}")

    def start(self):
        check(not os.path.exists(self.work),
              f"{self.work} was not made by this test: remove it or choose another artifacts folder")
        os.makedirs(self.work)
        open(os.path.join(self.work, WORK_MARK), "w").close()
        quote_data = os.path.join(self.work, "quote-site-data")
        short_data = os.path.join(self.work, "short-service-data")
        os.makedirs(quote_data)
        os.makedirs(short_data)
        self.start_x()
        self.quote_site = self.start_service(
            "quote-site", [self.quote_site_binary, "--port", str(QUOTE_PORT), "--data", quote_data])
        self.start_service("short-service",
                           [self.short_service_binary, "--port", str(SHORT_PORT), "--data", short_data])
        made = subprocess.run([self.short_service_binary, "--data", short_data, "--new-key", "demo"],
                              capture_output=True, text=True, timeout=TIMEOUT)
        check(made.returncode == 0 and re.fullmatch(r"[0-9a-f]{64}", made.stdout.strip()),
              f"--new-key demo failed: {made.returncode} {made.stdout!r} {made.stderr!r}")
        self.login, self.key = "demo", made.stdout.strip()

        # The accessibility bus is up before the program starts, so that the program
        # registers itself with it at once.
        import pyatspi
        self.pyatspi = pyatspi
        self.desktop = pyatspi.Registry.getDesktop(0)

        self.program_folder = os.path.join(self.work, "program")
        os.makedirs(self.program_folder)
        self.start_program("snibo")

    def program_env(self):
        """The program's environment: its X display, the accessibility bridge on, its
        own settings folder, a UTF-8 locale."""
        env = dict(os.environ, DISPLAY=self.display, QT_QPA_PLATFORM="xcb", QT_ACCESSIBILITY="1",
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   XDG_CONFIG_HOME=os.path.join(self.work, "config"), HOME=self.work,
                   LANG="C.UTF-8", LC_ALL="C.UTF-8",
                   QT_MESSAGE_PATTERN="%{time hh:mm:ss.zzz} %{type} %{message}")
        env.pop("NO_AT_BRIDGE", None)
        return env

    def start_program(self, log_name, args=()):
        """Starts the program in its folder and waits for its window."""
        self.program = self.spawn(log_name, [self.snibo, *args], cwd=self.program_folder, env=self.program_env())
        self.window_id = wait_until("the window 'Warbix.Snibo' to appear", lambda: self.find_windows("^Warbix.Snibo$"))[0]
        self.app = wait_until("snibo on the accessibility bus", self.find_app)
        self.main_frame = wait_until("the main window on the accessibility bus",
                                     lambda: next((t for t in self.top_levels() if t.name == "Warbix.Snibo"), None))

    # -- X --

    def xdo(self, *args):
        done = subprocess.run(["xdotool"] + [str(a) for a in args], capture_output=True, text=True,
                              timeout=TIMEOUT)
        if done.returncode != 0 and args[0] != "search":
            raise Failure(f"xdotool {' '.join(map(str, args))} failed: {done.stderr.strip()}")
        return done.stdout

    def find_windows(self, title_pattern):
        """Mapped top-level windows whose title matches."""
        return [int(w) for w in self.xdo("search", "--onlyvisible", "--name", title_pattern).split()]

    def geometry(self, window):
        out = self.xdo("getwindowgeometry", "--shell", window)
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def click(self, name):
        self.check_program_alive()
        x, y = screen_point(name)
        self.xdo("mousemove", x, y, "click", 1)

    def focus_window(self, window):
        self.xdo("windowfocus", window)

    def type_into(self, name, text):
        """Clicks an edit field, selects all it holds and types `text` over it."""
        self.focus_window(self.window_id)
        self.click(name)
        self.xdo("key", "--clearmodifiers", "ctrl+a")
        self.xdo("type", "--delay", 20, text)
        if self.find(self.main_frame, role="password text", name=name) is not None:
            # A password field shows its length only.
            wait_until(f"the field {name!r} to hold {len(text)} characters",
                       lambda: self.edit(name).characterCount == len(text))
        else:
            wait_until(f"the field {name!r} to hold {text!r}", lambda: self.edit_text(name) == text)

    def screenshot(self, label):
        from PIL import Image
        from Xlib import X
        self.step += 1
        root = self.xlib.screen().root
        size = root.get_geometry()
        image = root.get_image(0, 0, size.width, size.height, X.ZPixmap, 0xFFFFFFFF)
        picture = Image.frombytes("RGB", (size.width, size.height), image.data, "raw", "BGRX")
        path = os.path.join(self.artifacts, f"{self.step:02d}-{label}.png")
        picture.save(path)
        log(f"screenshot {path}")
        return path

    def close_window(self):
        """Asks the main window to close as a window manager does for a user."""
        from Xlib import X, protocol
        window = self.xlib.create_resource_object("window", self.window_id)
        protocols = self.xlib.intern_atom("WM_PROTOCOLS")
        delete = self.xlib.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event, event_mask=X.NoEventMask)
        self.xlib.sync()

    def close_and_wait(self):
        """Closes the main window as a user does; the program must then end with 0."""
        self.close_window()
        try:
            status = self.program.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure(f"snibo still runs {TIMEOUT:.0f} s after WM_DELETE_WINDOW")
        check(status == 0, f"snibo exited with {status} after the window closed:\n{self.log_text('snibo')}")

    def check_program_alive(self):
        if self.program is not None and self.program.poll() is not None:
            raise Failure(f"snibo ended (status {self.program.returncode}):\n{self.log_text('snibo')}")

    # -- accessibility --

    def find_app(self):
        for i in range(self.desktop.childCount):
            app = self.desktop.getChildAtIndex(i)
            if app is not None and app.get_process_id() == self.program.pid:
                return app
        return None

    def walk(self, node):
        """The node and everything below it, but not a table's cells (read through
        the table instead: each is a round trip, and the grid has about 2000)."""
        yield node
        if node.getRoleName() == "table":
            return
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None:
                yield from self.walk(child)

    def find(self, root, role=None, name=None, where=None):
        for node in self.walk(root):
            if role is not None and node.getRoleName() != role:
                continue
            if name is not None and node.name != name:
                continue
            if where is not None and not where(node):
                continue
            return node
        return None

    def at_place(self, name):
        x, y = screen_corner(name)

        def placed(node):
            extents = node.queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS)
            return (extents.x, extents.y) == (x, y)
        return placed

    def edit(self, name):
        edit = self.find(self.main_frame, name=name, where=lambda n: n.getRoleName() in ("text", "password text"))
        check(edit is not None, f"no edit field named {name!r} in the window")
        return edit.queryText()

    def edit_text(self, name):
        text = self.edit(name)
        return text.getText(0, text.characterCount)

    def label_text(self, name):
        """A label's text, found at its designed place (a label's text is its name)."""
        label = self.find(self.main_frame, role="label", where=self.at_place(name))
        check(label is not None, f"no label at the place of {name!r}")
        return label.name

    def grid(self):
        table = self.find(self.main_frame, role="table")
        check(table is not None, "no table (the results grid) in the window")
        return table.queryTable()

    def cell(self, row, column):
        """Text of grid row `row`, column `column` (the grid's own numbering: data rows
        from 1, the quotation column is 1)."""
        cell = self.grid().getAccessibleAt(row - 1, column - 1)
        check(cell is not None, f"no cell at row {row}, column {column}")
        return cell.name

    def top_levels(self):
        """The program's top-level windows that are showing (the save dialog, made
        once, stays in the tree while hidden)."""
        children = [self.app.getChildAtIndex(i) for i in range(self.app.childCount)]
        return [c for c in children if c is not None and c.getState().contains(self.pyatspi.STATE_SHOWING)]

    def dump_tree(self, path):
        """Writes the program's accessibility tree: role, name, place of every node."""
        if self.app is None:
            return
        lines = []

        def visit(node, depth):
            try:
                extents = node.queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS)
                place = f"({extents.x},{extents.y} {extents.width}x{extents.height})"
            except Exception:
                place = ""
            lines.append(f"{'  ' * depth}{node.getRoleName()} {node.name!r} {place}")
            if node.getRoleName() == "table":
                return
            for i in range(node.childCount):
                child = node.getChildAtIndex(i)
                if child is not None:
                    visit(child, depth + 1)
        try:
            visit(self.app, 0)
        except Exception as error:
            lines.append(f"(stopped: {error!r})")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")

    def box_text(self, box):
        labels = [node.name for node in self.walk(box) if node.getRoleName() == "label" and node.name]
        return " | ".join(labels)

    # -- message boxes and file dialogs --

    def wait_for_box(self, expected_text):
        """Waits for the message box (a small top-level titled with the program's
        name), checks its text, closes it with Return and waits for it to go."""
        title = application_title(self.snibo)
        pattern = "^" + re.escape(title) + "$"
        window = wait_until(f"a message box {expected_text!r}", lambda: self.find_windows(pattern))[0]
        shown_title = self.xdo("getwindowname", window).rstrip("\n")
        check(shown_title == title, f"the message box is titled {shown_title!r}, expected {title!r}")
        box = wait_until("the message box on the accessibility bus",
                         lambda: next((t for t in self.top_levels()
                                       if t.getRoleName() in ("dialog", "alert") and self.box_text(t)), None))
        text = self.box_text(box)
        shot = self.screenshot("box-" + re.sub(r"\W+", "-", expected_text).strip("-")[:40])
        check(text == expected_text, f"message box says {text!r}, expected {expected_text!r} (see {shot})")
        self.focus_window(window)
        self.xdo("key", "Return")
        wait_until(f"the message box {expected_text!r} to close", lambda: not self.find_windows(pattern))
        return text

    def choose_file(self, path, what):
        """Answers a file dialog: types the full path into its file-name field and
        presses Return."""
        window = self.type_into_file_dialog(path, what)
        self.xdo("key", "Return")
        wait_until(f"the {what} dialog to close", lambda: window not in [
            int(w) for w in self.xdo("search", "--onlyvisible", "--name", ".").split()])

    def type_into_file_dialog(self, path, what):
        """Waits for a file dialog and types the full path into its file-name field,
        as a user does before confirming; gives the dialog's window."""
        def dialog_window():
            windows = [w for w in self.xdo("search", "--onlyvisible", "--name", ".").split()
                       if int(w) != self.window_id]
            for w in windows:
                x, y, width, height = self.geometry(w)
                if width > 200 and height > 150:
                    return int(w)
            return None
        window = wait_until(f"the {what} dialog", dialog_window)
        dialog = wait_until(f"the {what} dialog on the accessibility bus",
                            lambda: next((t for t in self.top_levels() if t.getRoleName() == "dialog"), None))
        self.focus_window(window)
        field = wait_until(f"the file name field of the {what} dialog",
                           lambda: self.find(dialog, role="text", where=lambda n: n.getState().contains(
                               self.pyatspi.STATE_FOCUSED)))
        self.xdo("key", "--clearmodifiers", "ctrl+a")
        self.xdo("type", "--delay", 20, path)

        def typed():
            text = field.queryText()
            return text.getText(0, text.characterCount) == path
        wait_until(f"the {what} dialog's file name field to hold {path!r}", typed)
        self.screenshot(re.sub(r"\W+", "-", what) + "-dialog")
        return window


# ---------------------------------------------------------------------------
# Scenarios.

def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def lines_of(data, path):
    """The lines of an exported file, each of which must end with CR LF."""
    check(data.endswith(b"\r\n") or data == b"", f"{path} does not end with CR LF: {data[-40:]!r}")
    lines = data.split(b"\r\n")[:-1]
    for number, line in enumerate(lines, 1):
        check(b"\n" not in line and b"\r" not in line,
              f"{path} line {number} holds a bare line-end byte: {line!r}")
    return lines


def save_column(s, button, path):
    s.focus_window(s.window_id)
    s.click(button)
    s.choose_file(path, button)
    wait_until(f"{path} to be written", lambda: os.path.exists(path))
    return read_file(path)


def scenario_harvest(s, state):
    keyword = "love"
    page1, page2 = expected_quotes(keyword, 1), expected_quotes(keyword, 2)
    check(len(page1) == 20 and len(page2) > 0,
          f"the quotation site should serve 20 quotes on page 1 and some on page 2 for {keyword!r}, "
          f"served {len(page1)} and {len(page2)}")
    s.type_into("Keyword", keyword)
    s.screenshot("keyword-typed")

    s.click("Get Tweets/Quotes")
    wait_until("the counter to show 20 after 'Get Tweets/Quotes'", lambda: s.label_text("Quote counter") == "20")
    s.screenshot("page-1-harvested")
    first = s.cell(1, 1)
    check(first.encode("utf-8") == page1[0], f"grid row 1 shows {first!r}, the site's first quote is {page1[0]!r}")

    s.click("More Tweets/Quotes Results")
    total = len(page1) + len(page2)
    wait_until(f"the counter to show {total} after 'More Tweets/Quotes Results'",
               lambda: s.label_text("Quote counter") == str(total))
    s.screenshot("page-2-harvested")
    row = len(page1) + 1
    shown = s.cell(row, 1)
    check(shown.encode("utf-8") == page2[0], f"grid row {row} shows {shown!r}, page 2 starts with {page2[0]!r}")

    path = os.path.join(s.work, "quotes.txt")
    data = save_column(s, "Save Tweets/Quotes", path)
    s.screenshot("quotes-saved")
    saved = lines_of(data, path)
    expected = page1 + page2
    check(len(saved) == len(expected), f"{path} has {len(saved)} lines, the site served {len(expected)} quotes")
    for number, (got, want) in enumerate(zip(saved, expected), 1):
        check(got == want, f"{path} line {number} is {got!r}, the site served {want!r}")
    check(os.path.exists(os.path.join(s.program_folder, "Mxae")), "no Mxae in the program's folder after harvesting")
    state.update(quote_count=total, quotes_file=path, quotes_data=data)
    log(f"harvest: {total} quotes saved, every line as served")


def scenario_single(s, state):
    s.type_into("Snibo Username", s.login)
    s.type_into("API Key", s.key)
    long_url = s.edit_text("Long Url")
    check(long_url.startswith("http://"), f"the Long Url field holds {long_url!r}")
    keyword = s.edit_text("ShortURL")
    check(keyword == "YourKeyWord", f"the ShortURL field holds {keyword!r}, expected its start text YourKeyWord")
    s.screenshot("login-typed")

    # The spinner starts from the same seed in every run: 0, 3, 86, 20, ...
    links = []
    for row, number in enumerate((0, 3, 86), 1):
        s.focus_window(s.window_id)
        s.click("Shorten One at A Time ")
        wait_until(f"grid row {row} column 3 to show an outcome", lambda: s.cell(row, 3) != "")
        outcome, link = s.cell(row, 3), s.cell(row, 2)
        name = f"{keyword}{number}"
        check(outcome == "Success", f"shortening #{row} gave {outcome!r} in column 3, expected Success")
        check(link == f"{SHORT_BASE}/{name}", f"grid row {row} column 2 is {link!r}, expected {SHORT_BASE}/{name}")
        status, location = short_link_target(name)
        check((status, location) == (301, long_url),
              f"GET /{name} answered {status} {location!r}, expected 301 to {long_url!r}")
        links.append(link)
    s.screenshot("three-shortened")

    # Taken first for another long URL: the same login asking again for the same
    # keyword and long URL would get its link again (creation is idempotent).
    reply = shorten_directly(f"{keyword}20", "http://example.com/taken-first", s.login, s.key)
    check('"code":200' in reply, f"creating {keyword}20 through the service failed: {reply}")
    s.focus_window(s.window_id)
    s.click("Shorten One at A Time ")
    wait_until("grid row 4 column 3 to show an outcome", lambda: s.cell(4, 3) != "")
    s.screenshot("keyword-exists")
    check(s.cell(4, 3) == "ShortURL Exists",
          f"a shortening to the taken {keyword}20 shows {s.cell(4, 3)!r} in column 3, expected 'ShortURL Exists'")
    check(s.cell(4, 2) == "", f"row 4 column 2 got {s.cell(4, 2)!r} for a taken keyword, expected nothing")
    check(s.cell(5, 3) == "", f"row 5 column 3 holds {s.cell(5, 3)!r} after four shortenings")
    state.update(long_url=long_url, single_links=links + [""])
    log("single: YourKeyWord0, 3, 86 shortened and redirect; YourKeyWord20 shows 'ShortURL Exists'")


def scenario_batch(s, state):
    keywords = ["e2eBatchAlpha", "e2eBatchBeta", "e2eBatchGamma"]
    for keyword in keywords:
        status, _ = short_link_target(keyword)
        check(status == 404, f"{keyword} is already taken at the service ({status})")
    keyword_file = os.path.join(s.work, "keywords.txt")
    with open(keyword_file, "wb") as f:
        f.write(b"".join(k.encode() + b"\r\n" for k in keywords))

    s.focus_window(s.window_id)
    s.click("Load from File ")
    s.choose_file(keyword_file, "Load from File")
    wait_until("'Short Urls Loaded' to show 3", lambda: s.label_text("Short Urls Loaded") == "3")
    s.screenshot("keywords-loaded")

    s.focus_window(s.window_id)
    s.click("Shorten All")
    s.wait_for_box("done")
    s.screenshot("batch-done")
    first_row = len(state["single_links"]) + 1
    for offset, keyword in enumerate(keywords):
        row = first_row + offset
        check(s.cell(row, 3) == "Success", f"grid row {row} column 3 shows {s.cell(row, 3)!r} for {keyword}")
        check(s.cell(row, 2) == f"{SHORT_BASE}/{keyword}",
              f"grid row {row} column 2 is {s.cell(row, 2)!r}, expected {SHORT_BASE}/{keyword}")
        status, location = short_link_target(keyword)
        check((status, location) == (301, state["long_url"]),
              f"GET /{keyword} answered {status} {location!r}, expected 301 to {state['long_url']!r}")

    path = os.path.join(s.work, "short-links.txt")
    data = save_column(s, "Save ShortLinks", path)
    s.screenshot("links-saved")
    saved = lines_of(data, path)
    column = state["single_links"] + [f"{SHORT_BASE}/{k}" for k in keywords]
    count = state["quote_count"]
    expected = [c.encode() for c in column[:count]] + [b""] * (count - len(column))
    check(len(saved) == count, f"{path} has {len(saved)} lines, the quote counter is {count}")
    for number, (got, want) in enumerate(zip(saved, expected), 1):
        check(got == want, f"{path} line {number} is {got!r}, expected {want!r}")
    log(f"batch: 3 keywords shortened and redirect; {count} short-link lines saved")


def scenario_failure(s, state):
    s.stop(s.quote_site)
    s.focus_window(s.window_id)
    s.click("Get Tweets/Quotes")
    s.wait_for_box("nope")
    check(s.label_text("Quote counter") == str(state["quote_count"]),
          f"the counter shows {s.label_text('Quote counter')!r} after a failed fetch")
    path = os.path.join(s.work, "quotes-after-failure.txt")
    data = save_column(s, "Save Tweets/Quotes", path)
    s.screenshot("after-failure")
    check(data == state["quotes_data"], f"{path} differs from {state['quotes_file']}: the failed fetch changed the grid")

    folder = s.program_folder
    check(os.path.exists(os.path.join(folder, "Mxae")), "no Mxae in the program's folder before closing")
    check(os.path.exists(os.path.join(folder, "Bxae")), "no Bxae in the program's folder before closing")
    s.close_and_wait()
    s.screenshot("closed")
    check(not os.path.exists(os.path.join(folder, "Mxae")), "Mxae is still in the program's folder after closing")
    check(os.path.exists(os.path.join(folder, "Bxae")), "Bxae is gone from the program's folder after closing")
    log("failure: 'nope' shown, grid unchanged, window closed with status 0, Mxae gone, Bxae kept")


class StallingSite:
    """Takes connections on the quotation site's port and never answers them."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", QUOTE_PORT))
        self.connections = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(connection)

    def close(self):
        self.listener.close()
        for connection in self.connections:
            connection.close()


def scenario_stalled_close(s, state):
    """A close, or a SIGTERM, while the quotation site stalls ends the program at
    once with status 0: the transfer does not hold it until its 60 s stall limit."""
    site = StallingSite()
    try:
        for attempt, how in enumerate(("close box", "SIGTERM")):
            s.start_program(f"snibo-stalled-{attempt + 1}")
            s.focus_window(s.window_id)
            s.click("Get Tweets/Quotes")
            wait_until("the request to reach the stalling site", lambda: len(site.connections) > attempt)
            s.screenshot(f"stalled-{attempt + 1}")
            asked = time.monotonic()
            if how == "close box":
                s.close_window()
            else:
                s.program.send_signal(signal.SIGTERM)
            try:
                status = s.program.wait(STALLED_CLOSE_LIMIT)
            except subprocess.TimeoutExpired:
                raise Failure(f"snibo still runs {STALLED_CLOSE_LIMIT} s after the {how} during a stalled transfer")
            took = time.monotonic() - asked
            check(status == 0, f"snibo exited with {status} after the {how} during a stalled transfer")
            check("failed: cancelled" in s.log_text(f"snibo-stalled-{attempt + 1}"),
                  f"snibo's log does not say that the transfer was cancelled after the {how}")
            check(not os.path.exists(os.path.join(s.program_folder, "Mxae")), f"Mxae is still there after the {how}")
            log(f"stalled transfer: the {how} ended snibo with status 0 in {took:.2f} s")
    finally:
        site.close()


def scenario_signal_with_a_dialog_open(s, state):
    """SIGTERM and SIGHUP close the window as its close box would while a file
    dialog or a box is open: the dialog ends as cancelled (the name typed into it is
    not saved), the box as dismissed, and the program ends with status 0."""
    typed = os.path.join(s.program_folder, "typed-before-the-signal.txt")
    for attempt, (what, number) in enumerate((("the save dialog", signal.SIGTERM),
                                              ("a message box", signal.SIGHUP))):
        name = f"snibo-signal-{attempt + 1}"
        # The quotation site is down since the failure scenario: no stand-in's box.
        s.start_program(name, ["--no-stand-ins"])
        s.focus_window(s.window_id)
        if what == "the save dialog":
            s.click("Save Tweets/Quotes")
            s.type_into_file_dialog(typed, "Save Tweets/Quotes")
        else:
            s.click("Load from File ")
            window = s.type_into_file_dialog(typed, "Load from File")
            s.xdo("key", "Escape")
            pattern = "^" + re.escape(application_title(s.snibo)) + "$"
            wait_until("the box 'Open file was cancelled'", lambda: s.find_windows(pattern))
            s.screenshot("signal-box")
        s.program.send_signal(number)
        try:
            status = s.program.wait(STALLED_CLOSE_LIMIT)
        except subprocess.TimeoutExpired:
            raise Failure(f"snibo still runs {STALLED_CLOSE_LIMIT} s after {signal.strsignal(number)} "
                          f"with {what} open")
        check(status == 0, f"snibo exited with {status} after {signal.strsignal(number)} with {what} open:\n"
              f"{s.log_text(name)}")
        check(not os.path.exists(typed), f"{typed} was written: {what} did not end as cancelled")
        log(f"signal: {signal.strsignal(number)} with {what} open ended snibo with status 0, nothing saved")


# The https shortening services of the last scenarios: one with a certificate from
# the test's own CA, one whose certificate nobody vouches for.
TLS_PORT = 8712
UNTRUSTED_TLS_PORT = 8713


def make_certificates(folder):
    """A CA of the test's own and, for 127.0.0.1, a certificate it signed and a
    self-signed one, with the openssl command. Gives the paths by name."""
    os.makedirs(folder)
    paths = {name: os.path.join(folder, name + ".pem")
             for name in ("ca", "ca-key", "server", "server-key", "self", "self-key")}
    names = "subjectAltName=IP:127.0.0.1,DNS:localhost"

    def openssl(*args, stdin=None):
        done = subprocess.run(["openssl", *args], input=stdin, capture_output=True, text=True, timeout=TIMEOUT)
        check(done.returncode == 0, f"openssl {args[0]} failed: {done.stderr}")
        return done.stdout
    ec = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "3")
    openssl("req", "-x509", *ec, "-subj", "/CN=Snibo e2e CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign", "-keyout", paths["ca-key"], "-out", paths["ca"])
    request = openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-subj", "/CN=127.0.0.1", "-keyout", paths["server-key"])
    extensions = os.path.join(folder, "server.ext")
    with open(extensions, "w") as f:
        f.write(names + "\n")
    openssl("x509", "-req", "-CA", paths["ca"], "-CAkey", paths["ca-key"], "-CAcreateserial", "-days", "3",
            "-extfile", extensions, "-out", paths["server"], stdin=request)
    openssl("req", "-x509", *ec, "-subj", "/CN=127.0.0.1", "-addext", names,
            "-keyout", paths["self-key"], "-out", paths["self"])
    return paths


def https_status(port, path, ca):
    """(status, Location) of GET path on the https service, trusting the test's CA."""
    import http.client
    import ssl
    context = ssl.create_default_context(cafile=ca)
    connection = http.client.HTTPSConnection("127.0.0.1", port, timeout=TIMEOUT, context=context)
    try:
        connection.request("GET", path)
        reply = connection.getresponse()
        return reply.status, reply.getheader("Location")
    finally:
        connection.close()


def scenario_https(s, state):
    """The window against a shortening service that speaks https only, trusted
    through --ca-file: the caption names the https address and a row gets an https
    short link that redirects. Against one whose certificate nobody vouches for:
    "nope" saying why, and not one request reaches that service."""
    certificates = make_certificates(os.path.join(s.work, "tls"))
    data = os.path.join(s.work, "tls-short-service-data")
    os.makedirs(data)
    made = subprocess.run([s.short_service_binary, "--data", data, "--new-key", "tls-user"],
                          capture_output=True, text=True, timeout=TIMEOUT)
    check(made.returncode == 0, f"--new-key tls-user failed: {made.stderr}")
    key = made.stdout.strip()
    for name, port, cert, cert_key in (("tls-short-service", TLS_PORT, "server", "server-key"),
                                       ("untrusted-short-service", UNTRUSTED_TLS_PORT, "self", "self-key")):
        s.start_service(name, [s.short_service_binary, "--port", str(port), "--data", data,
                               "--tls-cert", certificates[cert], "--tls-key", certificates[cert_key]])
        check(f"listening on https://127.0.0.1:{port}" in s.log_text(name),
              f"{name} does not say it listens on https: {s.log_text(name)!r}")

    base = f"https://127.0.0.1:{TLS_PORT}"
    s.start_program("snibo-https", ["--short-host", base, "--ca-file", certificates["ca"], "--no-stand-ins"])
    caption = s.find(s.main_frame, role="label", where=lambda n: n.name.startswith("Get yours on "))
    check(caption is not None and caption.name == f"Get yours on {base}/api-docs",
          f"the key caption reads {caption.name if caption else None!r}, expected 'Get yours on {base}/api-docs'")
    s.type_into("Snibo Username", "tls-user")
    s.type_into("API Key", key)
    long_url = s.edit_text("Long Url")
    s.focus_window(s.window_id)
    s.click("Shorten One at A Time ")
    wait_until("grid row 1 column 3 to show an outcome", lambda: s.cell(1, 3) != "")
    s.screenshot("https-shortened")
    check(s.cell(1, 3) == "Success", f"the https shortening shows {s.cell(1, 3)!r} in column 3")
    check(s.cell(1, 2) == f"{base}/YourKeyWord0", f"row 1 column 2 is {s.cell(1, 2)!r}, expected {base}/YourKeyWord0")
    status, location = https_status(TLS_PORT, "/YourKeyWord0", certificates["ca"])
    check((status, location) == (301, long_url), f"GET {base}/YourKeyWord0 answered {status} {location!r}")
    s.close_and_wait()

    untrusted = f"https://127.0.0.1:{UNTRUSTED_TLS_PORT}"
    s.start_program("snibo-untrusted", ["--short-host", untrusted, "--ca-file", certificates["ca"], "--no-stand-ins"])
    s.type_into("Snibo Username", "tls-user")
    s.type_into("API Key", key)
    s.focus_window(s.window_id)
    s.click("Shorten One at A Time ")
    s.wait_for_box("nope")
    check("certificate" in s.log_text("snibo-untrusted"),
          f"snibo's log does not say what was wrong with the certificate: {s.log_text('snibo-untrusted')!r}")
    requests = [line for line in s.log_text("untrusted-short-service").splitlines() if line.startswith("GET ")]
    check(requests == [], f"the service nobody vouches for got requests: {requests}")
    check(s.cell(1, 3) == "", f"row 1 column 3 holds {s.cell(1, 3)!r} after a refused certificate")
    s.close_and_wait()
    log("https: a row with an https short link that redirects; an unvouched certificate got no request")


def scenario_setting_error_box(s, state):
    """Started from a menu, stderr reaches nobody: a setting that cannot be used is
    also shown in a box, and the program ends with status 2 once it is closed."""
    config = os.path.join(s.work, "config", "snibo")
    os.makedirs(config, exist_ok=True)
    settings = os.path.join(config, "snibo.conf")
    with open(settings, "w") as f:
        f.write("ShortLinkHost=ftp://links.example\n")
    try:
        program = s.program = s.spawn("snibo-bad-setting", [s.snibo], cwd=s.program_folder, env=s.program_env())
        text = f'snibo: ShortLinkHost from {settings} is not a host[:port]: "ftp://links.example": ' \
               "only http:// or https:// may come before the host."
        s.app = wait_until("snibo on the accessibility bus", s.find_app)
        s.wait_for_box(text)
        status = program.wait(TIMEOUT)
        check(status == 2, f"snibo ended with status {status} after the settings box, expected 2")
        check(text[:-1] in s.log_text("snibo-bad-setting"), "the settings error is not on stderr too")
    finally:
        os.remove(settings)
    log("settings error: one box with the line, then exit status 2")


SCENARIOS = [
    ("harvesting", scenario_harvest),
    ("single shortening", scenario_single),
    ("batch shortening", scenario_batch),
    ("failure and close", scenario_failure),
    ("close during a stalled transfer", scenario_stalled_close),
    ("a signal while a dialog or a box is open", scenario_signal_with_a_dialog_open),
    ("https", scenario_https),
    ("a settings error in a box", scenario_setting_error_box),
]


def clear_artifacts(artifacts, logs):
    """What an earlier run left in the folder, and only that: it may be shared."""
    os.makedirs(artifacts, exist_ok=True)
    for entry in os.listdir(artifacts):
        path = os.path.join(artifacts, entry)
        if entry == "work" and os.path.exists(os.path.join(path, WORK_MARK)):
            shutil.rmtree(path)
        elif re.fullmatch(r"\d\d-[\w-]+\.png", entry) or entry in logs:
            os.remove(path)


def run_session(s, scenarios, artifacts, at_start=lambda s: None):
    """Starts the session, runs the scenarios in order until one fails, stops it.
    Gives the exit status."""
    state = {}
    failed = []
    try:
        s.start()
        at_start(s)
        for name, scenario in scenarios:
            log(f"== {name}")
            try:
                scenario(s, state)
            except Failure as error:
                shot = s.screenshot("failed-" + re.sub(r"\W+", "-", name))
                print(f"FAILED {name}: {error}\n  (screen at {shot})", flush=True)
                failed.append(name)
                break  # each scenario builds on the one before
    except Failure as error:
        print(f"FAILED at start: {error}", flush=True)
        failed.append("start")
    except Exception:
        traceback.print_exc()
        failed.append("harness")
    finally:
        if failed:
            s.dump_tree(os.path.join(artifacts, "accessibility-tree.log"))
        s.stop_all()
    print(f"artifacts: {artifacts}", flush=True)
    if failed:
        return 1
    print("all scenarios passed", flush=True)
    return 0


def check_window_place(s):
    origin = s.geometry(s.window_id)
    s.screenshot("started")
    check(origin == WINDOW_PLACE + WINDOW_SIZE,
          f"the window stands at {origin}, designed at {WINDOW_PLACE + WINDOW_SIZE}")


def run_scenarios(binaries, artifacts):
    clear_artifacts(artifacts, LOGS)
    return run_session(Session(*binaries, artifacts), SCENARIOS, artifacts, check_window_place)

# ---------------------------------------------------------------------------
# The installed program: `cmake --install` of the build into a prefix in the work
# folder, run from there with no service running, so that the stand-ins it starts are
# the installed ones beside it.

STAND_IN_DATA = {"snibo-quote-site": ("quotes", QUOTE_PORT), "snibo-short-service": ("links", SHORT_PORT)}
INSTALLED_LOGS = {"install.log", "xvfb.log", "snibo.log", "snibo-again.log", "wide-short-service.log",
                  "accessibility-tree.log"}
INSTALLED_LOGIN = "e2e-installed"
# A second address of the test's network namespace, on a veth pair of its own: a peer
# there is another machine as far as the shortening service can tell.
WIDE_LINK = ("snibo-e2e0", "snibo-e2e1")
WIDE_ADDRESS = "10.77.0.1"
WIDE_PORT = 8703
TOKEN_FIELD = re.compile(r'<input type="hidden" name="token" value="([^"]+)">')
KEY_CODE = re.compile(r'<code id="key">([0-9a-f]{64})</code>')


# The cookie of the one browser these requests come from: the key form's pages bind
# their tokens to it.
BROWSER_COOKIE = "snibo-form=0123456789abcdef0123456789abcdef"


def http_exchange(address, port, method, path, body=None, source=None):
    """(status, text) of one request of the browser; `source` binds the client's address."""
    import http.client
    connection = http.client.HTTPConnection(address, port, timeout=TIMEOUT,
                                            source_address=(source, 0) if source else None)
    try:
        headers = {"Cookie": BROWSER_COOKIE}
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        connection.request(method, path, body=body, headers=headers)
        reply = connection.getresponse()
        return reply.status, reply.read().decode("utf-8", "replace")
    finally:
        connection.close()


def form_token(address, port, source=None):
    """The token of the key form on /api-docs, or None when the page has no form."""
    import html
    status, page = http_exchange(address, port, "GET", "/api-docs", source=source)
    check(status == 200 and "<h1>" in page, f"GET /api-docs from {source or 'loopback'} answered {status}: {page[:300]!r}")
    token = TOKEN_FIELD.search(page)
    check((token is None) == ("<form" not in page), "/api-docs has a form without a token field, or the reverse")
    return html.unescape(token.group(1)) if token else None


def post_key_form(address, port, login, token, source=None):
    body = urllib.parse.urlencode({"login": login, "token": token})
    return http_exchange(address, port, "POST", "/api-docs", body=body, source=source)


def key_through_form(address, port, login):
    """Makes a key as a user's browser does: the page's form, filled in and posted."""
    token = form_token(address, port)
    check(token is not None, "GET /api-docs from loopback shows no key form")
    status, page = post_key_form(address, port, login, token)
    key = KEY_CODE.search(page)
    check(status == 200 and key is not None, f"POST /api-docs for {login!r} answered {status}: {page[:300]!r}")
    return key.group(1)


def accounts_in(database):
    import contextlib
    import sqlite3
    with contextlib.closing(sqlite3.connect(database)) as db:
        return {bytes(row[0]) for row in db.execute("SELECT login FROM accounts")}


def process_mark(pid):
    """(state, start time) of a process from /proc, or None when there is none."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return fields[0], fields[19]


def still_runs(stand_in):
    mark = process_mark(stand_in["pid"])
    return mark is not None and mark[1] == stand_in["start"] and mark[0] not in "ZX"


def reaped(pid):
    """(wait status,) once the child `pid` has ended and is waited for, else None."""
    done, status = os.waitpid(pid, os.WNOHANG)
    return (status,) if done == pid else None


class InstalledSession(Session):
    """A session whose program is the installed snibo, with no service started by the
    test: HOME and the XDG folders in the work folder, PATH without the build's services."""

    def __init__(self, snibo, quote_site, short_service, artifacts, build_dir=None, cmake=None):
        super().__init__(snibo, quote_site, short_service, artifacts)
        self.build_dir, self.cmake = build_dir, cmake
        self.prefix = os.path.join(self.work, "prefix")
        self.home = os.path.join(self.work, "home")
        self.data_home = os.path.join(self.work, "xdg-data")
        self.program_folder = os.path.join(self.work, "program")
        self.build_services = (quote_site, short_service)

    def start(self):
        check(not os.path.exists(self.work),
              f"{self.work} was not made by this test: remove it or choose another artifacts folder")
        os.makedirs(self.work)
        open(os.path.join(self.work, WORK_MARK), "w").close()
        with open(os.path.join(self.artifacts, "install.log"), "wb") as out:
            done = subprocess.run([self.cmake, "--install", self.build_dir, "--prefix", self.prefix],
                                  stdout=out, stderr=subprocess.STDOUT, timeout=TIMEOUT)
        check(done.returncode == 0, f"cmake --install failed ({done.returncode}):\n{self.log_text('install')}")
        bin_folder = os.path.realpath(os.path.join(self.prefix, "bin"))
        self.snibo = os.path.join(bin_folder, "snibo")
        self.quote_site_binary = os.path.join(bin_folder, "snibo-quote-site")
        self.short_service_binary = os.path.join(bin_folder, "snibo-short-service")
        for program in (self.snibo, self.quote_site_binary, self.short_service_binary):
            check(os.access(program, os.X_OK), f"{program} is not installed")
        log(f"installed into {self.prefix}")

        # PATH as the test got it, less any folder that holds a service program.
        folders = [f for f in os.environ.get("PATH", "").split(":") if f and not any(
            os.path.exists(os.path.join(f, name)) for name in STAND_IN_DATA)]
        self.path = ":".join(folders)
        for name, built in zip(STAND_IN_DATA, self.build_services):
            check(shutil.which(name, path=self.path) is None, f"{name} is on the program's PATH")
            check(os.path.dirname(built) not in folders, f"the build's {name} folder is on the program's PATH")
        for folder in (self.home, self.data_home, self.program_folder):
            os.makedirs(folder)
        self.start_x()
        import pyatspi
        self.pyatspi = pyatspi
        self.desktop = pyatspi.Registry.getDesktop(0)

    def program_env(self):
        """As installed: no service program on PATH, HOME and the XDG folders here."""
        return dict(super().program_env(), PATH=self.path, HOME=self.home,
                    XDG_CONFIG_HOME=os.path.join(self.work, "xdg-config"), XDG_DATA_HOME=self.data_home,
                    XDG_CACHE_HOME=os.path.join(self.work, "xdg-cache"))

    def stand_ins(self):
        """The program's stand-ins, once both run: name -> pid, start time, argv. Each
        must be the installed program, started for its host with its data folder."""
        def both():
            found = {}
            for pid in children_of(self.program.pid):
                try:
                    exe = os.readlink(f"/proc/{pid}/exe")
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        argv = f.read().decode().split("\0")[:-1]
                except OSError:
                    continue
                mark = process_mark(pid)
                name = os.path.basename(exe)
                if name in STAND_IN_DATA and mark is not None:
                    found[name] = {"pid": pid, "start": mark[1], "exe": exe, "argv": argv}
            return found if len(found) == len(STAND_IN_DATA) else None
        found = wait_until("both stand-ins to run as children of snibo", both)
        for name, stand_in in found.items():
            folder, port = STAND_IN_DATA[name]
            installed = os.path.join(os.path.dirname(self.snibo), name)
            check(stand_in["exe"] == installed, f"the running {name} is {stand_in['exe']}, not {installed}")
            want = ["--listen", "127.0.0.1", "--port", str(port), "--data", f"{self.data_home}/snibo/{folder}"]
            check(stand_in["argv"][1:] == want, f"{name} was started as {stand_in['argv']}, expected {want}")
        return found


def scenario_installed_harvest(s, state):
    """The first click on 'Get Tweets/Quotes' waits for the stand-in site that the
    program started and fills the grid with what the site serves."""
    s.start_program("snibo")
    s.screenshot("installed-started")
    keyword = s.edit_text("Keyword")
    check(keyword != "", "the Keyword field is empty at start")
    s.focus_window(s.window_id)
    s.click("Get Tweets/Quotes")
    counter = wait_until("the counter to show the quotes of the first click",
                         lambda: re.fullmatch(r"[1-9]\d*", s.label_text("Quote counter")))
    s.screenshot("installed-harvested")
    expected = expected_quotes(keyword, 1)
    check(int(counter.group(0)) == len(expected),
          f"the counter shows {counter.group(0)}, the site serves {len(expected)} quotes for {keyword!r}")
    for row, want in enumerate(expected, 1):
        shown = s.cell(row, 1).encode("utf-8")
        check(shown == want, f"grid row {row} shows {shown!r}, the site serves {want!r}")
    check(s.cell(len(expected) + 1, 1) == "", f"grid row {len(expected) + 1} holds a quote")
    state["stand_ins"] = s.stand_ins()
    log(f"installed: the first click filled {len(expected)} rows for {keyword!r}; stand-ins run from {s.prefix}")


def scenario_installed_shorten(s, state):
    """A key made through the stand-in service's form shortens a link from the window."""
    key = wait_until("a key from the form of /api-docs", lambda: key_through_form("127.0.0.1", SHORT_PORT, INSTALLED_LOGIN))
    s.type_into("Snibo Username", INSTALLED_LOGIN)
    s.type_into("API Key", key)
    long_url = s.edit_text("Long Url")
    keyword = s.edit_text("ShortURL")
    s.focus_window(s.window_id)
    s.click("Shorten One at A Time ")
    wait_until("grid row 1 column 3 to show an outcome", lambda: s.cell(1, 3) != "")
    s.screenshot("installed-shortened")
    # The spinner's first number in every run is 0.
    name = f"{keyword}0"
    check(s.cell(1, 3) == "Success", f"shortening gave {s.cell(1, 3)!r} in column 3, expected Success")
    check(s.cell(1, 2) == f"{SHORT_BASE}/{name}", f"grid row 1 column 2 is {s.cell(1, 2)!r}, expected {SHORT_BASE}/{name}")
    status, location = short_link_target(name)
    check((status, location) == (301, long_url), f"GET /{name} answered {status} {location!r}, expected 301 to {long_url!r}")
    state.update(key=key, long_url=long_url, short_name=name)
    log(f"installed: a key from /api-docs shortened {long_url} to {SHORT_BASE}/{name}")


def scenario_installed_ends(s, state):
    """Closing the window stops the stand-ins; kill -9 of the program ends them too
    (they get SIGTERM from the kernel and exit normally), the links database intact."""
    s.close_and_wait()
    for name, stand_in in state["stand_ins"].items():
        check(not still_runs(stand_in), f"{name} (pid {stand_in['pid']}) still runs after the window closed")
    s.screenshot("installed-closed")

    s.start_program("snibo-again")
    stand_ins = s.stand_ins()
    # The account and links are kept in $XDG_DATA_HOME between runs.
    status, location = wait_until(f"the stand-in to answer for /{state['short_name']}",
                                  lambda: short_link_target(state["short_name"]))
    check((status, location) == (301, state["long_url"]), f"GET /{state['short_name']} in the second run answered {status} {location!r}")
    reply = shorten_directly("e2eInstalledAgain", state["long_url"], INSTALLED_LOGIN, state["key"])
    check('"code":200' in reply, f"shortening with the form's key in the second run failed: {reply}")
    s.screenshot("installed-again")
    s.program.send_signal(signal.SIGKILL)
    check(s.program.wait(TIMEOUT) == -signal.SIGKILL, f"snibo ended with {s.program.returncode} after kill -9")
    for name, stand_in in stand_ins.items():
        # Orphaned, each comes to this process (a subreaper) to be waited for.
        status = wait_until(f"{name} (pid {stand_in['pid']}) to end after snibo was killed",
                            lambda: reaped(stand_in["pid"]))[0]
        check(os.waitstatus_to_exitcode(status) == 0,
              f"{name} ended with {os.waitstatus_to_exitcode(status)} after snibo was killed, not by its SIGTERM")
    database = os.path.join(s.data_home, "snibo", "links", "links.db")
    import contextlib
    import sqlite3
    with contextlib.closing(sqlite3.connect(database)) as db:
        verdict = db.execute("PRAGMA integrity_check").fetchall()
        links = dict(db.execute("SELECT keyword, long_url FROM links").fetchall())
    check(verdict == [("ok",)], f"integrity_check of {database}: {verdict}")
    want = {state["short_name"].encode(): state["long_url"].encode(), b"e2eInstalledAgain": state["long_url"].encode()}
    check({bytes(k): bytes(v) for k, v in links.items()} == want, f"{database} holds the links {links}, expected {want}")
    check(accounts_in(database) == {INSTALLED_LOGIN.encode()}, f"{database} holds the accounts {accounts_in(database)}")
    log("installed: the close stopped both stand-ins; after kill -9 both ended; links.db intact with both links")


def scenario_key_form_elsewhere(s, state):
    """From an address that is not loopback, /api-docs has no form and a post gets 403
    and makes no account, even with a token of a loopback page."""
    made = subprocess.run(["ip", "link", "add", WIDE_LINK[0], "type", "veth", "peer", "name", WIDE_LINK[1]],
                          capture_output=True, text=True)
    if made.returncode != 0:
        print(f"SKIPPED the key form from another address: no veth pair here ({made.stderr.strip()})", flush=True)
        return
    for command in (["ip", "addr", "add", f"{WIDE_ADDRESS}/24", "dev", WIDE_LINK[0]],
                    ["ip", "link", "set", WIDE_LINK[0], "up"], ["ip", "link", "set", WIDE_LINK[1], "up"]):
        subprocess.run(command, check=True, capture_output=True)
    data = os.path.join(s.work, "wide-short-service-data")
    os.makedirs(data)
    service = s.start_service("wide-short-service", [s.short_service_binary, "--listen", "0.0.0.0",
                                                     "--port", str(WIDE_PORT), "--data", data])
    database = os.path.join(data, "links.db")
    token = wait_until("the key form from 127.0.0.1", lambda: form_token("127.0.0.1", WIDE_PORT))
    check(form_token(WIDE_ADDRESS, WIDE_PORT, source=WIDE_ADDRESS) is None,
          f"/api-docs asked from {WIDE_ADDRESS} has a key form")
    status, page = post_key_form(WIDE_ADDRESS, WIDE_PORT, "outsider", token, source=WIDE_ADDRESS)
    check(status == 403 and not KEY_CODE.search(page), f"POST /api-docs from {WIDE_ADDRESS} answered {status}: {page[:300]!r}")
    check(accounts_in(database) == set(), f"a refused post made the accounts {accounts_in(database)}")
    key_through_form("127.0.0.1", WIDE_PORT, "insider")
    check(accounts_in(database) == {b"insider"}, f"after a post from loopback the accounts are {accounts_in(database)}")
    check(s.stop(service) == 0, "the shortening service on 0.0.0.0 did not end with status 0")
    log(f"key form: from {WIDE_ADDRESS} no form, a post 403 and no account; from loopback an account")


INSTALLED_SCENARIOS = [
    ("installed: first harvest", scenario_installed_harvest),
    ("installed: key from the form, one shortening", scenario_installed_shorten),
    ("installed: close, then kill -9", scenario_installed_ends),
    ("key form from another address", scenario_key_form_elsewhere),
]


def run_installed(binaries, build_dir, cmake, artifacts):
    clear_artifacts(artifacts, INSTALLED_LOGS)
    # The stand-ins of a killed program come to this process, to be waited for.
    import ctypes
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    s = InstalledSession(*binaries, artifacts, build_dir=build_dir, cmake=cmake)
    return run_session(s, INSTALLED_SCENARIOS, artifacts)


def main():
    import argparse
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("snibo")
    parser.add_argument("quote_site")
    parser.add_argument("short_service")
    parser.add_argument("--artifacts", default="/tmp/snibo-e2e-artifacts",
                        help="folder for screenshots, logs and files when $SNIBO_E2E_ARTIFACTS is not set")
    parser.add_argument("--installed", metavar="BUILD_DIR",
                        help="run the installed program instead: cmake --install BUILD_DIR into the work folder")
    parser.add_argument("--cmake", default="cmake", help="the cmake that installs BUILD_DIR")
    args = parser.parse_args()
    binaries = [os.path.abspath(p) for p in (args.snibo, args.quote_site, args.short_service)]
    for path in binaries:
        if not os.access(path, os.X_OK):
            print(f"not an executable: {path}", file=sys.stderr)
            return 2
    stage = os.environ.get(STAGE)
    if stage is None:
        return enter_private_network()
    if stage == "network":
        return enter_private_session_bus()
    artifacts = os.path.abspath(os.environ.get("SNIBO_E2E_ARTIFACTS") or args.artifacts)
    if args.installed:
        if os.environ.get("SNIBO_E2E_ARTIFACTS"):
            artifacts = os.path.join(artifacts, "installed")
        return run_installed(binaries, os.path.abspath(args.installed), args.cmake, artifacts)
    return run_scenarios(binaries, artifacts)


if __name__ == "__main__":
    sys.exit(main())
