"""A Flatpak "DAW" as a user has one, and what the installer tells them about it.

Flatpak builds and installs a tiny application offline inside the test's own home:
a runtime folder made by hand, an application on it whose command (a static
program) says whether it sees a path from inside its sandbox. The application
mounts the LinuxAudio plug-in extension point, so the installer takes it for a
plug-in host. Installed without file access, it cannot see ~/.vst3: the finished
view says so and gives the command; once that command has run, the application
sees the bundle. With access to the home, no note appears. Made to hold the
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

from driver import PALETTE, InstallerTestCase, close_to, wait_until

PROBE = os.environ.get("BW_SANDBOX_PROBE")
TESTS = os.environ.get("BW_TESTS")
SHOTS = os.environ.get("BW_SHOTS_DIR")
APP_ID = "org.example.Daw"
RUNTIME = "org.example.Platform"
COMMAND = ["flatpak", "override", "--user", "--filesystem=~/.vst3:ro", APP_ID]


def why_no_sandbox():
    """The reason a sandbox cannot be made here, or None."""
    if not PROBE or not os.path.isfile(PROBE):
        return "BW_SANDBOX_PROBE names no sandbox probe (it is not built with the sanitizers)"
    for program in ("flatpak", "bwrap"):
        if shutil.which(program) is None:
            return f"{program} is not installed (Debian's flatpak and bubblewrap)"
    trial = subprocess.run(["bwrap", "--ro-bind", "/", "/", "--proc", "/proc", "--dev", "/dev", "--unshare-pid", "true"],
                           capture_output=True, text=True)
    if trial.returncode != 0:
        return "bubblewrap cannot make a sandbox here: " + trial.stderr.strip()
    return None


class SandboxedHost(InstallerTestCase):

    def setUp(self):
        reason = why_no_sandbox()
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
        self.make_daw()

    def tearDown(self):
        if self.bus is not None:
            self.bus.kill()
            self.bus.wait()
        super().tearDown()

    def flatpak(self, *arguments):
        result = subprocess.run(["flatpak", *arguments], env=self.env, capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, f"flatpak {' '.join(arguments)}: {result.stderr}")
        return result.stdout

    def make_daw(self):
        repo = os.path.join(self.scratch, "repo")
        runtime = os.path.join(self.scratch, "runtime")
        # build-export takes a runtime's tree from usr/; the probe there keeps it from being empty.
        os.makedirs(os.path.join(runtime, "files"))
        os.makedirs(os.path.join(runtime, "usr", "bin"))
        shutil.copy(PROBE, os.path.join(runtime, "usr", "bin", "probe"))
        with open(os.path.join(runtime, "metadata"), "w") as f:
            f.write(f"[Runtime]\nname={RUNTIME}\nruntime={RUNTIME}/x86_64/1\nsdk={RUNTIME}/x86_64/1\n")
        self.flatpak("build-export", "--runtime", repo, runtime, "1")
        self.flatpak("--user", "remote-add", "--no-gpg-verify", "local", "file://" + repo)
        self.flatpak("--user", "install", "-y", "--noninteractive", "local", f"{RUNTIME}//1")

        app = os.path.join(self.scratch, "app")
        self.flatpak("build-init", app, APP_ID, RUNTIME, RUNTIME, "1")
        os.makedirs(os.path.join(app, "files", "bin"))
        shutil.copy(PROBE, os.path.join(app, "files", "bin", "probe"))
        self.flatpak("build-finish", "--command=probe",
                     "--extension=org.freedesktop.LinuxAudio.Plugins=directory=extensions/Plugins",
                     "--extension=org.freedesktop.LinuxAudio.Plugins=version=23.08", app)
        self.flatpak("build-export", repo, app)
        self.flatpak("--user", "install", "-y", "--noninteractive", "local", APP_ID)

    def daw_sees(self, path):
        """What the DAW says of `path` from inside its sandbox: "present" or "absent"."""
        out = self.flatpak("run", APP_ID, path)
        print("inside the sandbox:", out.strip())
        return out.split()[0] if out.split() else ""

    def shot(self, installer, name):
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            installer.save_screenshot(os.path.join(SHOTS, name))

    def install_vst3(self, installer, preselected=False):
        if not preselected:
            installer.click_tile(0)
            installer.screen_until(lambda im: close_to(installer.pixel(4, 35, im), PALETTE["yellow"]))
        installer.click_install()
        # The pass succeeds: the picture is green whatever the notes say.
        image = installer.screen_until(lambda im: close_to(installer.pixel(50, 47, im), PALETTE["green"]))
        self.assertTrue(close_to(installer.pixel(50, 47, image), PALETTE["green"]),
                        f"no green finished view; the program wrote: {installer.output()[-2000:]!r}")
        return image

    def notes_shown(self, installer, image):
        """Text of the notes above the finished view's picture."""
        return installer.area_has(PALETTE["light2"], 4, 29, 92, 8, image, tolerance=12)

    def test_the_note_gives_the_command_that_lets_the_daw_see_the_bundle(self):
        contents = os.path.join(self.home.path, ".vst3/Ferrowave4.vst3/Contents")

        installer = self.start(extra_env=self.env)
        installer.open_panel("SETTINGS")
        image = installer.capture()
        self.shot(installer, "1-settings-notes.png")
        self.assertTrue(installer.area_has(PALETTE["orange"], 4, 35, 92, 6, image, tolerance=12),
                        "the settings panel shows no note for the Flatpak DAW")
        installer.close_panel()

        image = self.install_vst3(installer)
        self.shot(installer, "2-finished-view-note.png")
        self.assertTrue(self.notes_shown(installer, image), "the finished view names no sandboxed host")
        self.assertEqual(installer.close(), 0)

        self.assertTrue(os.path.isdir(contents))
        self.assertEqual(self.daw_sees(contents), "absent")

        result = subprocess.run(COMMAND, env=self.env, capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.daw_sees(contents), "present")

        # Granted the whole home instead, the DAW needs no note.
        self.flatpak("override", "--user", "--reset", APP_ID)
        self.flatpak("override", "--user", "--filesystem=home", APP_ID)
        self.assertEqual(self.daw_sees(contents), "present")

        installer = self.start(extra_env=self.env)
        image = self.install_vst3(installer, preselected=True)
        self.shot(installer, "3-finished-view-no-note.png")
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
        self.install_vst3(installer)
        self.assertEqual(installer.close(), 0)

        # The copy in place is an older release, as far as it says; the DAW may read ~/.vst3.
        bundle = os.path.join(self.home.path, ".vst3/Ferrowave4.vst3")
        info = os.path.join(bundle, "Contents/Resources/moduleinfo.json")
        with open(info) as f:
            text = f.read()
        with open(info, "w") as f:
            f.write(text.replace('"4.2.0"', '"4.1.0"'))
        self.flatpak("override", "--user", "--filesystem=~/.vst3:ro", APP_ID)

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
