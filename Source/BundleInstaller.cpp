#include "BundleInstaller.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <zlib.h>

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

// What the archive's central directory records for an entry. JUCE's ZipFile keeps
// the sizes but not the CRC-32, and does not check it while inflating.
struct RecordedEntry
{
    juce::String name;
    juce::uint32 crc = 0;
    juce::int64 size = 0;
};

std::optional<std::vector<RecordedEntry>> readCentralDirectory (const void* data, size_t size)
{
    const auto* bytes = static_cast<const char*> (data);
    constexpr size_t endRecordSize = 22, headerSize = 46, longestComment = 65535;

    if (size < endRecordSize)
        return {};

    // The end record closes the archive, followed only by a comment.
    auto end = size - endRecordSize;

    while (juce::ByteOrder::littleEndianInt (bytes + end) != 0x06054b50)
    {
        if (end == 0 || size - end >= endRecordSize + longestComment)
            return {};

        --end;
    }

    const auto count = (size_t) juce::ByteOrder::littleEndianShort (bytes + end + 10);
    const auto directorySize = (size_t) juce::ByteOrder::littleEndianInt (bytes + end + 12);
    const auto directoryStart = (size_t) juce::ByteOrder::littleEndianInt (bytes + end + 16);

    if (directoryStart > end || directorySize > end - directoryStart)
        return {};

    const auto directoryEnd = directoryStart + directorySize;
    std::vector<RecordedEntry> entries;

    for (auto pos = directoryStart; entries.size() < count;)
    {
        if (directoryEnd - pos < headerSize || juce::ByteOrder::littleEndianInt (bytes + pos) != 0x02014b50)
            return {};

        const auto* header = bytes + pos;
        const auto nameLength = (size_t) juce::ByteOrder::littleEndianShort (header + 28);
        const auto recordSize = headerSize + nameLength
                                + juce::ByteOrder::littleEndianShort (header + 30)
                                + juce::ByteOrder::littleEndianShort (header + 32);

        if (directoryEnd - pos < recordSize)
            return {};

        entries.push_back ({ juce::String::fromUTF8 (header + headerSize, (int) nameLength),
                             (juce::uint32) juce::ByteOrder::littleEndianInt (header + 16),
                             (juce::int64) juce::ByteOrder::littleEndianInt (header + 24) });
        pos += recordSize;
    }

    return entries;
}

struct Digest
{
    juce::int64 size = 0;
    juce::uint32 crc = 0;

    bool matches (const RecordedEntry& entry) const { return size == entry.size && crc == entry.crc; }
};

Digest digestOf (juce::InputStream& in)
{
    Digest digest;
    digest.crc = (juce::uint32) crc32 (0, nullptr, 0);
    juce::HeapBlock<Bytef> buffer (65536);

    for (;;)
    {
        const auto read = in.read (buffer, 65536);

        if (read <= 0)
            return digest;

        digest.size += read;
        digest.crc = (juce::uint32) crc32 (digest.crc, buffer, (uInt) read);
    }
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
    }

    return juce::Result::ok();
}

// Reads back what was unpacked and compares every file with the archive's record.
// ZipFile notices neither a short write (a full disk) nor damaged archive data, so
// this is what stands between them and a broken bundle reported as installed.
Outcome verify (juce::ZipFile& zip, const std::vector<RecordedEntry>& recorded,
                const juce::File& staging, const juce::File& destination)
{
    if ((int) recorded.size() != zip.getNumEntries())
        return failure ("the embedded archive is damaged");

    for (int i = 0; i < zip.getNumEntries(); ++i)
    {
        const auto* entry = zip.getEntry (i);
        const auto& record = recorded[(size_t) i];
        const auto target = staging.getChildFile (entry->filename);

        if (record.name != entry->filename)
            return failure ("the embedded archive is damaged");

        // Folders and links carry no data to compare; they only have to be there.
        if (entry->filename.endsWithChar ('/') || entry->isSymbolicLink)
        {
            if (! (entry->isSymbolicLink ? target.isSymbolicLink() : target.isDirectory()))
                return failure ("cannot write to " + destination.getFullPathName() + ": " + entry->filename + " is missing");

            continue;
        }

        juce::FileInputStream written (target);

        if (written.openedOk() && digestOf (written).matches (record))
            continue;

        // Tell a damaged archive from a write that lost data: only on this rare path
        // is the entry inflated a second time.
        std::unique_ptr<juce::InputStream> stored (zip.createStreamForEntry (i));

        if (stored == nullptr || ! digestOf (*stored).matches (record))
            return failure ("the embedded archive is damaged: " + entry->filename + " does not match its checksum");

        return failure ("cannot write to " + destination.getFullPathName() + ": could not write all of "
                        + target.getFileName());
    }

    return { Outcome::Kind::installed, {} };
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

    const auto unpacked = [&]
    {
        const auto recorded = readCentralDirectory (archiveData, archiveSize);

        if (! recorded.has_value())
            return failure ("the embedded archive is damaged");

        juce::ZipFile zip (new juce::MemoryInputStream (archiveData, archiveSize, false), true);
        const auto result = extract (zip, staging, bundleName, beforeEachEntry);

        if (result.failed())
            return failure ("cannot write to " + destination.getFullPathName() + ": " + result.getErrorMessage());

        return verify (zip, *recorded, staging, destination);
    }();

    const auto bundle = destination.getChildFile (bundleName);
    const auto staged = staging.getChildFile (bundleName);

    if (unpacked.failed())
    {
        removePath (staging);
        return unpacked;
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
