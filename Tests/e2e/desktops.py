"""Display set-ups that the test X server is not: X servers of a test's own (a bare
Xvfb, an Xorg server on the dummy video driver at any size, DPI and scale) and a
Wayland compositor (weston) running X programs through Xwayland.

Every server here is started and stopped by the test that needs it; nothing waits
a fixed time: each start is polled until the server answers.
"""
import ctypes
import os
import re
import shutil
import signal
import subprocess
import tempfile

from driver import DEADLINE, wait_until

from Xlib import X, Xatom, display

HERE = os.path.dirname(os.path.abspath(__file__))


def can_reach(name):
    """True once an X server answers on display `name`."""
    return subprocess.run(["xdpyinfo", "-display", name], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def display_in_use(number):
    if os.path.exists("/tmp/.X%d-lock" % number) or os.path.exists("/tmp/.X11-unix/X%d" % number):
        return True
    with open("/proc/net/unix") as sockets:
        return "@/tmp/.X11-unix/X%d\n" % number in sockets.read()


def lock_holder(number):
    """The process id in display `number`'s lock file, which its X server writes."""
    try:
        with open("/tmp/.X%d-lock" % number) as lock:
            return int(lock.read().strip() or 0)
    except (OSError, ValueError):
        return 0


class XServer:
    """An X server of the test's own on the first free display from `first`, for
    `command` (its arguments, without the display). Another test may take the same
    number at the same moment; the server that holds the display's lock file is the
    one that answers there, and when it is not this one, the next number is tried."""

    def __init__(self, command, first=400, log_dir=None):
        self.log_dir = log_dir or tempfile.mkdtemp(prefix="bw_xserver_")
        self.process = None
        for number in range(first, first + 200):
            if display_in_use(number):
                continue
            name = ":%d" % number
            log = open(os.path.join(self.log_dir, "server.log"), "w")
            process = subprocess.Popen(command(name), stdout=log, stderr=subprocess.STDOUT,
                                       start_new_session=True)
            log.close()
            wait_until(lambda: process.poll() is not None
                       or (lock_holder(number) == process.pid and can_reach(name)))
            if process.poll() is None and lock_holder(number) == process.pid:
                self.process, self.name = process, name
                return
            process.kill()
            process.wait()
        raise AssertionError("no X server could be started: %s" % self.log())

    def log(self):
        path = os.path.join(self.log_dir, "server.log")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()[-3000:]

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def bare_xvfb(width=1920, height=1080):
    """A brand-new Xvfb: no window manager has run on it, so no atom beyond the
    server's predefined ones exists yet. It keeps running as it is when the probe
    that finds it up disconnects (-noreset), as a desktop's server does."""
    return XServer(lambda name: ["Xvfb", name, "-screen", "0", "%dx%dx24" % (width, height),
                                 "-nolisten", "tcp", "-noreset"])


XORG_CONFIG = """Section "ServerFlags"
    Option "AutoAddDevices" "false"
    Option "AutoEnableDevices" "false"
    Option "DontVTSwitch" "true"
EndSection
Section "Device"
    Identifier "dummy"
    Driver "dummy"
    VideoRam 256000
EndSection
Section "Monitor"
    Identifier "monitor"
    HorizSync 5.0 - 1000.0
    VertRefresh 5.0 - 200.0
    Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
    Modeline "1366x768" 85.50 1366 1436 1579 1792 768 771 774 798 +hsync +vsync
EndSection
Section "Screen"
    Identifier "screen"
    Device "dummy"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Modes "{width}x{height}"
        Virtual {width} {height}
    EndSubSection
EndSection
"""


def xorg_unavailable():
    """Why an Xorg server on the dummy driver cannot be started here, or None."""
    if os.geteuid() != 0:
        return "starting an Xorg server needs root"
    if shutil.which("Xorg") is None:
        return "no Xorg (Debian package xserver-xorg-core)"
    if not os.path.exists("/usr/lib/xorg/modules/drivers/dummy_drv.so"):
        return "no dummy video driver (Debian package xserver-xorg-video-dummy)"
    return None


class DummyScreen:
    """An Xorg server on the dummy video driver: one monitor of width x height
    physical pixels (1920x1080 or 1366x768, the sizes it has mode lines for) at `dpi`, a desktop work area as a window manager would publish
    it, and, where `scale` is given, an XSETTINGS manager (xsettingsd) serving it
    as the window scaling factor, as GNOME's settings daemon does."""

    def __init__(self, width, height, dpi=96, work_area=None, scale=None):
        self.width, self.height = width, height
        self.work_area = work_area or (0, 0, width, height)
        self.folder = tempfile.mkdtemp(prefix="bw_xorg_")
        config = os.path.join(self.folder, "xorg.conf")
        with open(config, "w") as f:
            f.write(XORG_CONFIG.format(width=width, height=height))
        self.server = XServer(lambda name: ["Xorg", name, "-config", config, "-noreset", "-nolisten", "tcp",
                                            "-logfile", os.path.join(self.folder, "Xorg.log")],
                              log_dir=self.folder)
        self.name = self.server.name
        self.settings = None
        try:
            self._set_up(dpi, scale)
        except Exception:
            self.stop()
            raise

    def _set_up(self, dpi, scale):
        env = dict(os.environ, DISPLAY=self.name)
        subprocess.run(["xrandr", "--dpi", str(dpi)], env=env, check=True, capture_output=True)
        outputs = subprocess.run(["xrandr"], env=env, check=True, capture_output=True, text=True).stdout
        if not re.search(r" connected primary %dx%d\+0\+0 " % (self.width, self.height), outputs):
            raise AssertionError("the dummy monitor is not %dx%d: %s" % (self.width, self.height, outputs))
        screen = display.Display(self.name)
        try:
            root = screen.screen().root
            root.change_property(screen.intern_atom("_NET_WORKAREA"), Xatom.CARDINAL, 32, list(self.work_area))
            screen.sync()
            if scale is not None:
                conf = os.path.join(self.folder, "xsettingsd.conf")
                with open(conf, "w") as f:
                    f.write("Gdk/WindowScalingFactor %d\nXft/DPI %d\n" % (scale, dpi * 1024))
                log = open(os.path.join(self.folder, "xsettingsd.log"), "w")
                self.settings = subprocess.Popen(["xsettingsd", "-c", conf], env=env, stdout=log,
                                                 stderr=subprocess.STDOUT)
                log.close()
                owner = screen.intern_atom("_XSETTINGS_S0")
                if not wait_until(lambda: screen.get_selection_owner(owner) != X.NONE):
                    raise AssertionError("xsettingsd did not take the settings selection")
        finally:
            screen.close()

    def stop(self):
        if self.settings is not None and self.settings.poll() is None:
            self.settings.terminate()
            self.settings.wait()
        self.server.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000


def enter_private_namespaces():
    """Moves this process (and so everything it starts) into a mount and network
    namespace of its own, with an empty /tmp/.X11-unix: weston's Xwayland takes the
    first free display number, usually :0, and no other program on the machine may
    find it there (its sockets are in that folder and, abstract, in the network
    namespace)."""
    if os.geteuid() != 0:
        return "a private /tmp and network namespace for weston's Xwayland need root"
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS | CLONE_NEWNET) != 0:
        return "cannot make a mount and network namespace here: %s" % os.strerror(ctypes.get_errno())
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp/.X11-unix"], check=True)
    return None


