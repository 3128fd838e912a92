#!/usr/bin/python3
"""Runs the measurements for bench/run.sh and prints the table.

usage: measure.py <build folder> <runs>

Needs DISPLAY to name an X server that has the desktop atoms interned (run.sh
starts one). Every figure is the median of <runs> samples; every ratio is the
median of ratios taken side by side, sample by sample, in this run. Goals are
printed beside the figures and never change the exit code.
"""
import glob
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from Xlib import X, Xatom, display, error

BUILD = os.path.abspath(sys.argv[1])
RUNS = int(sys.argv[2])
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

INSTALLER = os.path.join(BUILD, "bw_installer_artefacts/Release/bw_installer")
BARE = os.path.join(BUILD, "bench/bw_bare_window_artefacts/Release/bw_bare_window")
BENCH = os.path.join(BUILD, "bench/bw_bench_artefacts/Release/bw_bench")
PAYLOAD = os.path.join(BUILD, "payload")
ARCHIVES = ["vst3.zip", "clap.zip", "lv2.zip"]

# What each window shows once painted, at a point that both fill: the installer's
# background (colorDark1) in its left margin, and the bare window's fill.
PROBE = (18, 300)
INSTALLER_COLOUR = (0x11, 0x11, 0x11)
BARE_COLOUR = (0x3A, 0x6E, 0xA5)

# Centres of SELECT ALL and INSTALL at 600 by 600 (MainComponent::resized, unit 6).
SELECT_ALL_AT = (519, 147)
INSTALL_AT = (546, 471)

WORK = tempfile.mkdtemp(prefix="bw_bench_", dir=BUILD)


def note(text):
    print(text, file=sys.stderr, flush=True)


def median(values):
    return statistics.median(values)


def samples(output, name, field=1):
    return [float(line.split()[field]) for line in output.splitlines() if line.split()[:1] == [name]]


def run(args, env=None):
    return subprocess.run(args, env=env, check=True, capture_output=True, text=True).stdout


def scratch_home():
    home = tempfile.mkdtemp(prefix="home_", dir=WORK)
    os.makedirs(os.path.join(home, "Music/Brindlewood"))
    return home


def app_env(home):
    env = dict(os.environ)
    env["HOME"] = home
    return env


# ---------------------------------------------------------------------------
# Install pass against unzip and cp -r

def measure_install():
    note("install pass: %d rounds of pass, unzip and cp -r" % RUNS)
    out = run([BENCH, "compare", os.path.join(WORK, "compare"), PAYLOAD, str(RUNS)])
    passes = samples(out, "pass")
    unzips = samples(out, "unzip")
    copies = samples(out, "cp")
    tree = next(line for line in out.splitlines() if line.startswith("tree ")).split()[1:]

    note("install pass: where the time goes, %d warm rounds" % RUNS)
    profile = run([BENCH, "profile", os.path.join(WORK, "profile"), PAYLOAD, str(RUNS)])

    return {
        "pass": median(passes),
        "unzip": median(unzips),
        "cp": median(copies),
        "pass/unzip": median([p / u for p, u in zip(passes, unzips)]),
        "pass/cp": median([p / c for p, c in zip(passes, copies)]),
        "rss_before": median(samples(out, "pass", 3)),
        "hwm_after": median(samples(out, "pass", 5)),
        "tree": dict(zip(tree[0::2], tree[1::2])),
        "profile": {name: median(samples(profile, "profile_" + name))
                    for name in ["index", "inflate", "write", "extract", "install", "unzip_test"]},
    }


# ---------------------------------------------------------------------------
# Windows under the X server

class Screen:
    def __init__(self):
        self.display = display.Display()
        self.root = self.display.screen().root
        self.pid_atom = self.display.intern_atom("_NET_WM_PID")

    def windows_of(self, pid):
        found = []
        for window in self.root.query_tree().children:
            try:
                prop = window.get_full_property(self.pid_atom, Xatom.CARDINAL)
                if prop is None or prop.value[0] != pid:
                    continue
                if window.get_attributes().map_state != X.IsViewable:
                    continue
                geometry = window.get_geometry()
                if (geometry.width, geometry.height) == (600, 600):
                    found.append(window)
            except error.XError:
                continue
        return found

    def pixel(self, window, at):
        try:
            data = window.get_image(at[0], at[1], 1, 1, X.ZPixmap, 0xFFFFFFFF).data
        except error.XError:
            return None
        return (data[2], data[1], data[0])


