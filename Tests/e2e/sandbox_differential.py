"""The installer's sandbox notes held against real Flatpak, on cases made at random.

Each case is a set of file system grants for three Flatpak "DAWs" (one installed
for the user, one for the system, one in an installation that installations.d
lists): their metadata's filesystems= lists, real `flatpak override` calls (user
and system, global and per app, grants and negations, host:reset), and the user's
user-dirs.dirs. For each DAW and each of ten destination folders the installer's
verdict (bw_sandbox_decide) is compared with what the probe inside that DAW's
sandbox sees of a bundle there; then every command the notes give is run, and each
folder it names must show inside. The first cases are the rules the notes once got
wrong; the rest are drawn from the seed.

Needs root, and makes its folders under /home, /opt, /mnt, /run/media and
/usr/lib in a mount namespace of its own, on overlays that vanish with it: the
machine's folders are never written.

usage: sandbox_differential.py --seed N --cases N   (run as root; it enters its own namespace)
"""
import argparse
import json
import os
import random
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

from sandbox_world import FlatpakWorld, why_no_sandbox

HOME = "/home/bw-differential"
APPS = {"org.example.DawUser": "--user", "org.example.DawSystem": "--system", "org.example.DawExtra": "--installation=extra"}
BUNDLES = ("Ferrowave4.vst3", "Ferrowave4.clap", "Ferrowave4.lv2")

# Ten destinations, three formats at a time as the installer shows them.
DESTINATIONS = [
    "~/.vst3", "~/.clap", "~/.lv2",
    "~/My Plugins/vst3", "~/Music/plugins/clap", "~/.local/share/plugins/lv2",
    "~/vst3-on-opt", "~/.clap-on-mnt", "/run/media/bw/disk/lv2",
    "/usr/lib/vst3",
]
LINKS = {"~/vst3-on-opt": "/opt/bw-plugins/vst3", "~/.clap-on-mnt": "/mnt/bw-data/clap"}
SYSTEM_FOLDERS = {"/usr/lib/vst3"}

GRANTS = ["home", "host", "~/.vst3", "~/.clap", "~/.lv2", "~/My Plugins", "~/My Plugins/vst3", "xdg-music",
          "xdg-music/plugins", "xdg-music/plugins/clap", "xdg-data", "xdg-data/plugins", "xdg-documents",
          "/opt/bw-plugins", "/opt/bw-plugins/vst3", "/mnt/bw-data", "/mnt/bw-data/clap", "/run/media",
          "/run/media/bw/disk", "~/vst3-on-opt", "~/.clap-on-mnt", "/usr/lib/vst3", "~/Music"]
SUFFIXES = ["", "", ":ro", ":rw", ":create"]

USER_DIRS = {
    "none": None,
    "music": 'XDG_MUSIC_DIR="$HOME/Music"\n',
    "indented": '   XDG_MUSIC_DIR="$HOME/Music"\n',
    "unquoted": "XDG_MUSIC_DIR=$HOME/Music\n",
    "home itself": 'XDG_MUSIC_DIR="$HOME"\n',
    "other folder": 'XDG_MUSIC_DIR="$HOME/Musik"\n',
    "absolute, trailing slash": f'XDG_MUSIC_DIR="{HOME}/Music/"\n',
    "last line wins": 'XDG_MUSIC_DIR="$HOME/Musik"\nXDG_MUSIC_DIR="$HOME/Music"\n',
}


def expand(path):
    return HOME + path[1:] if path.startswith("~/") else path


def bundle_path(index):
    return os.path.join(expand(DESTINATIONS[index]), BUNDLES[index % 3])


