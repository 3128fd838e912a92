"""Looks at the installer's window from outside and, unless told not to, installs
everything through it: used by scripts/check-clean-system.sh, which starts the
installer inside a minimal Debian system through a launcher program.

usage: clean_system_probe.py <launcher> <home folder as this side sees it> <screenshot.png> [--window-only]

The launcher must end by exec'ing the installer, so that the window's process id is
the launcher's. Prints one line per check and exits with 1 when any fails.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import driver  # noqa: E402
from driver import PALETTE, blend, close_to  # noqa: E402

DARK = PALETTE["dark1"]
GREY = blend(DARK, PALETTE["light2"], 0.35)
TILES = [(4, 30), (51, 30), (4, 42)]
BUNDLES = [".vst3/Ferrowave4.vst3", ".clap/Ferrowave4.clap", ".lv2/Ferrowave4.lv2"]


class LauncherHome:
    """The launcher sets up the installer's environment itself; the program's output
    is kept in `root`, beside the screenshots."""

    def __init__(self, root):
        self.root = root

    def environment(self):
        return dict(os.environ)


def main():
    launcher, home, screenshot = sys.argv[1:4]
    window_only = "--window-only" in sys.argv[4:]
    failures = []

    def check(what, passed):
        print(("ok:   " if passed else "FAIL: ") + what)
        if not passed:
            failures.append(what)

    driver.APP = launcher
    installer = driver.Installer(LauncherHome(os.path.dirname(os.path.abspath(screenshot))))

    try:
        _, _, width, height = installer.geometry()
        check(f"the window is 600x600 (it is {width}x{height})", (width, height) == (600, 600))

        image = installer.capture()
        installer.save_screenshot(screenshot)
        for ux in (1, 50, 99):
            check(f"the top bar is blue at ({ux}, 0.5) units: {installer.pixel(ux, 0.5, image)}",
                  close_to(installer.pixel(ux, 0.5, image), PALETTE["blue"]))
        check("below the top bar is the dark background", close_to(installer.pixel(50, 1.5, image), DARK))
        for i, (x, y) in enumerate(TILES):
            check(f"tile {i} is there, grey (not installed): {installer.pixel(x + 40, y + 2, image)}",
                  close_to(installer.pixel(x + 40, y + 2, image), GREY))
        check("the product name is drawn in the embedded typeface's light grey",
              installer.area_has(PALETTE["light2"], 4, 8, 40, 9, image, tolerance=8))

        if not window_only:
            installer.click_select_all()
            image = installer.screen_until(
                lambda im: all(close_to(installer.pixel(x, y + 5, im), PALETTE["yellow"]) for x, y in TILES))
            for i, (x, y) in enumerate(TILES):
                check(f"SELECT ALL outlines tile {i}", close_to(installer.pixel(x, y + 5, image), PALETTE["yellow"]))

            installer.click_install()
            image = installer.screen_until(lambda im: close_to(installer.pixel(50, 45, im), PALETTE["green"]))
            installer.save_screenshot(os.path.splitext(screenshot)[0] + "-installed.png")
            check("INSTALL ends on the green finished view", close_to(installer.pixel(50, 45, image), PALETTE["green"]))
            for bundle in BUNDLES:
                check(f"~/{bundle} is in place", os.path.exists(os.path.join(home, bundle)))

        status = installer.close()
        check(f"closing the window ends the installer with exit code 0 (it is {status})", status == 0)
    finally:
        installer.kill()

    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
