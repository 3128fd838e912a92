"""A Wayland session: the installer runs through Xwayland under weston, which runs
nested in an X server of the test's own, as under GNOME or KDE on Wayland.

Xwayland reports the window at another origin than weston draws it, and moving
its pointer from outside can crash it, so the journey looks at weston's own
picture and clicks there, through the outer X server's pointer.

The whole module runs in a mount and network namespace of its own (root only),
so that weston's Xwayland, which takes the first free display, is seen by nothing
else on the machine. BW_SCREENSHOTS, when it names a folder, keeps a screenshot.
"""
import os
import shutil
import subprocess
import unittest

from desktops import Weston, bare_xvfb, capture_root, enter_private_namespaces, save_screen, shot_path
from driver import PALETTE, InstallerTestCase, close_to, wait_until

BUNDLES = [".vst3/Ferrowave4.vst3", ".clap/Ferrowave4.clap", ".lv2/Ferrowave4.lv2"]


def setUpModule():
    for program in ("weston", "Xwayland", "Xvfb"):
        if shutil.which(program) is None:
            raise unittest.SkipTest("no %s (Debian packages weston, xwayland, xvfb)" % program)
    reason = enter_private_namespaces()
    if reason:
        raise unittest.SkipTest(reason)


def find_content(image, width):
    """Where weston draws the installer's content: the top-left pixel of the first
    row that the main screen's blue top bar fills across the window's whole width
    (weston copies the window's pixels as they are at scale 1)."""
    screen_width, _, data = image
    run = bytes(PALETTE["blue"]) * width
    offset = data.find(run)
    while offset >= 0:
        if offset % 3 == 0:
            pixel = offset // 3
            return pixel % screen_width, pixel // screen_width
        offset = data.find(run, offset + 1)
    return None


class WaylandSession(InstallerTestCase):

    def test_the_window_opens_and_an_install_pass_succeeds_under_xwayland(self):
        outer = bare_xvfb(1600, 1000)
        self.addCleanup(outer.stop)
        weston = Weston(outer.name, 1280, 800)
        self.addCleanup(weston.stop)

        previous = os.environ.get("DISPLAY")
        os.environ["DISPLAY"] = weston.name
        self.addCleanup(lambda: os.environ.__setitem__("DISPLAY", previous) if previous
                        else os.environ.pop("DISPLAY", None))

        installer = self.start(park_pointer=False)
        _, _, w, h = installer.geometry()
        self.assertEqual((w, h), (600, 600))

        def content():
            return find_content(capture_root(outer.name), w)
        origin = wait_until(content)
        self.assertTrue(origin, "weston shows no installer window: %s" % weston.log()[-2000:])
        left, top = origin
        out_x, out_y, out_w, out_h = weston.output_geometry()
        print("weston draws the %dx%d window at (%d, %d) on its %dx%d output at (%d, %d) of the X screen"
              % (w, h, left, top, out_w, out_h, out_x, out_y))
        self.assertEqual((out_w, out_h), (1280, 800))
        self.assertTrue(out_x <= left and left + w <= out_x + out_w and out_y <= top and top + h <= out_y + out_h,
                        "the window is not whole on weston's output")

        outer_env = dict(os.environ, DISPLAY=outer.name)

        def move(ux, uy):
            x, y = left + int(ux * w / 100), top + int(uy * w / 100)
            subprocess.run(["xdotool", "mousemove", str(x), str(y)], env=outer_env, check=True)

        def pixel(ux, uy):
            screen_width, _, data = capture_root(outer.name)
            x, y = left + int(ux * w / 100), top + int(uy * w / 100)
            offset = (y * screen_width + x) * 3
            return tuple(data[offset:offset + 3])

        # weston draws its pointer into the picture, so what the program shows of the
        # pointer is looked for in the window away from where the pointer is.
        def window_away_from(ux, uy):
            screen_width, _, data = capture_root(outer.name)
            px, py = left + int(ux * w / 100), top + int(uy * w / 100)
            rows = []
            for y in range(top, top + h):
                row = data[(y * screen_width + left) * 3:(y * screen_width + left + w) * 3]
                if abs(y - py) < 48:
                    cut = max(0, px - left - 48) * 3, min(w, px - left + 48) * 3
                    row = row[:cut[0]] + row[cut[1]:]
                rows.append(row)
            return b"".join(rows)

        # A click goes once the program shows it has the pointer there (the button's
        # hover look, its line of help).
        def click(ux, uy):
            before = window_away_from(ux, uy)
            move(ux, uy)
            self.assertTrue(wait_until(lambda: window_away_from(ux, uy) != before),
                            "the window shows nothing of the pointer at (%s, %s)" % (ux, uy))
            subprocess.run(["xdotool", "click", "1"], env=outer_env, check=True)

        # weston's X11 back end learns where the pointer is only as it crosses into
        # weston's window, and after that adds up the motion: a crossing it misses
        # while it starts (the pointer already lies where its window appears) leaves
        # its pointer in a corner, and motion within the window never reaches ours.
        # So the pointer comes in from outside weston's window, as a hand's does.
        subprocess.run(["xdotool", "mousemove", str(out_x + out_w + 10), str(out_y + out_h + 10)], env=outer_env, check=True)

        # Motion that comes before weston is ready for the new window is lost, so the
        # pointer keeps moving within the VST3 tile until the window shows it (the
        # tile's hover look, the tile's line of help). A window that never shows the
        # pointer takes no input: that fails.
        resting = window_away_from(45.5, 38)
        steps = iter(range(1 << 20))

        def hovered():
            move(45 + next(steps) % 2, 38)
            return window_away_from(45.5, 38) != resting

        self.assertTrue(wait_until(hovered, timeout=10),
                        "the window did not show the pointer within 10 s of motion over it: %s" % weston.log()[-2000:])

        # Every tile's outline shows once SELECT ALL has been taken.
        click(86.5, 24.5)
        self.assertTrue(wait_until(lambda: all(close_to(pixel(x, y + 5), PALETTE["yellow"])
                                               for x, y in [(4, 30), (51, 30), (4, 42)])),
                        "SELECT ALL did not select the three formats")

        path = shot_path("wayland-weston.png")
        if path:
            save_screen(outer.name, path)

        click(91, 78.5)
        self.assertTrue(wait_until(lambda: close_to(pixel(50, 45), PALETTE["green"])),
                        "no green finished view: %r" % installer.output()[-2000:])
        for bundle in BUNDLES:
            self.assertTrue(os.path.exists(self.home.child(bundle)), bundle)

        self.assertEqual(installer.close(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
