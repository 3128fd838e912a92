"""Journeys on display set-ups that the test X server is not: HiDPI screens (an Xorg
server on the dummy video driver, at 96 DPI and at twice the scale) and a
brand-new X server that no window manager has touched.

Each journey starts its own X server and points DISPLAY at it while it runs.
BW_SCREENSHOTS, when it names a folder, keeps a screenshot of each screen there.
"""
import os
import shutil
import subprocess
import unittest

from desktops import DummyScreen, bare_xvfb, save_screen, shot_path, xorg_unavailable
from driver import PALETTE, InstallerTestCase, blend, close_to

DARK = PALETTE["dark1"]
GREY = blend(DARK, PALETTE["light2"], 0.35)
BUTTON = blend(DARK, PALETTE["light2"], 0.5)
TILES = [(4, 30), (51, 30), (4, 42)]
BUNDLES = [".vst3/Ferrowave4.vst3", ".clap/Ferrowave4.clap", ".lv2/Ferrowave4.lv2"]
# The resize corner's three dots, drawn by the main screen (the frame's own corner
# belongs to the window manager, where there is one).
GRIP = [(98.5, 98.5), (98.5, 96.5), (96.5, 98.5)]


class OwnDisplay(InstallerTestCase):
    """Points DISPLAY at a server of the test's own until the test ends."""

    def use_display(self, name):
        previous = os.environ.get("DISPLAY")
        os.environ["DISPLAY"] = name

        def restore():
            if previous is None:
                os.environ.pop("DISPLAY", None)
            else:
                os.environ["DISPLAY"] = previous
        self.addCleanup(restore)


class HiDpiScreens(OwnDisplay):
    """The window opens whole on the screen, square and centred in the work area,
    at 1x and at 2x on a large and on a small laptop screen, and works there."""

    def journey(self, shot, width, height, dpi, scale, work_area=None):
        reason = xorg_unavailable()
        if reason:
            self.skipTest(reason)
        screen = DummyScreen(width, height, dpi=dpi, work_area=work_area, scale=scale if scale > 1 else None)
        self.addCleanup(screen.stop)
        self.use_display(screen.name)

        installer = self.start()
        x, y, w, h = installer.geometry()
        wx, wy, ww, wh = screen.work_area
        print("%s: window %dx%d at (%d, %d) on a %dx%d screen, work area %dx%d at (%d, %d), scale %d"
              % (shot, w, h, x, y, width, height, ww, wh, wx, wy, scale))

        self.assertEqual(w, h, "the window is not square")
        self.assertTrue(wx <= x and wy <= y and x + w <= wx + ww and y + h <= wy + wh,
                        "the window is not inside the work area")
        self.assertLessEqual(abs(2 * x + w - (2 * wx + ww)), 2 * scale, "not centred across the work area")
        if scale == 1:
            self.assertEqual(w, 600)
            self.assertLessEqual(abs(2 * y + h - (2 * wy + wh)), 2, "not centred down the work area")
        else:
            # Drawn at 2x (more than 600 pixels), but shrunk to fit: 600 units at 2x do not.
            self.assertGreater(w, 600, "the window is not drawn at twice the scale")
            self.assertLess(w, 600 * scale)
            self.assertGreaterEqual(w, 0.8 * min(ww, wh), "the window shrank more than it had to")

        # The layout follows the window's size: tiles, INSTALL and the resize corner.
        image = installer.screen_until(lambda im: all(close_to(installer.pixel(tx + 40, ty + 2, im), GREY)
                                                      for tx, ty in TILES))
        path = shot_path(shot + ".png")
        if path:
            save_screen(screen.name, path)
        for i, (tx, ty) in enumerate(TILES):
            self.assertPixel(installer, tx + 40, ty + 2, GREY, image)
            self.assertPixel(installer, tx + 3, ty + 1, GREY, image)
        self.assertPixel(installer, 87, 74.5, BUTTON, image)
        self.assertPixel(installer, 95, 82.5, BUTTON, image)
        for ux, uy in GRIP:
            self.assertPixel(installer, ux, uy, BUTTON, image)
        self.assertPixel(installer, 97.5, 97.5, DARK, image)

        installer.click_select_all()
        installer.click_install()
        image = installer.screen_until(lambda im: close_to(installer.pixel(50, 45, im), PALETTE["green"]))
        self.assertPixel(installer, 50, 45, PALETTE["green"], image)
        for bundle in BUNDLES:
            self.assertTrue(os.path.exists(self.home.child(bundle)), bundle)

        self.assertEqual(installer.close(), 0)

    def test_1x_on_1920x1080_below_a_panel(self):
        self.journey("1x-1920x1080", 1920, 1080, dpi=96, scale=1, work_area=(0, 32, 1920, 1048))

    def test_2x_on_1920x1080(self):
        self.journey("2x-1920x1080", 1920, 1080, dpi=192, scale=2)

    def test_2x_on_1366x768(self):
        self.journey("2x-1366x768", 1366, 768, dpi=192, scale=2)


class NoWindowManager(OwnDisplay):
    """On an X server where no window manager has ever run, the first window still
    takes the window manager's close request, and the program makes no request that
    the server refuses for a missing atom."""

    def test_the_first_window_on_a_new_x_server_closes_on_request(self):
        server = bare_xvfb()
        self.addCleanup(server.stop)
        self.use_display(server.name)

        # xtrace sits between the program and the server and logs every request and
        # error, which JUCE itself keeps quiet about. Without it the close is still
        # checked, and the test then says it could not look at the requests.
        trace = os.path.join(self.home.root, "xtrace.log")
        prefix = ("xtrace", "-n", "-o", trace, "--") if shutil.which("xtrace") else ()
        installer = self.start(prefix=prefix)

        protocols = subprocess.run(["xprop", "-id", installer.window, "WM_PROTOCOLS"],
                                   capture_output=True, text=True).stdout
        self.assertIn("WM_DELETE_WINDOW", protocols, "the window asks for no close request")

        def traced():
            with open(trace, errors="replace") as f:
                return f.read()
        try:
            status = installer.close()
        except AssertionError as failure:
            seen = [line for line in traced().splitlines() if "ClientMessage" in line] if prefix else []
            raise AssertionError("%s; the close requests xtrace saw: %s" % (failure, seen[-3:]))
        self.assertEqual(status, 0)
        if not prefix:
            self.skipTest("the window closed on request, but without xtrace (Debian's xtrace) "
                          "its requests for missing atoms cannot be seen")
        log = traced()
        self.assertIn("CreateWindow", log, "xtrace logged nothing of the program")
        errors = [line for line in log.splitlines() if "Error" in line]
        self.assertEqual([line for line in errors if "Atom" in line], [], "requests with a missing atom")

if __name__ == "__main__":
    unittest.main(verbosity=2)
