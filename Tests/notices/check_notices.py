#!/usr/bin/env python3
"""The third-party notices name exactly what the build put into each binary.

usage: check_notices.py <notices folder> <embedded file list> <payload folder>
                        <part>=<linker map> ...

For each part (the installer, each plug-in) the linker's map says which static
archives it took members from and which objects it linked; the compiler's
dependency files beside those objects say which JUCE modules and which
third-party folders JUCE carries were compiled into them. Every one of those, and
every file embedded in the installer, must be named by a component of the
notices that is built into that part; and the notices may name nothing for a
part that the part does not hold. Each bundle in the payload must carry its
part's notices: as NOTICES.txt in the bundle, or for the one-file CLAP plug-in,
as its .notices section.
"""
import glob
import os
import re
import subprocess
import sys
import tempfile
import zipfile

JUCE_MODULES = "/usr/share/juce/modules/"

# The compiler's own start-up code and the C and C++ run time, which the notices
# say are the system's and not built in.
RUN_TIME = re.compile(r"^/usr/lib/gcc/|/(S?crt[^/]*\.o|libc_nonshared\.a|libgcc[^/]*\.a|libstdc\+\+[^/]*|libm[^/]*\.a)$")

failures = []


def fail(message):
    failures.append(message)


def read_blocks(path):
    """Components of a notices file: (heading, parts built into, names taken from)."""
    blocks = []
    for line in open(path, encoding="utf-8").read().splitlines():
        if re.match(r"^\d+\. ", line):
            blocks.append({"heading": line, "parts": [], "names": []})
        elif blocks and line.startswith("   Built into: "):
            blocks[-1]["parts"] = line.split(": ", 1)[1].split(", ")
        elif blocks and line.startswith("   Taken from: "):
            blocks[-1]["names"] = [name for name in line.split(": ", 2)[2].split(", ") if name]
        elif line == "Licence texts":
            break
    return blocks


def depfile_tokens(depfile):
    """The JUCE modules and third-party folders an object was compiled from."""
    tokens = set()
    if not os.path.isfile(depfile):
        # Without it nothing is known of what the object was compiled from.
        fail(f"no dependency file {depfile}: what its object was built from cannot be checked")
        return tokens
    for path in re.findall(r"\S+", open(depfile).read().replace("\\\n", " ")):
        path = os.path.normpath(path)
        if not path.startswith(JUCE_MODULES):
            continue
        inside = path[len(JUCE_MODULES):].split("/")
        tokens.add(inside[0])
        match = re.match(r"^(juce_audio_processors/format_types/(?:VST3_SDK|LV2_SDK)/[^/]+)/", "/".join(inside))
        if match:
            tokens.add(match.group(1))
    return tokens


def map_tokens(map_path):
    """What a part is built from, by the linker's map."""
    text = open(map_path, encoding="utf-8", errors="replace").read()
    folder = os.path.dirname(map_path)
    tokens = set()
    members = re.findall(r"^(\S+\.a)\(([^)]+)\)", text, re.MULTILINE)
    loaded = re.findall(r"^LOAD (\S+)$", text, re.MULTILINE)

    for archive, member in members:
        path = os.path.normpath(os.path.join(folder, archive))
        if RUN_TIME.search(path):
            continue
        if path.startswith("/usr/"):
            tokens.add(os.path.basename(path))
        else:
            # An archive this build made: its members' dependency files lie
            # beside the objects, in the folder of the target that compiled them,
            # which is the archive's own folder or CMake's folder for the target
            # (JUCE's plug-in code "X" makes libX_SharedCode.a elsewhere).
            depfiles = glob.glob(os.path.join(os.path.dirname(path), "**", member + ".d"), recursive=True)
            stem = re.sub(r"^lib|\.a$", "", os.path.basename(path))
            for target in (stem, re.sub(r"_SharedCode$", "", stem)):
                if not depfiles:
                    depfiles = glob.glob(os.path.join(folder, "**", "CMakeFiles", target + ".dir", "**", member + ".d"),
                                         recursive=True)
            if not depfiles:
                fail(f"no dependency file for {member} of {path}: what it was built from cannot be checked")
            for depfile in depfiles:
                tokens |= depfile_tokens(depfile)

    for item in loaded:
        path = os.path.normpath(os.path.join(folder, item))
        if path.endswith(".o") and not RUN_TIME.search(path):
            tokens |= depfile_tokens(path + ".d")
    return tokens


