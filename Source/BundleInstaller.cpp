#include "BundleInstaller.h"
#include "ZipReader.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace BundleInstaller
{

namespace
{

Outcome failure (const juce::String& reason)
{
    return { Outcome::Kind::failed, reason };
}

// The system's words for an error, as the end of a sentence.
juce::String causeOf (int error)
{
    const juce::String text (std::strerror (error));
    return text.substring (0, 1).toLowerCase() + text.substring (1);
}

juce::String damaged (const juce::String& bundleName, const juce::String& detail)
{
    return "the installer's own copy of " + bundleName + " is damaged: " + detail;
}

// A file, a folder or a symbolic link (even a dangling one) at this path.
bool somethingAt (const juce::File& f)
{
    return f.exists() || f.isSymbolicLink();
}

// Removes a path without following symbolic links: a link goes, its target stays.
bool removePath (const juce::File& f)
{
    if (! somethingAt (f))
        return true;

    f.deleteRecursively (false);
    return ! somethingAt (f);
}

// Writes what is in the page cache for this path to the disk; for a folder, that
// is the names it holds. Returns 0 or an errno value.
int flush (const juce::File& f, bool isFolder)
{
    const auto fd = open (f.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC | (isFolder ? O_DIRECTORY : 0));

    if (fd < 0)
        return errno;

    const auto error = fsync (fd) == 0 ? 0 : errno;
    close (fd);

    // Some file systems cannot flush a folder; its names then go with the next sync.
    return (isFolder && error == EINVAL) ? 0 : error;
}

// The pass's own flushes of a folder's names, which only a measurement turns off.
void flushFolder (const juce::File& folder, const Seams& seams)
{
    if (seams.flushToDisk)
        flush (folder, true);
}

int renameStep (const Seams& seams, const juce::File& from, const juce::File& to, unsigned int flags)
{
    const auto fromPath = from.getFullPathName().toRawUTF8();
    const auto toPath = to.getFullPathName().toRawUTF8();

    if (seams.rename != nullptr)
        return seams.rename (fromPath, toPath, flags);

    if (flags == 0)
        return std::rename (fromPath, toPath);

   #ifdef RENAME_EXCHANGE
    return renameat2 (AT_FDCWD, fromPath, AT_FDCWD, toPath, flags);
   #else
    errno = EINVAL;
    return -1;
   #endif
}

//==============================================================================
// Only one installer at a time works on a bundle: from clearing leftovers and
// staging to the swap, it holds an flock on a hidden file beside the bundle.
// The holder removes the file as it finishes, so a waiter that then gets the lock
// on the removed file tries again with the file that now stands at the path.
class BundleLock
{
public:
    enum class State { held, busy, unavailable };

    BundleLock (const juce::File& destination, const juce::String& bundleName, int waitMilliseconds)
        : path (destination.getChildFile (lockFileName (bundleName)))
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (waitMilliseconds);

        for (;;)
        {
            fd = open (path.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);

            // A folder the user may not write to: every later step fails on its own,
            // with the cause, so there is nothing to guard.
            if (fd < 0)
            {
                state = State::unavailable;
                return;
            }

            while (flock (fd, LOCK_EX | LOCK_NB) != 0)
            {
                if (errno != EWOULDBLOCK && errno != EINTR)
                {
                    release (false);
                    state = State::unavailable;
                    return;
                }

                if (std::chrono::steady_clock::now() >= deadline)
                {
                    release (false);
                    state = State::busy;
                    return;
                }

                std::this_thread::sleep_for (std::chrono::milliseconds (20));
            }

            struct stat held {}, named {};

            if (fstat (fd, &held) == 0 && lstat (path.getFullPathName().toRawUTF8(), &named) == 0
                && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            {
                state = State::held;
                return;
            }

            release (false);
        }
    }

    ~BundleLock()
    {
        release (state == State::held);
    }

    State state = State::unavailable;

private:
    void release (bool removeFile)
    {
        if (removeFile)
            unlink (path.getFullPathName().toRawUTF8());

        if (fd >= 0)
            close (fd);

        fd = -1;
    }

    juce::File path;
    int fd = -1;

    JUCE_DECLARE_NON_COPYABLE (BundleLock)
};

// Names inside a staging folder; none of them is named like a bundle.
const char* const unpackedName = "unpacked";
const char* const asideName = "old";
const char* const removedName = "removed";

// Clears the staging folders of passes that were killed. The one case where such a
// folder holds the only copy of the bundle (a swap without an atomic exchange that
// stopped half-way) puts that copy back first.
bool clearLeftovers (const juce::File& destination, const juce::String& bundleName, const Seams& seams)
{
    const auto bundle = destination.getChildFile (bundleName);
    auto changed = false;

    for (const auto& entry : juce::RangedDirectoryIterator (destination, false, stagingPrefix (bundleName) + "*",
                                                            juce::File::findDirectories))
    {
        const auto aside = entry.getFile().getChildFile (asideName);

        if (! somethingAt (bundle) && somethingAt (aside))
            renameStep (seams, aside, bundle, 0);

        removePath (entry.getFile());
        changed = true;
    }

    return changed;
}

//==============================================================================
// Archive entries must all lie inside the one bundle folder (or be the bundle
// file itself); anything else would write outside what the installer owns.
bool entryBelongsToBundle (const juce::String& name, const juce::String& bundleName)
{
    if (name == bundleName || name == bundleName + "/")
        return true;

    if (! name.startsWith (bundleName + "/"))
        return false;

    for (const auto& part : juce::StringArray::fromTokens (name, "/", ""))
        if (part == ".." || part == ".")
            return false;

    return ! name.containsChar ('\\');
}

// Why one entry could not be put in the staging folder: the archive's data is not
// what its index records, or the file system refused.
struct EntryFault
{
    bool inArchive = false;
    juce::String detail;
};

// Returns 0 or an errno value.
int writeAll (int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const auto written = write (fd, data, size);

        if (written < 0 && errno == EINTR)
            continue;

        if (written < 0)
            return errno;

        if (written == 0)
            return ENOSPC;

        data += written;
        size -= (size_t) written;
    }

    return 0;
}

// Puts one archive entry at `target`. The entry is inflated whole and checked
// against the size and CRC-32 the archive's index records before anything is
// written; then the file is written in one go, given the archive's time and, when
// `flushFile` is set, flushed to disk. `content` is a buffer kept between entries.
std::optional<EntryFault> extractEntry (const void* archiveData, size_t archiveSize, const ZipReader::Entry& entry,
                                        const juce::File& target, ZipReader::EntryBuffer& content, bool flushFile)
{
    const auto path = target.getFullPathName().toRawUTF8();

    if (entry.isFolder())
    {
        if (mkdir (path, 0755) != 0 && ! (errno == EEXIST && target.isDirectory() && ! target.isSymbolicLink()))
            return EntryFault { false, causeOf (errno) };

        return {};
    }

    if (const auto read = ZipReader::readEntry (archiveData, archiveSize, entry, content); read.failed())
        return EntryFault { true, read.getErrorMessage() };

    if (entry.isSymbolicLink())
    {
        const auto linkTarget = juce::String::fromUTF8 (content.getData(), (int) content.getSize());

        if (symlink (linkTarget.toRawUTF8(), path) != 0)
            return EntryFault { false, causeOf (errno) };

        return {};
    }

    // Keep the archive's executable bits, as unzip does: the plug-in libraries are
    // packed executable, and some hosts and file managers look for that.
    const auto unixMode = (entry.externalAttributes >> 16) & 0777;
    const auto fd = open (path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, (unixMode & 0111) != 0 ? 0755 : 0644);

    if (fd < 0)
        return EntryFault { false, causeOf (errno) };

    std::optional<EntryFault> fault;

    if (const auto error = writeAll (fd, content.getData(), content.getSize()))
        fault = EntryFault { false, causeOf (error) };

    if (! fault.has_value())
    {
        const auto seconds = entry.modified.toMilliseconds() / 1000;
        const timespec times[2] { { (time_t) seconds, 0 }, { (time_t) seconds, 0 } };
        futimens (fd, times);

        if (flushFile && fsync (fd) != 0)
            fault = EntryFault { false, causeOf (errno) };
    }

    if (close (fd) != 0 && ! fault.has_value())
        fault = EntryFault { false, causeOf (errno) };

    return fault;
}

// Creates a missing folder with its missing parents; `flushParents` makes each new
// name durable at once. Returns 0 or an errno value.
int createFolders (const juce::File& folder, bool flushParents)
{
    juce::Array<juce::File> missing;

    for (auto f = folder; ! somethingAt (f) && f.getParentDirectory() != f; f = f.getParentDirectory())
        missing.insert (0, f);

    for (const auto& f : missing)
    {
        if (mkdir (f.getFullPathName().toRawUTF8(), 0755) != 0 && errno != EEXIST)
            return errno;

        if (flushParents)
            flush (f.getParentDirectory(), true);
    }

    return folder.isDirectory() ? 0 : ENOTDIR;
}

// Where an archive entry goes in the staging folder: the bundle's own name is
// replaced by one that no host takes for a bundle.
juce::File stagedPath (const juce::File& unpacked, const juce::String& entryName, const juce::String& bundleName)
{
    const auto inside = entryName.substring (bundleName.length()).trimCharactersAtStart ("/").trimCharactersAtEnd ("/");
    return inside.isEmpty() ? unpacked : unpacked.getChildFile (inside);
}

bool leadsThroughLink (const juce::File& file, const juce::File& top)
{
    for (auto f = file.getParentDirectory(); f.isAChildOf (top) || f == top; f = f.getParentDirectory())
        if (f.isSymbolicLink())
            return true;

    return false;
}

// Unpacks the whole archive into `unpacked` and flushes it: every file as it is
// written, then every folder, so the names are on the disk before the swap.
Outcome unpack (const void* archiveData, size_t archiveSize, const juce::File& unpacked, const juce::File& destination,
                const juce::String& bundleName, const Seams& seams)
{
    const auto entries = ZipReader::readDirectory (archiveData, archiveSize);

    if (! entries.has_value())
        return failure (damaged (bundleName, "its index cannot be read"));

    if (entries->empty())
        return failure (damaged (bundleName, "it holds no files"));

    for (const auto& entry : *entries)
        if (! entryBelongsToBundle (entry.name, bundleName))
            return failure (damaged (bundleName, "it holds " + entry.name + ", which is not part of the bundle"));

    const auto cannotWrite = [&] (const juce::String& cause)
    {
        return failure ("cannot write to " + destination.getFullPathName() + ": " + cause);
    };

    ZipReader::EntryBuffer content;

    for (const auto& entry : *entries)
    {
        const auto& name = entry.name;
        const auto target = stagedPath (unpacked, name, bundleName);

        if (seams.beforeEachEntry != nullptr)
        {
            const auto hookResult = seams.beforeEachEntry (name);

            if (hookResult.failed())
                return cannotWrite (hookResult.getErrorMessage());
        }

        if (leadsThroughLink (target, unpacked))
            return failure (damaged (bundleName, name + " lies behind a link"));

        if (target != unpacked && ! target.getParentDirectory().isDirectory())
            if (const auto error = createFolders (target.getParentDirectory(), false))
                return cannotWrite (causeOf (error));

        if (const auto fault = extractEntry (archiveData, archiveSize, entry, target, content, seams.flushToDisk))
            return fault->inArchive ? failure (damaged (bundleName, fault->detail)) : cannotWrite (fault->detail);
    }

    if (! somethingAt (unpacked))
        return failure (damaged (bundleName, "it does not hold " + bundleName));

    if (seams.flushToDisk && unpacked.isDirectory() && ! unpacked.isSymbolicLink())
    {
        for (const auto& entry : juce::RangedDirectoryIterator (unpacked, true, "*", juce::File::findDirectories,
                                                                juce::File::FollowSymlinks::no))
            if (! entry.getFile().isSymbolicLink())
                if (const auto error = flush (entry.getFile(), true))
                    return cannotWrite (causeOf (error));

        if (const auto error = flush (unpacked, true))
            return cannotWrite (causeOf (error));
    }

    return { Outcome::Kind::installed, {} };
}

//==============================================================================
// Puts the unpacked bundle at its place. When something is already there the two
// are swapped in one step, so the place never stands empty or half-filled, and
// the old bundle ends up in the staging folder. Without an atomic exchange the old
// bundle moves aside first and comes back if the new one cannot go in; should even
// that fail, the staging folder keeps it, and the next pass puts it back.
struct Swap
{
    Outcome outcome;
    bool keepStaging = false;
};

Swap swapIntoPlace (const juce::File& unpacked, const juce::File& bundle, const juce::File& staging, const Seams& seams)
{
    const auto cannotReplace = [&] (int error)
    {
        return failure ("cannot replace " + bundle.getFullPathName() + ": " + causeOf (error));
    };

    if (! somethingAt (bundle))
    {
        if (renameStep (seams, unpacked, bundle, 0) != 0)
            return { cannotReplace (errno) };

        return { { Outcome::Kind::installed, {} } };
    }

   #ifdef RENAME_EXCHANGE
    if (renameStep (seams, unpacked, bundle, RENAME_EXCHANGE) == 0)
        return { { Outcome::Kind::installed, {} } };

    if (errno != EINVAL && errno != ENOSYS)
        return { cannotReplace (errno) };
   #endif

    const auto aside = staging.getChildFile (asideName);

    if (renameStep (seams, bundle, aside, 0) != 0)
        return { cannotReplace (errno) };

    if (renameStep (seams, unpacked, bundle, 0) != 0)
    {
        const auto error = errno;

        if (renameStep (seams, aside, bundle, 0) == 0)
            return { cannotReplace (error) };

        return { failure ("cannot replace " + bundle.getFullPathName() + ": " + causeOf (error)
                          + "; the old version is kept and is put back by the next install or uninstall"),
                 true };
    }

    return { { Outcome::Kind::installed, {} } };
}

} // namespace