# The rules that the notes once decided differently from Flatpak, each a case.
FINDINGS = [
    ("a negated folder inside the shared home is hidden",
     {"metadata": {"org.example.DawUser": ["home"]},
      "overrides": [("--user", "org.example.DawUser", ["--nofilesystem=~/.vst3"])]}),
    ("the same negation in the metadata",
     {"metadata": {"org.example.DawSystem": ["home", "!~/.vst3"]}}),
    ("a negation under host", {"metadata": {"org.example.DawUser": ["host", "!xdg-data/plugins"]}}),
    ("a negation under home:ro", {"metadata": {"org.example.DawUser": ["home:ro", "!~/My Plugins"]}}),
    ("a global negation", {"metadata": {"org.example.DawUser": ["home"]},
                           "overrides": [("--user", None, ["--nofilesystem=~/.lv2"])]}),
    ("host:reset clears the layers below",
     {"metadata": {"org.example.DawUser": ["home", "/opt/bw-plugins"], "org.example.DawSystem": ["host"]},
      "overrides": [("--user", "org.example.DawUser", ["--nofilesystem=host:reset", "--filesystem=~/.clap"]),
                    ("--system", "org.example.DawSystem", ["--nofilesystem=host:reset"])]}),
    ("links are followed: home does not reach /opt or /mnt", {"metadata": {"org.example.DawUser": ["home"]}}),
    ("host shares /opt, /mnt and /run/media, not /usr", {"metadata": {"org.example.DawUser": ["host"]}}),
    ("no user-dirs.dirs: xdg-music names no folder",
     {"metadata": {"org.example.DawUser": ["xdg-music"]}, "user_dirs": "none"}),
    ("a music folder that is the home is ignored",
     {"metadata": {"org.example.DawUser": ["xdg-music/plugins"]}, "user_dirs": "home itself"}),
    ("an unquoted value is skipped", {"metadata": {"org.example.DawUser": ["xdg-music"]}, "user_dirs": "unquoted"}),
    ("an indented line counts", {"metadata": {"org.example.DawUser": ["xdg-music"]}, "user_dirs": "indented"}),
    ("an installation from installations.d", {"metadata": {"org.example.DawExtra": ["~/.lv2"]}}),
    ("a user override too large to read", {"metadata": {"org.example.DawUser": ["home"]}, "huge": "org.example.DawUser"}),
    ("a grant of the folder itself wins over its negation",
     {"metadata": {"org.example.DawUser": ["home", "!~/.vst3"]},
      "overrides": [("--user", "org.example.DawUser", ["--filesystem=~/.vst3:ro"])]}),
    ("an app's host:reset takes away a global grant",
     {"overrides": [("--user", None, ["--filesystem=home"]),
                    ("--user", "org.example.DawUser", ["--nofilesystem=host:reset"])]}),
    ("the last line of user-dirs.dirs wins", {"metadata": {"org.example.DawUser": ["xdg-music"]}, "user_dirs": "last line wins"}),
    ("system overrides reach system apps only",
     {"metadata": {app: ["home"] for app in APPS},
      "overrides": [("--system", None, ["--nofilesystem=home"])]}),
]


def random_case(rng):
    case = {"metadata": {}, "overrides": [], "user_dirs": rng.choice(list(USER_DIRS))}
    for app in APPS:
        entries = []
        for _ in range(rng.choice([0, 1, 2, 2, 3, 4, 5])):
            # The broad grants are drawn more often, so that the negations have something to hide.
            grant = rng.choice(GRANTS + ["home", "host"] * 3)
            entries.append("!" + grant if rng.random() < 0.3 else grant + rng.choice(SUFFIXES))
        case["metadata"][app] = entries
    for _ in range(rng.choice([0, 0, 1, 2, 3])):
        scope = rng.choice(["--user", "--user", "--system"])
        target = rng.choice([None] + list(APPS) + list(APPS))
        arguments = []
        for _ in range(rng.choice([1, 1, 2, 3])):
            grant = rng.choice(GRANTS)
            if rng.random() < 0.1:
                arguments.append("--nofilesystem=host:reset")
            elif rng.random() < 0.35:
                arguments.append("--nofilesystem=" + grant)
            else:
                arguments.append("--filesystem=" + grant + rng.choice(SUFFIXES))
        case["overrides"].append((scope, target, arguments))
    if rng.random() < 0.05:
        case["huge"] = rng.choice(list(APPS))
    return case


