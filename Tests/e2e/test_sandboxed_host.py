"""A Flatpak "DAW" as a user has one, and what the installer tells them about it.

Flatpak builds and installs a tiny application offline inside the test's own home
(sandbox_world.py): its command, a static program, says whether it sees a path
from inside its sandbox. Installed without file access, it cannot see ~/.vst3,
~/.clap or ~/.lv2: the settings panel and the finished view name it, with one
command for all three folders; a click on a note puts exactly that command on the
clipboard and the help line says so; once the command has run, the application
sees all three bundles. With access to the home, no note appears. Made to hold the
bundle's library mapped, as a DAW that loaded it does, the application is named
by its app id after an update.

Runs where Debian's flatpak and bubblewrap can make a sandbox; elsewhere it is
skipped with the reason. Screenshots go to BW_SHOTS_DIR when that is set.
"""
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from driver import PALETTE, InstallerTestCase, blend, wait_until
from sandbox_world import FlatpakWorld, why_no_sandbox

PROBE = os.environ.get("BW_SANDBOX_PROBE")
TESTS = os.environ.get("BW_TESTS")
SHOTS = os.environ.get("BW_SHOTS_DIR")
APP_ID = "org.example.Daw"
COMMAND = ("flatpak override --user --filesystem=~/.vst3:ro --filesystem=~/.clap:ro --filesystem=~/.lv2:ro " + APP_ID)
HELP_TEXT = blend(PALETTE["dark1"], PALETTE["light2"], 0.5)