juce::String stagingPrefix (const juce::String& bundleName)
{
    return "." + bundleName + ".staging-";
}

juce::String lockFileName (const juce::String& bundleName)
{
    return "." + bundleName + ".lock";
}

Outcome install (const juce::File& destination, const juce::String& bundleName,
                 const void* archiveData, size_t archiveSize, const Seams& seams)
{
    if (destination.getFullPathName().isEmpty())
        return failure ("no destination folder is set");

    if (destination.existsAsFile())
        return failure (destination.getFullPathName() + " is a file, not a folder");

    if (! destination.isDirectory())
        if (const auto error = createFolders (destination, seams.flushToDisk))
            return failure ("cannot create " + destination.getFullPathName() + ": " + causeOf (error));

    const auto bundle = destination.getChildFile (bundleName);
    const BundleLock lock (destination, bundleName, seams.lockWaitMilliseconds);

    if (lock.state == BundleLock::State::busy)
        return failure ("another installer is working on " + bundle.getFullPathName());

    if (clearLeftovers (destination, bundleName, seams))
        flushFolder (destination, seams);

    const auto staging = destination.getNonexistentChildFile (stagingPrefix (bundleName), {}, false);

    if (mkdir (staging.getFullPathName().toRawUTF8(), 0755) != 0)
        return failure ("cannot write to " + destination.getFullPathName() + ": " + causeOf (errno));

    const auto unpacked = staging.getChildFile (unpackedName);
    const auto unpackedOutcome = unpack (archiveData, archiveSize, unpacked, destination, bundleName, seams);

    if (unpackedOutcome.failed())
    {
        removePath (staging);
        return unpackedOutcome;
    }

    const auto swap = swapIntoPlace (unpacked, bundle, staging, seams);
    flushFolder (destination, seams);

    if (swap.keepStaging)
        return swap.outcome;

    // The staging folder now holds the old bundle, if there was one.
    removePath (staging);
    flushFolder (destination, seams);
    return swap.outcome;
}