class Weston:
    """weston on its X11 back end in a window on `outer` (an X server), with
    Xwayland for X programs. `name` is Xwayland's display, read from weston's log."""

    def __init__(self, outer, width, height, scale=1):
        self.outer = outer
        self.folder = tempfile.mkdtemp(prefix="bw_weston_")
        runtime = os.path.join(self.folder, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.log_path = os.path.join(self.folder, "weston.log")
        env = dict(os.environ, DISPLAY=outer, XDG_RUNTIME_DIR=runtime)
        env.pop("WAYLAND_DISPLAY", None)
        self.process = subprocess.Popen(["weston", "--backend=x11-backend.so", "--use-pixman", "--xwayland", "--idle-time=0",
                                         "--width=%d" % width, "--height=%d" % height, "--scale=%d" % scale,
                                         "--socket=bw-wayland", "--log=" + self.log_path],
                                        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        match = wait_until(lambda: self.process.poll() is not None
                           or re.search(r"xserver listening on display (:\d+)", self.log()))
        if self.process.poll() is not None or not match:
            raise AssertionError("weston did not start Xwayland: %s" % self.log()[-3000:])
        self.name = match.group(1)

    def log(self):
        if not os.path.exists(self.log_path):
            return ""
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def output_geometry(self):
        """Where weston's output window lies on the outer X server: (x, y, width, height)."""
        screen = display.Display(self.outer)
        try:
            for window in screen.screen().root.query_tree().children:
                if (window.get_wm_class() or ("", ""))[1] == "Weston Compositor":
                    geometry = window.get_geometry()
                    return geometry.x, geometry.y, geometry.width, geometry.height
        finally:
            screen.close()
        raise AssertionError("weston has no output window on %s" % self.outer)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


def capture_root(name):
    """The whole screen of display `name` as (width, height, RGB bytes)."""
    env = dict(os.environ, DISPLAY=name)
    size = subprocess.run(["xdotool", "getdisplaygeometry"], env=env, check=True,
                          capture_output=True, text=True).stdout.split()
    data = subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:-"], env=env, check=True,
                          capture_output=True).stdout
    return int(size[0]), int(size[1]), data


def save_screen(name, path):
    subprocess.run(["import", "-window", "root", path], env=dict(os.environ, DISPLAY=name), check=True)


def shot_path(file_name):
    """Where a journey keeps its screenshot: in BW_SCREENSHOTS when that names a
    folder, else nowhere (None)."""
    folder = os.environ.get("BW_SCREENSHOTS")
    if not folder:
        return None
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, file_name)