class SandboxedHost(InstallerTestCase):

    def setUp(self):
        reason = why_no_sandbox(PROBE)
        if reason is None and shutil.which("xclip") is None:
            reason = "xclip is not installed, to read the clipboard back"
        if reason:
            self.skipTest(reason)
        super().setUp()
        self.scratch = tempfile.mkdtemp(prefix="bw_flatpak_", dir=self.home.root)
        # Flatpak's own folders stay in the test's: the user installation in the home,
        # the system installation and configuration beside it.
        self.env = dict(self.home.environment(),
                        FLATPAK_SYSTEM_DIR=os.path.join(self.scratch, "system"),
                        FLATPAK_CONFIG_DIR=os.path.join(self.scratch, "config"),
                        XDG_DATA_HOME=os.path.join(self.home.path, ".local/share"))
        self.bus = None
        if os.getuid() != 0:
            # Installing as a user asks the system bus; a private one serves.
            self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                                        stdout=subprocess.PIPE, text=True)
            self.env["DBUS_SYSTEM_BUS_ADDRESS"] = self.bus.stdout.readline().strip()
        self.world = FlatpakWorld(self.scratch, self.env, PROBE)
        self.world.build_runtime()
        self.world.install("--user", "org.example.Platform//1")
        self.world.build_app(APP_ID)
        self.world.install("--user", APP_ID)

    def tearDown(self):
        if self.bus is not None:
            self.bus.kill()
            self.bus.wait()
        super().tearDown()

    def bundles(self):
        return [os.path.join(self.home.path, folder, "Ferrowave4" + extension)
                for folder, extension in ((".vst3", ".vst3"), (".clap", ".clap"), (".lv2", ".lv2"))]

    def daw_sees(self):
        seen = self.world.sees(APP_ID, *self.bundles())
        print("inside the sandbox:", seen)
        return seen

    def shot(self, installer, name):
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            installer.save_screenshot(os.path.join(SHOTS, name))

    def clipboard(self):
        result = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.env, capture_output=True,
                                text=True, timeout=10)
        return result.stdout if result.returncode == 0 else None

    def install_all(self, installer):
        installer.click_select_all()
        installer.click_install()
        # The pass succeeds: the picture is green whatever the notes say (they move it down).
        def green(im):
            return installer.area_has(PALETTE["green"], 40, 40, 20, 14, im, tolerance=12)
        image = installer.screen_until(green)
        self.assertTrue(green(image),
                        f"no green finished view; the program wrote: {installer.output()[-2000:]!r}")
        return image

    def notes_shown(self, installer, image):
        """Text of the notes above the finished view's picture."""
        return installer.area_has(PALETTE["light2"], 4, 29, 92, 8, image, tolerance=12)

    def click_until_copied(self, installer, ux, uy):
        """Clicks a note and returns what the clipboard then holds."""
        installer.click(ux, uy)
        return wait_until(lambda: self.clipboard() == COMMAND and COMMAND, timeout=10) or self.clipboard()

    def test_one_command_on_the_clipboard_lets_the_daw_see_all_three_bundles(self):
        installer = self.start(extra_env=self.env)
        installer.open_panel("SETTINGS")
        image = installer.capture()
        self.shot(installer, "1-settings-notes.png")
        self.assertTrue(installer.area_has(PALETTE["orange"], 4, 35, 92, 6, image, tolerance=12),
                        "the settings panel shows no note for the Flatpak DAW")

        # The settings panel's first note is the VST3 folder's: a click copies the one command.
        self.assertEqual(self.click_until_copied(installer, 30, 36.5), COMMAND)
        image = installer.screen_until(lambda im: installer.area_has(HELP_TEXT, 4, 90, 92, 3, im, tolerance=16))
        self.shot(installer, "2-settings-after-click.png")
        self.assertTrue(installer.area_has(HELP_TEXT, 4, 90, 92, 3, image, tolerance=16),
                        "the settings panel says nothing of the copy")
        subprocess.run(["xclip", "-selection", "clipboard", "/dev/null"], env=self.env, check=True)
        installer.close_panel()

        image = self.install_all(installer)
        installer.move(50, 62)
        image = installer.capture()
        self.shot(installer, "3-finished-view-notes.png")
        self.assertTrue(self.notes_shown(installer, image), "the finished view names no sandboxed host")
        self.assertFalse(installer.area_has(HELP_TEXT, 4, 90, 92, 3, image, tolerance=8),
                         "the help line shows something before the click")

        copied = self.click_until_copied(installer, 50, 30.5)
        image = installer.screen_until(lambda im: installer.area_has(HELP_TEXT, 4, 90, 92, 3, im, tolerance=8))
        self.shot(installer, "4-help-line-after-click.png")
        self.assertEqual(copied, COMMAND)
        self.assertTrue(installer.area_has(HELP_TEXT, 4, 90, 92, 3, image, tolerance=8), "the help line says nothing of the copy")
        self.assertEqual(installer.close(), 0)

        for bundle in self.bundles():
            self.assertTrue(os.path.exists(bundle), bundle)
        self.assertEqual(list(self.daw_sees().values()), [False, False, False])

        # The clipboard's text, run as the user would paste it into a terminal.
        result = subprocess.run(["bash", "-c", copied], env=self.env, capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(list(self.daw_sees().values()), [True, True, True])

        # Granted the whole home instead, the DAW needs no note.
        self.world.flatpak("override", "--user", "--reset", APP_ID)
        self.world.flatpak("override", "--user", "--filesystem=home", APP_ID)
        self.assertEqual(list(self.daw_sees().values()), [True, True, True])

        installer = self.start(extra_env=self.env)
        image = self.install_all(installer)
        self.shot(installer, "5-finished-view-no-note.png")
        self.assertFalse(self.notes_shown(installer, image), "a note is shown though the DAW sees the home")
        self.assertEqual(installer.close(), 0)


    def sandboxed_probe(self, parent):
        """The pid, as this side sees it, of the probe that `parent` started in its sandbox."""
        def children_of(pid):
            found = []
            for entry in os.listdir("/proc"):
                if entry.isdigit():
                    try:
                        with open(f"/proc/{entry}/stat") as f:
                            if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                                found.append(int(entry))
                    except (OSError, IndexError, ValueError):
                        pass
            return found

        def probe():
            pending, seen = [parent], []
            while pending:
                pid = pending.pop()
                seen.append(pid)
                pending.extend(children_of(pid))
            for pid in seen:
                try:
                    with open(f"/proc/{pid}/comm") as f:
                        if f.read().strip() == "probe":
                            return pid
                except OSError:
                    pass
            return None

        return wait_until(probe, timeout=10)

    def test_a_daw_that_holds_the_bundle_is_named_by_its_app_id(self):
        if not TESTS:
            self.skipTest("BW_TESTS names the test executable")
        installer = self.start(extra_env=self.env)
        self.install_all(installer)
        self.assertEqual(installer.close(), 0)

        # The copy in place is an older release, as far as it says; the DAW may read ~/.vst3.
        bundle = os.path.join(self.home.path, ".vst3/Ferrowave4.vst3")
        info = os.path.join(bundle, "Contents/Resources/moduleinfo.json")
        with open(info) as f:
            text = f.read()
        with open(info, "w") as f:
            f.write(text.replace('"4.2.0"', '"4.1.0"'))
        self.world.flatpak("override", "--user", "--filesystem=~/.vst3:ro", APP_ID)

        library = os.path.join(bundle, "Contents/x86_64-linux/Ferrowave4.so")
        holder = subprocess.Popen(["flatpak", "run", APP_ID, "--hold", library], env=self.env,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        probe = None
        try:
            said = holder.stdout.readline()
            self.assertTrue(said.startswith("holding"), f"the DAW does not hold the library: {said!r}")
            probe = self.sandboxed_probe(holder.pid)
            self.assertIsNotNone(probe, "the DAW's process is not found")

            # The installer's window in the test executable, so that the note's words can be read.
            result = subprocess.run([TESTS, "--gtest_filter=RunningHostsJourney.AnUpdateNamesAFlatpakAppThatHoldsTheBundle"],
                                    env=dict(self.env, BW_HELD_HOME=self.home.path, BW_HOLDER=APP_ID,
                                             BW_HOLDER_PID=str(probe), BW_SHOTS_DIR=SHOTS or ""),
                                    capture_output=True, text=True)
            print(result.stdout[-3000:])
            self.assertEqual(result.returncode, 0, result.stdout[-3000:] + result.stderr[-2000:])
            self.assertIn("[  PASSED  ] 1 test", result.stdout)
            self.assertNotIn("SKIPPED", result.stdout)
        finally:
            if probe:
                try:
                    os.kill(probe, signal.SIGKILL)
                except OSError:
                    pass
            holder.kill()
            holder.wait()



if __name__ == "__main__":
    unittest.main()
