/*
 * Mounts real file systems below a scratch folder and runs the installer on them, then does the
 * same on a read-only and a small tmpfs where failure is expected. Each mount function returns a
 * Mounted with either a reason to skip or a function to unmount, which has to be called before the
 * scratch folder is deleted. Bundles on disk and in the archive are both turned into maps from
 * path to description, so one comparison finds missing, extra and changed entries. Where modes are
 * not kept, both sides leave them out.
 */
#include <gtest/gtest.h>

#include "BundleInstaller.h"
#include "InstallTestSupport.h"
#include "ZipReader.h"

#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>

// The install pass on the file systems users keep plug-ins on, mounted for real:
// install into an empty folder, update over older bundles, uninstall; after each,
// every bundle equals its archive byte for byte (and mode for mode where the file
// system keeps modes), and nothing else is left in the folder. Needs root for the
// mounts; each file system that cannot be had here is skipped with its reason.

using namespace InstallTestSupport;

namespace
{

// A command's exit status, its output going to `output`.
int runCommand (const juce::StringArray& command, juce::String& output)
{
    juce::ChildProcess process;

    if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
    {
        // Callers test only for a non-zero result, so a command that cannot be started counts as
        // one that failed, with this text as the reason.
        output = "cannot start " + command[0];
        return -1;
    }

    // Reads to the end before waiting: a command that filled the pipe with nobody reading would
    // never finish.
    output = process.readAllProcessOutput().trim();
    process.waitForProcessToFinish (60000);
    return (int) process.getExitCode();
}

// Every entry of a bundle with its bytes' digest and, where kept, its mode.
std::map<juce::String, juce::String> bundleWithModes (const juce::File& bundle, bool withModes)
{
    auto contents = contentsOf (bundle);

    if (withModes)
    {
        for (auto& [path, description] : contents)
        {
            struct stat info {};
            // The key "." stands for the bundle itself.
            const auto f = path == "." ? bundle : bundle.getChildFile (path);

            // lstat reads the entry's own mode, not that of a link's target. The mask keeps the
            // setuid, setgid and sticky bits, so an unexpected one shows up as a difference. If
            // the call fails, no mode is added and the comparison fails.
            if (lstat (f.getFullPathName().toRawUTF8(), &info) == 0)
                description << ", mode " << juce::String::formatted ("%o", (unsigned int) (info.st_mode & 07777));
        }
    }

    return contents;
}

// What the archive's bundle looks like unpacked: JUCE's bytes, and the modes the
// installer gives (executable where the archive says so), less this process's umask.
std::map<juce::String, juce::String> archiveWithModes (const FormatCase& format, bool withModes)
{
    auto contents = contentsOfArchive (format);

    if (! withModes)
        return contents;

    // The umask can only be read by setting it, so it is put back at once.
    const auto mask = umask (022);
    umask (mask);

    const auto entries = ZipReader::readDirectory (format.archive, (size_t) format.archiveSize);

    for (const auto& entry : *entries)
    {
        // Drops the bundle's own name: "X.vst3/Contents/" gives "Contents". The bundle folder, or
        // an entry without a slash, gives an empty string and so the key ".".
        auto inside = entry.name.fromFirstOccurrenceOf ("/", false, false).trimCharactersAtEnd ("/");
        // In a ZIP entry made on Unix, the upper 16 bits of the external attributes hold the file
        // mode.
        const auto unixMode = (entry.externalAttributes >> 16) & 0777;
        // One execute bit is enough for 0755. With a umask of 077, 0755 becomes 0700 and 0644
        // becomes 0600.
        const auto mode = (entry.isFolder() ? 0755 : (unixMode & 0111) != 0 ? 0755 : 0644) & ~mask;
        contents[inside.isEmpty() ? "." : inside] << ", mode " << juce::String::formatted ("%o", (unsigned int) mode);
    }

    return contents;
}

// An empty skipReason means that the mount succeeded and unmount is set; otherwise unmount stays
// null.
struct Mounted
{
    juce::File point;
    juce::String skipReason;
    // False for a file system without Unix modes, which takes modes out of both sides of the
    // comparison.
    bool keepsModes = true;
    std::function<void()> unmount;
};

// The file systems of the matrix. Each prepares a mount at `point` whose folder
// `plugins-old` already holds older bundles (for overlayfs, in the lower layer).
struct FileSystem
{
    const char* name;
    std::function<Mounted (const juce::File& scratch)> mount;
};

void makeOldBundles (const juce::File& folder)
{
    for (const auto& format : formatCases)
        makeOldBundle (folder, format);
}

// Makes an image file of the given size, formats it and mounts it. In both commands "@" becomes
// the image's path, and in the mount command "%" becomes the mount point. The first command to
// fail ends the work, and its output becomes the skip reason.
Mounted viaCommand (const juce::File& scratch, const juce::StringArray& makeCommand, const juce::StringArray& mountCommand,
                    const juce::String& sizeSpec, bool keepsModes = true)
{
    Mounted m;
    m.keepsModes = keepsModes;
    const auto image = scratch.getChildFile ("image");
    m.point = scratch.getChildFile ("mnt");
    m.point.createDirectory();
    juce::String output;

    juce::StringArray makeLine;

    for (const auto& part : makeCommand)
        makeLine.add (part.replace ("@", image.getFullPathName()));

    // The || stops at the first failure, so output still holds the message of the command that
    // failed.
    if (runCommand ({ "truncate", "-s", sizeSpec, image.getFullPathName() }, output) != 0 || runCommand (makeLine, output) != 0)
    {
        m.skipReason = "cannot make the file system: " + output;
        return m;
    }

    juce::StringArray mountLine;

    for (const auto& part : mountCommand)
        mountLine.add (part.replace ("@", image.getFullPathName()).replace ("%", m.point.getFullPathName()));

    if (runCommand (mountLine, output) != 0)
    {
        m.skipReason = "cannot mount it: " + output;
        return m;
    }

    // Copied and captured by value, because the unmount function is called long after this one has
    // returned.
    const auto point = m.point;
    m.unmount = [point]
    {
        juce::String ignored;
        runCommand ({ "umount", point.getFullPathName() }, ignored);
    };
    return m;
}

// Mounts through the system call, with no image or outside command; options is passed on to tmpfs,
// for example "size=96m".
Mounted tmpfs (const juce::File& scratch, const juce::String& options)
{
    Mounted m;
    m.point = scratch.getChildFile ("mnt");
    m.point.createDirectory();

    if (::mount ("tmpfs", m.point.getFullPathName().toRawUTF8(), "tmpfs", 0, options.toRawUTF8()) != 0)
    {
        m.skipReason = "cannot mount a tmpfs: " + juce::String (std::strerror (errno));
        return m;
    }

    const auto point = m.point;
    // MNT_DETACH takes the mount out of the tree at once, even if something still has a file open
    // on it.
    m.unmount = [point] { umount2 (point.getFullPathName().toRawUTF8(), MNT_DETACH); };
    return m;
}

} // namespace

