#include "BundleInstaller.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace BundleInstaller
{

namespace
{

Outcome failure (const juce::String& reason)
{
    return { Outcome::Kind::failed, reason };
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

juce::Result extract (juce::ZipFile& zip, const juce::File& staging, const juce::String& bundleName,
                      const EntryHook& beforeEachEntry)
{
    for (int i = 0; i < zip.getNumEntries(); ++i)
        if (! entryBelongsToBundle (zip.getEntry (i)->filename, bundleName))
            return juce::Result::fail ("the embedded archive is damaged");

    if (zip.getNumEntries() == 0)
        return juce::Result::fail ("the embedded archive is empty");

    for (int i = 0; i < zip.getNumEntries(); ++i)
    {
        const auto* entry = zip.getEntry (i);

        if (beforeEachEntry != nullptr)
        {
            const auto hookResult = beforeEachEntry (entry->filename);

            if (hookResult.failed())
                return hookResult;
        }

        const auto result = zip.uncompressEntry (i, staging, true);

        if (result.failed())
            return result;

        // ZipFile does not notice a short write (a full disk), so compare sizes.
        const auto target = staging.getChildFile (entry->filename);

        if (! entry->filename.endsWithChar ('/') && ! entry->isSymbolicLink
            && target.getSize() != entry->uncompressedSize)
            return juce::Result::fail ("could not write all of " + target.getFileName());
    }

    return juce::Result::ok();
}

// Puts `replacement` at `place`. When something is already there the two are
// swapped in one step, so the place never stands empty or half-filled; the old
// one ends up beside `replacement`, inside the staging folder.
bool swapIntoPlace (const juce::File& replacement, const juce::File& place)
{
    const auto from = replacement.getFullPathName().toRawUTF8();
    const auto to = place.getFullPathName().toRawUTF8();

    if (! somethingAt (place))
        return std::rename (from, to) == 0;

   #ifdef RENAME_EXCHANGE
    if (renameat2 (AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0)
        return true;

    if (errno != EINVAL && errno != ENOSYS)
        return false;
   #endif

    // No atomic exchange on this file system: move the old one aside first.
    const auto aside = replacement.getSiblingFile (replacement.getFileName() + ".old");

    if (std::rename (to, aside.getFullPathName().toRawUTF8()) != 0)
        return false;

    if (std::rename (from, to) != 0)
    {
        std::rename (aside.getFullPathName().toRawUTF8(), to);
        return false;
    }

    return true;
}

void removeLeftovers (const juce::File& destination, const juce::String& bundleName)
{
    for (const auto& entry : juce::RangedDirectoryIterator (destination, false, stagingPrefix (bundleName) + "*",
                                                            juce::File::findDirectories))
        removePath (entry.getFile());
}

} // namespace

juce::String stagingPrefix (const juce::String& bundleName)
{
    return "." + bundleName + ".staging-";
}

Outcome install (const juce::File& destination, const juce::String& bundleName,
                 const void* archiveData, size_t archiveSize, const EntryHook& beforeEachEntry)
{
    if (destination.getFullPathName().isEmpty())
        return failure ("no destination folder is set");

    if (destination.existsAsFile())
        return failure (destination.getFullPathName() + " is a file, not a folder");

    if (! destination.isDirectory() && destination.createDirectory().failed())
        return failure ("cannot create " + destination.getFullPathName());

    removeLeftovers (destination, bundleName);

    const auto staging = destination.getNonexistentChildFile (stagingPrefix (bundleName), {}, false);

    if (staging.createDirectory().failed() || ! staging.isDirectory())
        return failure ("cannot write to " + destination.getFullPathName());

    const auto result = [&]
    {
        juce::ZipFile zip (new juce::MemoryInputStream (archiveData, archiveSize, false), true);
        return extract (zip, staging, bundleName, beforeEachEntry);
    }();

    const auto bundle = destination.getChildFile (bundleName);
    const auto staged = staging.getChildFile (bundleName);

    if (result.failed())
    {
        removePath (staging);
        return failure ("cannot write to " + destination.getFullPathName() + ": " + result.getErrorMessage());
    }

    if (! somethingAt (staged) || ! swapIntoPlace (staged, bundle))
    {
        removePath (staging);
        return failure ("cannot replace " + bundle.getFullPathName());
    }

    // The staging folder now holds the old bundle, if there was one.
    removePath (staging);
    return { Outcome::Kind::installed, {} };
}

Outcome uninstall (const juce::File& destination, const juce::String& bundleName)
{
    if (destination.getFullPathName().isEmpty())
        return failure ("no destination folder is set");

    const auto bundle = destination.getChildFile (bundleName);

    if (! removePath (bundle))
        return failure ("cannot remove " + bundle.getFullPathName());

    return { Outcome::Kind::removed, {} };
}

} // namespace BundleInstaller
