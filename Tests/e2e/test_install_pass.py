"""The real installer's install pass as the system sees it: the order of its
flushes and renames on disk, and two copies installing into one home at once."""
import fcntl
import os
import re
import shutil
import subprocess
import time
import unittest
import zipfile

from driver import PALETTE, InstallerTestCase, blend, close_to

PAYLOAD = os.environ.get("BW_PAYLOAD_DIR")
FORMATS = [("vst3", ".vst3", "Ferrowave4.vst3"), ("clap", ".clap", "Ferrowave4.clap"), ("lv2", ".lv2", "Ferrowave4.lv2")]
TRACED = "fsync,fdatasync,rename,renameat,renameat2,rmdir,unlink,unlinkat"


def archive_files(format_name):
    """The archive's bundle as {path inside the bundle: bytes}; folders map to None."""
    with zipfile.ZipFile(os.path.join(PAYLOAD, format_name + ".zip")) as archive:
        files = {}
        for info in archive.infolist():
            inside = info.filename.split("/", 1)[1] if "/" in info.filename else ""
            files[inside.rstrip("/")] = None if info.is_dir() else archive.read(info)
        return files


def installed_files(bundle):
    if os.path.isfile(bundle):
        with open(bundle, "rb") as f:
            return {"": f.read()}
    files = {"": None}
    for folder, subfolders, names in os.walk(bundle):
        for name in subfolders:
            files[os.path.relpath(os.path.join(folder, name), bundle)] = None
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                files[os.path.relpath(os.path.join(folder, name), bundle)] = f.read()
    return files


def has_open(pid, path):
    """Whether the process has the file open."""
    folder = f"/proc/{pid}/fd"
    try:
        return any(os.readlink(os.path.join(folder, fd)) == path for fd in os.listdir(folder))
    except OSError:
        return False


def whole_calls(lines):
    """strace's lines with each call that another thread's call interrupted joined
    into one line, at the place where it returned."""
    begun, joined = {}, []
    for line in lines:
        unfinished = re.match(r"^(\d+)\s+(.*) <unfinished \.\.\.>$", line.rstrip())
        resumed = re.match(r"^(\d+)\s+<\.\.\. \w+ resumed>(.*)$", line.rstrip())
        if unfinished:
            begun[unfinished.group(1)] = unfinished.group(2)
        elif resumed and resumed.group(1) in begun:
            joined.append(f"{resumed.group(1)} {begun.pop(resumed.group(1))}{resumed.group(2)}\n")
        else:
            joined.append(line)
    return joined


def wait_for(condition, timeout=30.0):
    end = time.time() + timeout
    while time.time() < end:
        if condition():
            return True
        time.sleep(0.1)
    return False