TEST (FileSystemMatrix, InstallUpdateAndUninstallOnEachFileSystem)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount file systems";

    const std::vector<FileSystem> fileSystems {
        { "ext4", [] (const juce::File& s) { return viaCommand (s, { "mkfs.ext4", "-q", "-F", "@" }, { "mount", "-o", "loop", "@", "%" }, "96M"); } },
        { "xfs", [] (const juce::File& s) { return viaCommand (s, { "mkfs.xfs", "-q", "-f", "@" }, { "mount", "-o", "loop", "@", "%" }, "320M"); } },
        { "btrfs", [] (const juce::File& s) { return viaCommand (s, { "mkfs.btrfs", "-q", "-f", "@" }, { "mount", "-o", "loop", "@", "%" }, "256M"); } },
        { "exFAT (exfat-fuse)", [] (const juce::File& s)
          {
              // exfat-fuse wants a block device: the image goes through a loop device.
              auto m = viaCommand (s, { "mkfs.exfat", "@" },
                                   { "sh", "-c", "device=$(losetup -f --show '@') && mount.exfat-fuse \"$device\" '%'" }, "96M", false);
              const auto image = s.getChildFile ("image").getFullPathName();

              // A mount that worked gets a longer unmount. The file system goes first, since the
              // loop device is in use until then; losetup then finds the device by its image and
              // releases it. With no device listed, xargs -r runs nothing.
              if (m.unmount != nullptr)
                  m.unmount = [point = m.point, image]
                  {
                      juce::String ignored;
                      runCommand ({ "umount", point.getFullPathName() }, ignored);
                      runCommand ({ "sh", "-c", "losetup -j '" + image + "' -O NAME --noheadings | xargs -r -n1 losetup -d" }, ignored);
                  };

              return m;
          } },
        { "tmpfs", [] (const juce::File& s) { return tmpfs (s, "size=96m"); } },
        { "bindfs (FUSE, no RENAME_EXCHANGE)", [] (const juce::File& s)
          {
              Mounted m;
              // bindfs shows this ordinary folder again at the mount point, so every operation
              // there passes through FUSE.
              const auto source = s.getChildFile ("source");
              source.createDirectory();
              m.point = s.getChildFile ("mnt");
              m.point.createDirectory();
              juce::String output;

              if (runCommand ({ "bindfs", source.getFullPathName(), m.point.getFullPathName() }, output) != 0)
              {
                  m.skipReason = "cannot mount bindfs: " + output;
                  return m;
              }

              const auto point = m.point;
              m.unmount = [point] { juce::String ignored; runCommand ({ "fusermount", "-u", point.getFullPathName() }, ignored); };
              return m;
          } },
        { "overlayfs, old bundles in the lower layer", [] (const juce::File& s)
          {
              Mounted m;
              // Reads fall through to lower, changes go to upper, and work is overlayfs's own
              // scratch space, which has to be on the same file system as upper.
              const auto lower = s.getChildFile ("lower"), upper = s.getChildFile ("upper"), work = s.getChildFile ("work");

              for (const auto& f : { lower, upper, work })
                  f.createDirectory();

              // Written before the mount, so that the update has to replace bundles that exist
              // only in the lower layer.
              makeOldBundles (lower.getChildFile ("plugins-old"));
              m.point = s.getChildFile ("mnt");
              m.point.createDirectory();
              const auto options = "lowerdir=" + lower.getFullPathName() + ",upperdir=" + upper.getFullPathName()
                                   + ",workdir=" + work.getFullPathName();

              if (::mount ("overlay", m.point.getFullPathName().toRawUTF8(), "overlay", 0, options.toRawUTF8()) != 0)
              {
                  m.skipReason = "cannot mount overlayfs: " + juce::String (std::strerror (errno));
                  return m;
              }

              const auto point = m.point;
              m.unmount = [point] { umount2 (point.getFullPathName().toRawUTF8(), MNT_DETACH); };
              return m;
          } },
    };

    // Collects one line per file system, such as "tmpfs | equal, nothing left | equal, nothing
    // left | removed, nothing left".
    juce::StringArray table { "file system | install | update | uninstall" };

    for (const auto& fs : fileSystems)
    {
        SCOPED_TRACE (fs.name);
        juce::TemporaryFile scratchFile;
        // TemporaryFile only picks an unused path here; the folder is made in the next step.
        const auto scratch = scratchFile.getFile();
        scratch.createDirectory();

        auto mounted = fs.mount (scratch);

        // A file system that cannot be mounted is noted in the table and does not fail the test.
        if (mounted.skipReason.isNotEmpty())
        {
            table.add (juce::String (fs.name) + " | skipped: " + mounted.skipReason.upToFirstOccurrenceOf ("\n", false, false));
            scratch.deleteRecursively();
            continue;
        }

        const auto fresh = mounted.point.getChildFile ("plugins-new");
        const auto old = mounted.point.getChildFile ("plugins-old");

        // The overlayfs row already has its old bundles; the others get them here, after mounting.
        if (! old.isDirectory())
            makeOldBundles (old);

        juce::StringArray cells;

        for (const auto& [step, folder] : { std::pair ("install", fresh), std::pair ("update", old) })
        {
            // EXPECT does not stop the test, so the result is also gathered here for the table.
            auto allEqual = true;

            for (const auto& format : formatCases)
            {
                SCOPED_TRACE (juce::String (step) + " " + format.name);
                const auto outcome = installFormat (folder, format);
                EXPECT_EQ (outcome.kind, BundleInstaller::Outcome::Kind::installed) << outcome.reason;

                const auto equal = bundleWithModes (folder.getChildFile (format.bundleName), mounted.keepsModes)
                                   == archiveWithModes (format, mounted.keepsModes);
                EXPECT_TRUE (equal);
                allEqual = allEqual && equal;
            }

            const auto names = namesIn (folder);
            // Compares the whole list, so a temporary file or backup left by the installer counts
            // as a leftover.
            const auto nothingLeft = names == juce::StringArray ("Ferrowave4.clap", "Ferrowave4.lv2", "Ferrowave4.vst3");
            EXPECT_TRUE (nothingLeft) << names.joinIntoString (", ");
            cells.add (juce::String (allEqual ? "equal" : "DIFFERENT") + (nothingLeft ? ", nothing left" : ", LEFTOVERS"));
        }

        auto removed = true;

        for (const auto& format : formatCases)
        {
            // Works on the updated folder, so it removes bundles that have just replaced older
            // ones.
            const auto outcome = BundleInstaller::uninstall (old, format.bundleName);
            EXPECT_EQ (outcome.kind, BundleInstaller::Outcome::Kind::removed) << format.name << ": " << outcome.reason;
            removed = removed && outcome.kind == BundleInstaller::Outcome::Kind::removed;
        }

        EXPECT_EQ (namesIn (old), juce::StringArray());
        cells.add (juce::String (removed ? "removed" : "FAILED") + (namesIn (old).isEmpty() ? ", nothing left" : ", LEFTOVERS"));
        table.add (juce::String (fs.name) + " | " + cells.joinIntoString (" | ") + (mounted.keepsModes ? "" : " (no Unix modes)"));

        // Has to come before the deletion, which would otherwise work through the mounted file
        // system.
        mounted.unmount();
        scratch.deleteRecursively();
    }

    // Printed on success too, so that skipped file systems can be seen.
    std::cout << "[file systems]\n" << table.joinIntoString ("\n") << std::endl;
}

