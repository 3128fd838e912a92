#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

// Reads a zip archive that lies whole in memory: its central directory, and each
// entry inflated in one call and checked against the CRC-32 the directory records.
// Every offset and size is checked against the archive's bounds before it is used,
// so a damaged archive gives an error, never a read outside it.
namespace ZipReader
{
    struct Entry
    {
        juce::String name;
        int method = 0;                     // 0 stored, 8 deflated
        juce::uint32 crc = 0;
        juce::uint32 compressedSize = 0;
        juce::uint32 size = 0;
        juce::uint32 localHeaderOffset = 0;
        juce::uint32 externalAttributes = 0;
        juce::Time modified;                // the archive's local time, as juce::ZipFile reads it

        bool isFolder() const               { return name.endsWithChar ('/'); }
        bool isSymbolicLink() const         { return ((externalAttributes >> 28) & 0xf) == 0xa; }
    };

    // The entries in the order of the central directory, or nothing when the
    // directory is damaged or uses features this reader does not know (zip64).
    std::optional<std::vector<Entry>> readDirectory (const void* archive, size_t archiveSize);

    // Puts the entry's bytes in `content` (replacing what it held) and checks their
    // size and CRC-32. Fails with a short reason when the entry is damaged.
    juce::Result readEntry (const void* archive, size_t archiveSize, const Entry& entry, juce::MemoryBlock& content);
}