class InstallPass(InstallerTestCase):

    def setUp(self):
        super().setUp()
        if not PAYLOAD:
            self.skipTest("BW_PAYLOAD_DIR names the folder of the payload archives")

    def finished(self, installer, colour):
        return close_to(installer.pixel(50, 45), colour)

    def old_bundles(self):
        """An older bundle of every format, so that each pass replaces one."""
        for _, folder, bundle in FORMATS:
            path = self.home.child(os.path.join(folder, bundle))
            if bundle.endswith(".clap"):
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write("old")
            else:
                os.makedirs(os.path.join(path, "Contents"), exist_ok=True)
                with open(os.path.join(path, "Contents", "old-only.txt"), "w") as f:
                    f.write("old")

    def assertEveryBundleEqualsItsArchiveAndNothingIsLeft(self):
        for name, folder, bundle in FORMATS:
            self.assertEqual(installed_files(self.home.child(os.path.join(folder, bundle))), archive_files(name), bundle)
            self.assertEqual(os.listdir(self.home.child(folder)), [bundle], f"left over in {folder}")

    def traced_pass(self, uninstall):
        """Runs one pass of the real installer under strace; returns the trace's lines."""
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        log = os.path.join(self.home.root, "trace.log")
        # LeakSanitizer cannot work under ptrace and would fail a sanitized build's exit.
        sanitized = {"ASAN_OPTIONS": os.environ["ASAN_OPTIONS"] + ":detect_leaks=0"} if "ASAN_OPTIONS" in os.environ else {}
        installer = self.start(prefix=["strace", "-f", "-y", "-qq", "-o", log, "-e", "trace=" + TRACED], extra_env=sanitized)
        # Every format is preselected, since each has a bundle.
        installer.move(91, 78.5)
        if uninstall:
            word = installer.capture()
            installer.key_down("shift")
        try:
            if uninstall:
                self.assertTrue(wait_for(lambda: installer.capture() != word), "Shift did not turn INSTALL into UNINSTALL")
            installer.click_install()
        finally:
            # Held on, Shift would turn the next test's clicks into uninstalls.
            if uninstall:
                installer.key_up("shift")
        self.assertTrue(wait_for(lambda: self.finished(installer, PALETTE["green"])),
                        f"the pass did not succeed: the picture's pixel is {installer.pixel(50, 45)}; "
                        f"the program wrote: {installer.output()[-2000:]!r}")
        self.assertEqual(installer.close(), 0)
        installer.process.wait(timeout=10)
        # The staged files are flushed on threads of their own, so calls interleave.
        with open(log, errors="replace") as f:
            return whole_calls(f.readlines())

    def test_every_file_is_flushed_before_the_swap_and_the_folder_after_each_change(self):
        self.old_bundles()
        lines = self.traced_pass(uninstall=False)

        for name, folder, bundle in FORMATS:
            with self.subTest(bundle):
                destination = self.home.child(folder)
                place = os.path.join(destination, bundle)
                staged = re.escape(destination) + r"/\." + re.escape(bundle) + r"\.staging-[^/]*/unpacked"

                swaps = [i for i, line in enumerate(lines)
                         if "renameat2(" in line and re.search(staged + r'"', line)
                         and f'"{place}"' in line and "RENAME_EXCHANGE" in line and line.rstrip().endswith("= 0")]
                self.assertEqual(len(swaps), 1, "no single exchange of the staged bundle with the old one")
                swap = swaps[0]

                # Every file of the archive, flushed where it was unpacked, before the swap.
                files = [path for path, data in archive_files(name).items() if data is not None]
                for path in files:
                    target = staged + (("/" + re.escape(path)) if path else "")
                    flushed = [i for i, line in enumerate(lines)
                               if re.match(r"\d+\s+f(data)?sync\(\d+<" + target + r">\)\s+= 0", line)]
                    self.assertTrue(flushed and flushed[0] < swap, f"{path or bundle} not flushed before the swap")

                # Every folder too, the bundle's own included: its names are on the disk.
                folders = [path for path, data in archive_files(name).items() if data is None]
                for path in folders:
                    target = staged + (("/" + re.escape(path)) if path else "")
                    flushed = [i for i, line in enumerate(lines)
                               if re.match(r"\d+\s+fsync\(\d+<" + target + r">\)\s+= 0", line)]
                    self.assertTrue(flushed and flushed[0] < swap, f"folder {path or bundle} not flushed before the swap")

                # The folder is flushed after the swap, and again after the old bundle went.
                folder_flush = re.compile(r"\d+\s+fsync\(\d+<" + re.escape(destination) + r">\)\s+= 0")
                after_swap = [i for i in range(swap + 1, len(lines)) if folder_flush.match(lines[i])]
                self.assertTrue(after_swap, "the folder is not flushed after the swap")
                staging_folder = re.escape(destination) + r"/\." + re.escape(bundle) + r"\.staging-[^/\"]*\""
                staging_gone = [i for i in range(after_swap[0], len(lines))
                                if re.search(r"(rmdir\(|unlinkat\(AT_FDCWD, )\"" + staging_folder, lines[i])]
                self.assertTrue(staging_gone, "the old bundle is not removed after the swap")
                self.assertTrue(any(folder_flush.match(lines[i]) for i in range(staging_gone[-1] + 1, len(lines))),
                                "the folder is not flushed after the old bundle was removed")

        self.assertEveryBundleEqualsItsArchiveAndNothingIsLeft()

    def test_an_uninstall_moves_the_bundle_out_of_sight_and_flushes_the_folder(self):
        self.old_bundles()
        lines = self.traced_pass(uninstall=True)

        for _, folder, bundle in FORMATS:
            with self.subTest(bundle):
                destination = self.home.child(folder)
                moved = [i for i, line in enumerate(lines)
                         if re.search(r"rename(at2?)?\(.*\"" + re.escape(os.path.join(destination, bundle)) + r"\".*\."
                                      + re.escape(bundle) + r"\.staging-[^/]*/removed\"", line)]
                self.assertEqual(len(moved), 1, "the bundle is not moved out of sight in one step")
                folder_flush = re.compile(r"\d+\s+fsync\(\d+<" + re.escape(destination) + r">\)\s+= 0")
                self.assertTrue(any(folder_flush.match(line) for line in lines[moved[0] + 1:]),
                                "the folder is not flushed after the uninstall")
                self.assertEqual(os.listdir(destination), [])

    def test_the_window_keeps_painting_while_another_installer_holds_a_bundle(self):
        """The pass waits for the other installer off the window's thread: the help
        line is drawn and redrawn as the seconds go by, and the pass succeeds as soon
        as the other installer lets go."""
        os.makedirs(self.home.child(".vst3"), exist_ok=True)
        other = open(self.home.child(os.path.join(".vst3", ".Ferrowave4.vst3.lock")), "a")
        fcntl.flock(other, fcntl.LOCK_EX)
        other.write(f"{os.getpid()}\n")
        other.flush()

        def help_line(image):
            width, _, data = image
            u = width * 0.01
            rows = range(int(90 * u), int(93 * u))
            return b"".join(data[(y * width + int(4 * u)) * 3:(y * width + int(96 * u)) * 3] for y in rows)

        try:
            installer = self.start()
            installer.click_select_all()
            installer.click_install()
            installer.pointer_away()
            # The help line turns into the waiting line, then counts a second on:
            # two redraws while the other installer holds the lock.
            clicked = installer.capture()
            waiting = installer.screen_until(lambda image: help_line(image) != help_line(clicked))
            self.assertNotEqual(help_line(waiting), help_line(clicked), "no waiting line")
            self.assertTrue(installer.area_has(blend(PALETTE["dark1"], PALETTE["light2"], 0.5), 4, 90, 92, 3, waiting, 12),
                            "the waiting line is not drawn as the help line is")
            later = installer.screen_until(lambda image: help_line(image) != help_line(waiting))
            self.assertNotEqual(help_line(later), help_line(waiting), "the window was not redrawn during the wait")
            self.assertFalse(self.finished(installer, PALETTE["green"]), "the pass went on without the lock")
            if os.environ.get("BW_SHOTS"):
                installer.save_screenshot(os.path.join(os.environ["BW_SHOTS"], "waiting.png"))
        finally:
            other.close()

        self.assertTrue(wait_for(lambda: self.finished(installer, PALETTE["green"])), "no success after the wait")
        self.assertEqual(installer.close(), 0)
        self.assertEveryBundleEqualsItsArchiveAndNothingIsLeft()

    def test_two_installers_at_once_both_succeed_and_leave_nothing_behind(self):
        for round_number in range(3):
            with self.subTest(round=round_number):
                first, second = self.start(), self.start()
                for installer, x in ((first, 60), (second, 900)):
                    subprocess.run(["xdotool", "windowmove", installer.window, str(x), "60"], check=True)
                    self.assertTrue(wait_for(lambda: installer.geometry()[:2] == (x, 60)), "the window did not move")

                for installer in (first, second):
                    installer.click_select_all()

                # Hold every bundle's lock so that both passes are certain to meet: each
                # waits for it, and both go on once it is let go.
                held = []
                for _, folder, bundle in FORMATS:
                    os.makedirs(self.home.child(folder), exist_ok=True)
                    handle = open(self.home.child(os.path.join(folder, "." + bundle + ".lock")), "a")
                    fcntl.flock(handle, fcntl.LOCK_EX)
                    held.append(handle)

                first.click_install()
                second.click_install()
                vst3_lock = self.home.child(os.path.join(".vst3", ".Ferrowave4.vst3.lock"))
                for installer in (first, second):
                    self.assertTrue(wait_for(lambda: has_open(installer.app_pid(), vst3_lock)),
                                    "an installer is not waiting for the lock")
                for handle in held:
                    handle.close()

                for installer in (first, second):
                    self.assertTrue(wait_for(lambda: self.finished(installer, PALETTE["green"])),
                                    "an installer did not show success")
                    self.assertEqual(installer.close(), 0)

                self.assertEveryBundleEqualsItsArchiveAndNothingIsLeft()


if __name__ == "__main__":
    unittest.main()