Outcome uninstall (const juce::File& destination, const juce::String& bundleName, const Seams& seams)
{
    if (destination.getFullPathName().isEmpty())
        return failure ("no destination folder is set");

    const auto bundle = destination.getChildFile (bundleName);

    if (! destination.isDirectory())
        return { Outcome::Kind::removed, {} };

    const BundleLock lock (destination, bundleName, seams.lockWaitMilliseconds);

    if (lock.state == BundleLock::State::busy)
        return failure ("another installer is working on " + bundle.getFullPathName());

    auto changed = clearLeftovers (destination, bundleName, seams);

    // Moved out of the hosts' sight in one step, then deleted: a pass killed while
    // deleting leaves a hidden leftover, never half a bundle.
    if (somethingAt (bundle))
    {
        const auto staging = destination.getNonexistentChildFile (stagingPrefix (bundleName), {}, false);

        if (mkdir (staging.getFullPathName().toRawUTF8(), 0755) != 0)
            return failure ("cannot remove " + bundle.getFullPathName() + ": " + causeOf (errno));

        if (renameStep (seams, bundle, staging.getChildFile (removedName), 0) != 0)
        {
            const auto error = errno;
            rmdir (staging.getFullPathName().toRawUTF8());
            return failure ("cannot remove " + bundle.getFullPathName() + ": " + causeOf (error));
        }

        flush (destination, true);
        removePath (staging);
        changed = true;
    }

    if (changed)
        flush (destination, true);

    return { Outcome::Kind::removed, {} };
}

} // namespace BundleInstaller