class Differential:

    def __init__(self, decide, probe, scratch):
        self.decide = decide
        self.scratch = scratch
        self.system = os.path.join(scratch, "system")
        self.extra = os.path.join(scratch, "extra")
        self.config = os.path.join(scratch, "config")
        self.env = {key: value for key, value in os.environ.items()
                    if not key.startswith(("XDG_", "FLATPAK_", "VST3_", "CLAP_", "LV2_"))}
        self.env.update(HOME=HOME, FLATPAK_SYSTEM_DIR=self.system, FLATPAK_CONFIG_DIR=self.config)
        self.world = FlatpakWorld(scratch, self.env, probe)
        self.user_installation = os.path.join(HOME, ".local/share/flatpak")
        self.installations = {"--user": self.user_installation, "--system": self.system,
                              "--installation=extra": self.extra}

    def make(self):
        os.makedirs(os.path.join(self.config, "installations.d"))
        with open(os.path.join(self.config, "installations.d", "extra.conf"), "w") as f:
            f.write(f'[Installation "extra"]\nPath={self.extra}\nDisplayName=Extra\nStorageType=harddisk\n')
        os.makedirs(HOME)
        for link, target in LINKS.items():
            os.makedirs(target)
            os.symlink(target, expand(link))
        for index in range(len(DESTINATIONS)):
            os.makedirs(os.path.join(bundle_path(index), "Contents"), exist_ok=True)

        self.world.build_runtime()
        self.world.install("--user", "org.example.Platform//1")
        for app_id in APPS:
            self.world.build_app(app_id)
        for app_id, installation in APPS.items():
            if installation != "--user":
                self.world.install(installation, "org.example.Platform//1")
            self.world.install(installation, app_id)
        self.metadata = {}
        for app_id, installation in APPS.items():
            path = os.path.join(self.installations[installation], "app", app_id, "current/active/metadata")
            with open(path) as f:
                self.metadata[app_id] = (path, f.read())

    def set_up(self, case):
        for app_id, (path, original) in self.metadata.items():
            entries = case.get("metadata", {}).get(app_id, [])
            context = "[Context]\nfilesystems=" + "".join(entry + ";" for entry in entries) + "\n" if entries else ""
            with open(path, "w") as f:
                f.write(original.rstrip("\n") + "\n\n" + context)
        for installation in (self.user_installation, self.system):
            shutil.rmtree(os.path.join(installation, "overrides"), ignore_errors=True)
        user_dirs = os.path.join(HOME, ".config", "user-dirs.dirs")
        if os.path.exists(user_dirs):
            os.remove(user_dirs)
        text = USER_DIRS[case.get("user_dirs", "music")]
        if text is not None:
            os.makedirs(os.path.dirname(user_dirs), exist_ok=True)
            with open(user_dirs, "w") as f:
                f.write(text)
        for scope, target, arguments in case.get("overrides", []):
            self.world.flatpak("override", scope, *arguments, *([target] if target else []))
        if case.get("huge"):
            path = os.path.join(self.user_installation, "overrides", case["huge"])
            os.makedirs(os.path.dirname(path), exist_ok=True)
            existing = open(path).read() if os.path.exists(path) else ""
            with open(path, "w") as f:
                f.write("# kept by hand\n" * 20000 + existing)

    def program(self):
        out = subprocess.run([self.decide, *[expand(d) for d in DESTINATIONS]], env=self.env,
                             capture_output=True, text=True, check=True).stdout
        return json.loads(out)

    def sandbox(self):
        paths = [bundle_path(i) for i in range(len(DESTINATIONS))]
        return {app_id: self.world.sees(app_id, *paths) for app_id in APPS}

    def run_case(self, case, table, commands_tally):
        """The disagreements of one case, as lines to print."""
        self.set_up(case)
        decided = self.program()
        verdicts = {host["id"]: host["verdicts"] for host in decided["hosts"]}
        seen = self.sandbox()
        problems = []

        for app_id in APPS:
            if app_id not in verdicts:
                problems.append(f"{app_id}: not named as a host")
                continue
            for index, destination in enumerate(DESTINATIONS):
                verdict = verdicts[app_id][expand(destination)]
                sees = seen[app_id][bundle_path(index)]
                table[(verdict, sees)] = table.get((verdict, sees), 0) + 1
                if (verdict == "reads") != sees and verdict != "unknown":
                    problems.append(f"{app_id} {destination}: the program says {verdict}, the sandbox "
                                    f"{'sees' if sees else 'does not see'} the bundle")

        # Every command the notes give, run as the user would paste it.
        saved = self.save_user_overrides()
        granted = {}
        for group in decided["notes"]:
            for command in {note["command"] for note in group if note["command"]}:
                result = subprocess.run(["bash", "-c", command], env=self.env, capture_output=True, text=True)
                if result.returncode != 0:
                    problems.append(f"the command failed: {command}: {result.stderr.strip()}")
                for single in command.split(" && "):
                    words = shlex.split(single)
                    for word in words:
                        if word.startswith("--filesystem="):
                            granted.setdefault(words[-1], set()).add(expand(word[len("--filesystem="):-len(":ro")]))

        after = self.sandbox() if granted else seen
        for app_id in APPS:
            for index, destination in enumerate(DESTINATIONS):
                verdict = verdicts.get(app_id, {}).get(expand(destination))
                if verdict not in ("cannot", "unknown"):
                    continue
                named = expand(destination) in granted.get(app_id, set())
                if destination in SYSTEM_FOLDERS:
                    if named:
                        problems.append(f"{app_id} {destination}: a command names a system folder")
                    continue
                if not named:
                    problems.append(f"{app_id} {destination}: no command lets it read the folder")
                    continue
                commands_tally["run"] += 1
                if after[app_id][bundle_path(index)]:
                    commands_tally["worked"] += 1
                else:
                    problems.append(f"{app_id} {destination}: the command ran, the sandbox still does not see the bundle")
        self.restore_user_overrides(saved)
        return problems, decided

    def save_user_overrides(self):
        folder = os.path.join(self.user_installation, "overrides")
        if not os.path.isdir(folder):
            return {}
        return {name: open(os.path.join(folder, name), "rb").read() for name in os.listdir(folder)}

    def restore_user_overrides(self, saved):
        folder = os.path.join(self.user_installation, "overrides")
        shutil.rmtree(folder, ignore_errors=True)
        if saved:
            os.makedirs(folder)
            for name, data in saved.items():
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)


