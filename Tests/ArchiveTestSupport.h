#pragma once

#include <juce_core/juce_core.h>

#include <BinaryData.h>

#include <cstring>
#include <functional>
#include <zlib.h>

// The real VST3 archive with one field of one entry's central-directory record
// changed: offset 16 is the CRC-32, 20 the compressed size.
inline juce::MemoryBlock damagedVst3Archive (const juce::String& entrySuffix, int fieldOffset,
                                      const std::function<juce::uint32 (juce::uint32)>& change)
{
    juce::MemoryBlock archive (BinaryData::vst3_zip, (size_t) BinaryData::vst3_zipSize);
    auto* bytes = static_cast<char*> (archive.getData());

    for (auto pos = (size_t) 0; pos + 46 < archive.getSize(); ++pos)
    {
        if (juce::ByteOrder::littleEndianInt (bytes + pos) != 0x02014b50)
            continue;

        const auto nameLength = juce::ByteOrder::littleEndianShort (bytes + pos + 28);

        if (juce::String::fromUTF8 (bytes + pos + 46, nameLength).endsWith (entrySuffix))
        {
            const auto value = juce::ByteOrder::swapIfBigEndian (
                change ((juce::uint32) juce::ByteOrder::littleEndianInt (bytes + pos + fieldOffset)));
            std::memcpy (bytes + pos + fieldOffset, &value, sizeof (value));
        }
    }

    return archive;
}

// A file's size and the CRC-32 of all its bytes, to tell whether a tree changed:
// unlike juce::File::hashCode64, which hashes the path, it changes with the contents.
inline juce::String contentDigest (const juce::File& file)
{
    juce::MemoryBlock bytes;

    if (! file.loadFileAsData (bytes))
        return "unreadable";

    const auto crc = crc32 (0, static_cast<const Bytef*> (bytes.getData()), (uInt) bytes.getSize());
    return juce::String ((juce::int64) bytes.getSize()) + " bytes, CRC-32 " + juce::String::toHexString ((juce::int64) crc);
}