def matches(pixel, colour):
    return pixel is not None and all(abs(a - b) <= 1 for a, b in zip(pixel, colour))


def start_and_wait_for_paint(screen, program, colour, env):
    """Starts a program; returns (process, window, seconds to its first painted frame)."""
    start = time.perf_counter()
    process = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = start + 30.0
    while time.perf_counter() < deadline:
        for window in screen.windows_of(process.pid):
            if matches(screen.pixel(window, PROBE), colour):
                return process, window, time.perf_counter() - start
        time.sleep(0.001)
    stop(process)
    raise RuntimeError("%s painted nothing within 30 s" % program)


def stop(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def font_folder():
    """The typeface folder the build embedded its fonts from (BW_FONT_DIR)."""
    with open(os.path.join(BUILD, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith("BW_FONT_DIR:"):
                return line.split("=", 1)[1].strip()
    return "/usr/share/fonts/truetype/quicksand"


def measure_startup(screen):
    note("start-up: %d rounds of installer, installer with one font folder, bare window" % RUNS)
    home = scratch_home()
    env = app_env(home)
    # JUCE reads every font file of the system's font folders when the first
    # typeface is made; JUCE_FONT_PATH narrows that to the given folders.
    one_folder_env = dict(env, JUCE_FONT_PATH=font_folder())
    programs = [("installer", INSTALLER, INSTALLER_COLOUR, env),
                ("one_folder", INSTALLER, INSTALLER_COLOUR, one_folder_env),
                ("bare", BARE, BARE_COLOUR, env)]
    results = {name: [] for name, _, _, _ in programs}

    # One unmeasured start each: the settings file gets written, the files get cached.
    for _, program, colour, program_env in programs:
        stop(start_and_wait_for_paint(screen, program, colour, program_env)[0])

    for index in range(RUNS):
        for name, program, colour, program_env in programs[index % 3:] + programs[:index % 3]:
            process, _, seconds = start_and_wait_for_paint(screen, program, colour, program_env)
            results[name].append(seconds)
            stop(process)
            time.sleep(0.2)

    return {
        "installer": median(results["installer"]),
        "one_folder": median(results["one_folder"]),
        "bare": median(results["bare"]),
        "ratio": median([i / b for i, b in zip(results["installer"], results["bare"])]),
        "one_folder_ratio": median([i / b for i, b in zip(results["one_folder"], results["bare"])]),
    }


def measure_startup_parts(home):
    note("start-up: %d constructions and first paints of the main screen" % RUNS)
    outputs = [run([BENCH, "paint", "600", "0"], env=app_env(home)) for _ in range(RUNS)]
    return {
        "construct": median([samples(o, "construct_seconds")[0] for o in outputs]),
        "first_repaint": median([samples(o, "first_repaint_seconds")[0] for o in outputs]),
    }


# ---------------------------------------------------------------------------
# Memory of the real installer: at rest, and at its peak while a pass runs

def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s for %d" % (field, pid))


def reset_peak(pid):
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


def click(window, at):
    subprocess.run(["xdotool", "mousemove", "--window", str(window.id), str(at[0]), str(at[1]),
                    "click", "1"], check=True)


def installed(home):
    bundles = [".vst3/Ferrowave4.vst3", ".clap/Ferrowave4.clap", ".lv2/Ferrowave4.lv2"]
    staging = glob.glob(os.path.join(home, ".*/.*.staging-*"))
    return all(os.path.exists(os.path.join(home, b)) for b in bundles) and not staging


def measure_installer_memory(screen):
    note("memory: %d starts of the installer, each idle and then through a pass" % RUNS)
    resting, peaks, reset_everywhere = [], [], True
    file_growth, anon_growth = [], []

    for _ in range(RUNS):
        home = scratch_home()
        process, window, _ = start_and_wait_for_paint(screen, INSTALLER, INSTALLER_COLOUR, app_env(home))
        try:
            time.sleep(2.0)
            resting.append(status_kb(process.pid, "VmRSS"))
            file_before = status_kb(process.pid, "RssFile")
            anon_before = status_kb(process.pid, "RssAnon")
            reset_everywhere &= reset_peak(process.pid)

            click(window, SELECT_ALL_AT)
            time.sleep(0.2)
            click(window, INSTALL_AT)
            deadline = time.time() + 30
            while not installed(home):
                if time.time() > deadline:
                    raise RuntimeError("the click on INSTALL installed nothing")
                time.sleep(0.02)
            time.sleep(0.5)
            peaks.append(status_kb(process.pid, "VmHWM"))
            file_growth.append(status_kb(process.pid, "RssFile") - file_before)
            anon_growth.append(status_kb(process.pid, "RssAnon") - anon_before)
        finally:
            stop(process)
        shutil.rmtree(home)

    return {"resting": median(resting), "peak": median(peaks), "reset": reset_everywhere,
            "file_growth": median(file_growth), "anon_growth": median(anon_growth)}


# ---------------------------------------------------------------------------
# Paint cost under callgrind, split into drawing and InstalledState::detect

def annotate(dump):
    text = run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", dump])
    total, detect = None, 0
    for line in text.splitlines():
        match = re.match(r"\s*([\d,]+)\s+(?:\([\d.]+%\)\s+)?(.*)$", line)
        if not match:
            continue
        count = int(match.group(1).replace(",", ""))
        if "PROGRAM TOTALS" in match.group(2):
            total = count
        elif "InstalledState::detect(" in match.group(2):
            detect = max(detect, count)
    return total, detect


def measure_paint(size, home):
    note("paint: %d repaints at %dx%d under callgrind" % (RUNS, size, size))
    folder = tempfile.mkdtemp(prefix="callgrind_%d_" % size, dir=WORK)
    out_file = os.path.join(folder, "cg.out")
    subprocess.run(["valgrind", "--tool=callgrind", "--instr-atstart=no", "--collect-atstart=no",
                    "--callgrind-out-file=" + out_file, BENCH, "paint", str(size), str(RUNS)],
                   env=app_env(home), check=True, capture_output=True)

    dumps = sorted(glob.glob(out_file + ".*"), key=lambda p: int(p.rsplit(".", 1)[1]))
    counts = [annotate(d) for d in dumps[:RUNS]]
    totals = [t for t, _ in counts]
    detects = [d for _, d in counts]

    native = run([BENCH, "paint", str(size), str(RUNS)], env=app_env(home))
    return {
        "total": median(totals),
        "detect": median(detects),
        "drawing": median([t - d for t, d in counts]),
        "seconds": median(samples(native, "repaint_seconds")),
        "detect_seconds": median(samples(native, "detect_seconds")),
    }


# ---------------------------------------------------------------------------
# The executable and what it carries

def measure_executable():
    catalogue = os.path.join(BUILD, "juce_binarydata_bw_installer_data/JuceLibraryCode/input_file_list")
    with open(catalogue) as listing:
        embedded = [line.strip() for line in listing if line.strip()]
    archives = sum(os.path.getsize(f) for f in embedded if f.endswith(".zip"))
    resources = sum(os.path.getsize(f) for f in embedded if not f.endswith(".zip"))
    largest = max(os.path.getsize(os.path.join(PAYLOAD, a)) for a in ARCHIVES)
    return {
        "size": os.path.getsize(INSTALLER),
        "archives": archives,
        "resources": resources,
        "largest": largest,
    }


# ---------------------------------------------------------------------------
# The table

def ms(seconds):
    return "%.1f ms" % (seconds * 1000)


def mib(kilobytes):
    return "%.1f MiB" % (kilobytes / 1024)


def mega(count):
    return "%.2f M" % (count / 1e6)


def verdict(met):
    return "met" if met else "MISSED"


def print_table(install, startup, parts, memory, paints, exe):
    rows = []

    def row(measure, value, comparison="", goal=""):
        rows.append((measure, value, comparison, goal))

    row("1. INSTALL PASS (3 formats into empty folders)", "", "", "")
    row("  install pass (BundleInstaller, fresh process)", ms(install["pass"]))
    row("  unzip -o -q, 3 archives (spawn to exit)", ms(install["unzip"]),
        "pass/unzip %.2f x" % install["pass/unzip"],
        "<= 1.0 x: %s" % verdict(install["pass/unzip"] <= 1.0))
    row("  cp -r of the extracted trees (floor)", ms(install["cp"]),
        "pass/cp %.2f x" % install["pass/cp"],
        "<= 2 x: %s" % verdict(install["pass/cp"] <= 2.0))
    tree = install["tree"]
    row("  pass tree vs unzip tree (%s entries)" % tree["entries"],
        "content differs %s" % tree["content_differs"],
        "modes differ %s, mtimes differ %s" % (tree["mode_differs"], tree["mtime_differs"]))
    profile = install["profile"]
    row("  where a warm pass goes: read archive indexes", ms(profile["index"]))
    row("    inflate every entry into memory", ms(profile["inflate"]),
        "unzip -t (inflate+CRC, spawn) %s" % ms(profile["unzip_test"]))
    row("    write the inflated bytes to files", ms(profile["write"]))
    row("    ZipFile::uncompressEntry for every entry", ms(profile["extract"]))
    row("    BundleInstaller::install x3 (warm)", ms(profile["install"]),
        "staging, checks, swap: %s" % ms(profile["install"] - profile["extract"]))

    row("2. START-UP (process start to first painted frame, Xvfb)", "", "", "")
    row("  bare JUCE window", ms(startup["bare"]))
    row("  installer", ms(startup["installer"]),
        "installer/bare %.2f x" % startup["ratio"],
        "<= 1.25 x: %s" % verdict(startup["ratio"] <= 1.25))
    row("    its main screen built (no window)", ms(parts["construct"]), "JUCE font scan, typefaces, pictures")
    row("    its first paint (cold caches)", ms(parts["first_repaint"]))
    row("  installer, JUCE_FONT_PATH = its font folder", ms(startup["one_folder"]),
        "that/bare %.2f x" % startup["one_folder_ratio"])

    row("3. PAINT COST (full repaint, 3 bundles installed)", "", "", "")
    for size, paint in paints:
        row("  %dx%d instructions per repaint" % (size, size), mega(paint["total"]),
            "drawing %s + detect %s (%.2f%%)" % (mega(paint["drawing"]), mega(paint["detect"]),
                                                 100.0 * paint["detect"] / paint["total"]))
        row("  %dx%d wall per repaint (native)" % (size, size), ms(paint["seconds"]),
            "detect x3 alone %.3f ms" % (paint["detect_seconds"] * 1000))

    row("4. MEMORY AND SIZE", "", "", "")
    largest_kb = exe["largest"] / 1024
    goal_kb = memory["resting"] + 2 * largest_kb
    row("  installer at rest (VmRSS, idle after start)", mib(memory["resting"]))
    row("  installer peak during a pass (VmHWM%s)" % (" after reset" if memory["reset"] else ", whole life"),
        mib(memory["peak"]), "+%s over rest" % mib(memory["peak"] - memory["resting"]),
        "<= rest + 2 x largest archive (%s): %s" % (mib(goal_kb), verdict(memory["peak"] <= goal_kb)))
    row("  installer after the pass, growth by kind", "",
        "file-backed +%s, anonymous +%s" % (mib(memory["file_growth"]), mib(memory["anon_growth"])))
    row("  bench pass process: before / peak", "%s / %s" % (mib(install["rss_before"]), mib(install["hwm_after"])),
        "+%s during the pass" % mib(install["hwm_after"] - install["rss_before"]))
    row("  installer executable", mib(exe["size"] / 1024))
    row("    payload archives (vst3+clap+lv2)", mib(exe["archives"] / 1024),
        "%.0f%% of the executable; largest %s" % (100.0 * exe["archives"] / exe["size"], mib(largest_kb)))
    row("    fonts, icons, logo, picture, notes", mib(exe["resources"] / 1024),
        "%.0f%% of the executable" % (100.0 * exe["resources"] / exe["size"]))
    rest = exe["size"] - exe["archives"] - exe["resources"]
    row("    code, JUCE and the rest", mib(rest / 1024), "%.0f%% of the executable" % (100.0 * rest / exe["size"]))

    widths = [max(len(r[i]) for r in rows) for i in range(4)]
    header = ("measure", "median of %d" % RUNS, "side by side", "goal (reported only)")
    widths = [max(w, len(h)) for w, h in zip(widths, header)]
    line = "  ".join("-" * w for w in widths)
    print(line)
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)).rstrip())
    print(line)
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    print(line)


def main():
    try:
        install = measure_install()
        screen = Screen()
        startup = measure_startup(screen)
        memory = measure_installer_memory(screen)
        paint_home = scratch_home()
        paints = [(size, measure_paint(size, paint_home)) for size in (600, 1800)]
        parts = measure_startup_parts(paint_home)
        exe = measure_executable()
        print_table(install, startup, parts, memory, paints, exe)
    finally:
        shutil.rmtree(WORK, ignore_errors=True)


main()