def overlay(scratch, folder):
    """A writable layer over `folder` for this namespace only."""
    layer = os.path.join(scratch, "layers", folder.strip("/").replace("/", "_"))
    os.makedirs(layer + "/upper")
    os.makedirs(layer + "/work")
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    f"lowerdir={folder},upperdir={layer}/upper,workdir={layer}/work", folder], check=True)


def print_table(table, tally, cases, seconds):
    print(f"\n{cases} cases x {len(APPS)} hosts x {len(DESTINATIONS)} destinations in {seconds:.0f} s")
    print("| program \\ sandbox | sees the bundle | does not see it |")
    print("|---|---:|---:|")
    for verdict in ("reads", "cannot", "unknown"):
        print(f"| {verdict} | {table.get((verdict, True), 0)} | {table.get((verdict, False), 0)} |")
    print(f"commands run: {tally['run']} folder grants, {tally['worked']} made the sandbox see the bundle")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--cases", type=int, default=60, help="random cases after the findings")
    parser.add_argument("--scratch", help=argparse.SUPPRESS)
    options = parser.parse_args()
    decide = os.environ.get("BW_SANDBOX_DECIDE")
    probe = os.environ.get("BW_SANDBOX_PROBE")

    if options.scratch is None:
        reason = why_no_sandbox(probe)
        if reason is None and os.getuid() != 0:
            reason = "needs root, for folders under /opt, /mnt, /run/media and /usr/lib in a mount namespace"
        if reason is None and (not decide or not os.path.isfile(decide)):
            reason = "BW_SANDBOX_DECIDE names no bw_sandbox_decide"
        if reason is None:
            trial = subprocess.run(["unshare", "--mount", "true"], capture_output=True, text=True)
            if trial.returncode != 0:
                reason = "no mount namespace can be made here: " + trial.stderr.strip()
        if reason:
            print("skipped: " + reason)
            return 77
        seed = options.seed if options.seed is not None else random.SystemRandom().randrange(1 << 31)
        scratch = tempfile.mkdtemp(prefix="bw_differential_")
        try:
            return subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable, __file__,
                                   "--scratch", scratch, "--seed", str(seed), "--cases", str(options.cases)]).returncode
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    # Everything it writes is in memory and in this namespace, gone when it ends.
    scratch = options.scratch
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", scratch], check=True)
    for folder in ("/home", "/opt", "/mnt", "/run", "/usr/lib"):
        overlay(scratch, folder)
    os.makedirs("/run/media/bw/disk", exist_ok=True)

    differential = Differential(decide, probe, scratch)
    differential.make()
    rng = random.Random(options.seed)
    cases = [(name, case) for name, case in FINDINGS]
    cases += [(f"random case {i + 1} of seed {options.seed}", random_case(rng)) for i in range(options.cases)]

    print(f"seed {options.seed}: {len(FINDINGS)} findings, then {options.cases} random cases")
    table, tally, failures = {}, {"run": 0, "worked": 0}, 0
    start = time.monotonic()
    for name, case in cases:
        problems, decided = differential.run_case(case, table, tally)
        if problems:
            failures += 1
            print(f"\nDISAGREEMENT in {name} (seed {options.seed}):\n  case: {json.dumps(case)}")
            for problem in problems:
                print("  " + problem)
            for group in decided["notes"]:
                for note in group:
                    if note["text"]:
                        print("  note: " + note["text"])
    print_table(table, tally, len(cases), time.monotonic() - start)
    print(f"{failures} of {len(cases)} cases disagree")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