// A read-only mount and a nearly full one: the pass fails with the reason and the
// old bundles stay exactly as they were.
TEST (FileSystemMatrix, ReadOnlyAndNearlyFullMountsFailAndKeepTheOldBundles)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount file systems";

    for (const auto readOnly : { true, false })
    {
        SCOPED_TRACE (readOnly ? "read-only" : "nearly full");
        juce::TemporaryFile scratchFile;
        const auto scratch = scratchFile.getFile();
        scratch.createDirectory();

        // Room for the old bundles and the CLAP file, not for a JUCE plug-in's library.
        auto mounted = tmpfs (scratch, "size=2m");

        if (mounted.skipReason.isNotEmpty())
            GTEST_SKIP() << mounted.skipReason;

        const auto folder = mounted.point.getChildFile ("plugins");
        // The old bundles have to be written while the mount still accepts writes, before the
        // remount below.
        makeOldBundles (folder);

        if (readOnly)
        {
            // A remount changes the flags in place, so the bundles written above stay where they
            // are.
            ASSERT_EQ (::mount ("tmpfs", mounted.point.getFullPathName().toRawUTF8(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=2m"), 0);
        }

        for (const auto& format : formatCases)
        {
            SCOPED_TRACE (format.name);
            // Taken anew for each format just before its install, so the comparison below covers
            // that one attempt.
            const auto before = contentsOf (folder.getChildFile (format.bundleName));
            const auto outcome = installFormat (folder, format);

            // The CLAP bundle is small enough to fit in what is left.
            if (! readOnly && format.bundleName.endsWith (".clap"))
            {
                EXPECT_EQ (outcome.kind, BundleInstaller::Outcome::Kind::installed) << outcome.reason;
                // Leaves out the failure checks below, which hold for every other case in this
                // loop.
                continue;
            }

            EXPECT_EQ (outcome.kind, BundleInstaller::Outcome::Kind::failed);
            // Only the start is compared: the folder and the system's reason are fixed, and more
            // text may follow.
            EXPECT_TRUE (outcome.reason.startsWith ("cannot write to " + folder.getFullPathName() + ": "
                                                    + (readOnly ? "read-only file system" : "no space left on device")))
                << outcome.reason;
            EXPECT_EQ (contentsOf (folder.getChildFile (format.bundleName)), before);
        }

        // Removal is tried only on the read-only mount, and here the whole message has to match.
        if (readOnly)
        {
            EXPECT_EQ (BundleInstaller::uninstall (folder, "Ferrowave4.vst3").reason,
                       "cannot remove " + folder.getChildFile ("Ferrowave4.vst3").getFullPathName() + ": read-only file system");
        }

        // The three names remain in both cases: on the nearly full mount the CLAP bundle is the
        // new one and the other two are still the old ones.
        EXPECT_EQ (namesIn (folder), juce::StringArray ("Ferrowave4.clap", "Ferrowave4.lv2", "Ferrowave4.vst3"));
        mounted.unmount();
        scratch.deleteRecursively();
    }
}