def check_part(blocks, part, needed, what):
    named = set()
    for block in blocks:
        if part in block["parts"]:
            named |= set(block["names"])
    for token in sorted(needed - named):
        fail(f"{what} holds {token}, which the notices do not name for {part}")
    return named


def check_notices(notices, contents):
    """Checks the notices against what each part holds: {part: set of names}."""
    blocks = read_blocks(os.path.join(notices, "NOTICES.txt"))

    for part, needed in contents.items():
        check_part(blocks, part, needed, f"the {part} binary")

        # The part's own file: everything the part holds, and nothing else but its
        # own code, whose names are those of the files themselves.
        part_blocks = read_blocks(os.path.join(notices, f"NOTICES-{part}.txt"))
        check_part(part_blocks, part, needed, f"the {part} binary (NOTICES-{part}.txt)")
        for block in part_blocks:
            if "own code" not in block["heading"]:
                for token in sorted(set(block["names"]) - needed):
                    fail(f"NOTICES-{part}.txt names {token}, which {part} does not hold")

    # In the whole text, each name is held by a part its component is built into.
    for block in blocks:
        if "own code" not in block["heading"]:
            held = set().union(*(contents.get(part, set()) for part in block["parts"]))
            for token in sorted(set(block["names"]) - held):
                fail(f"the notices name {token} for {', '.join(block['parts'])}, which none of them holds")


def doctored(notices, work, name):
    """A copy of the notices whose lists no longer name one thing."""
    copy = os.path.join(work, "doctored-" + name)
    os.makedirs(copy)
    for file in os.listdir(notices):
        text = open(os.path.join(notices, file), encoding="utf-8").read()
        text = re.sub(r"^(   Taken from: .*)$", lambda m: re.sub(r"(: |, )" + re.escape(name) + r"(?=,|$)", r"\1", m.group(1)),
                      text, flags=re.MULTILINE)
        open(os.path.join(copy, file), "w", encoding="utf-8").write(text)
    return copy


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    notices, embedded_list, payload = sys.argv[1:4]
    parts = dict(argument.split("=", 1) for argument in sys.argv[4:])

    embedded = {os.path.basename(line) for line in open(embedded_list).read().splitlines() if line}
    contents = {}
    for part, map_path in parts.items():
        contents[part] = map_tokens(map_path)
        if not contents[part] and part != "clap":
            fail(f"nothing found in {map_path}: is it a linker map?")
        print(f"{part} holds: {', '.join(sorted(contents[part]))}")
    contents["installer"] |= embedded

    check_notices(notices, contents)

    # The check itself: notices that leave out a library or an embedded file fail it.
    with tempfile.TemporaryDirectory() as work:
        for left_out in ("libpng16.a", "juce_gui_basics", "Quicksand-Regular.ttf"):
            global failures
            kept, failures = failures, []
            check_notices(doctored(notices, work, left_out), contents)
            caught = any(left_out in message for message in failures)
            failures = kept
            if not caught:
                fail(f"notices that leave out {left_out} pass the check")
            else:
                print(f"notices that leave out {left_out} fail the check, as they should")

    # Each bundle carries its part's notices.
    with tempfile.TemporaryDirectory() as work:
        for part, inside in (("vst3", "Contents/Resources/NOTICES.txt"), ("lv2", "NOTICES.txt"), ("clap", None)):
            if part not in parts:
                continue
            expected = open(os.path.join(notices, f"NOTICES-{part}.txt"), "rb").read()
            with zipfile.ZipFile(os.path.join(payload, f"{part}.zip")) as archive:
                names = archive.namelist()
                if inside:
                    entry = f"{names[0].rstrip('/')}/{inside}"
                    carried = archive.read(entry) if entry in names else None
                else:
                    binary = os.path.join(work, names[0])
                    open(binary, "wb").write(archive.read(names[0]))
                    dumped = os.path.join(work, "notices.txt")
                    result = subprocess.run(["objcopy", f"--dump-section=.notices={dumped}", binary, os.path.join(work, "copy")],
                                            capture_output=True, text=True)
                    carried = open(dumped, "rb").read() if result.returncode == 0 else None
            if carried != expected:
                fail(f"the {part} bundle does not carry its notices ({inside or 'section .notices'})")
            else:
                print(f"{part}: the bundle carries its notices ({inside or 'section .notices'})")

    for message in failures:
        print("FAIL: " + message)
    if failures:
        sys.exit(1)
    print("PASS")


if __name__ == "__main__":
    main()
