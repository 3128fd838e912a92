#include <gtest/gtest.h>

#include "ArchiveTestSupport.h"
#include "ZipReader.h"

#include <cstring>

namespace
{

juce::MemoryBlock archiveOf (const char* data, int size)
{
    return { data, (size_t) size };
}

// Every entry as juce::ZipFile reads and inflates it.
void expectSameAsJuceZipFile (const juce::MemoryBlock& archive)
{
    const auto entries = ZipReader::readDirectory (archive.getData(), archive.getSize());
    ASSERT_TRUE (entries.has_value());

    juce::ZipFile zip (new juce::MemoryInputStream (archive, false), true);
    ASSERT_EQ ((int) entries->size(), zip.getNumEntries());

    ZipReader::EntryBuffer content;

    for (int i = 0; i < zip.getNumEntries(); ++i)
    {
        const auto& entry = (*entries)[(size_t) i];
        const auto& expected = *zip.getEntry (i);
        SCOPED_TRACE (expected.filename);

        EXPECT_EQ (entry.name, expected.filename);
        EXPECT_EQ ((juce::int64) entry.size, expected.uncompressedSize);
        EXPECT_EQ (entry.modified, expected.fileTime);
        EXPECT_EQ (entry.isSymbolicLink(), expected.isSymbolicLink);
        EXPECT_EQ (entry.externalAttributes, expected.externalFileAttributes);

        ASSERT_TRUE (ZipReader::readEntry (archive.getData(), archive.getSize(), entry, content).wasOk());

        juce::MemoryBlock inflated;
        std::unique_ptr<juce::InputStream> in (zip.createStreamForEntry (i));
        ASSERT_NE (in, nullptr);
        in->readIntoMemoryBlock (inflated);
        EXPECT_TRUE (juce::MemoryBlock (content.getData(), content.getSize()) == inflated);
    }
}

} // namespace

TEST (ZipReader, ReadsThePayloadArchivesAsJuceZipFileDoes)
{
    for (const auto& archive : { archiveOf (BinaryData::vst3_zip, BinaryData::vst3_zipSize),
                                 archiveOf (BinaryData::clap_zip, BinaryData::clap_zipSize),
                                 archiveOf (BinaryData::lv2_zip, BinaryData::lv2_zipSize) })
        expectSameAsJuceZipFile (archive);
}

TEST (ZipReader, ReadsStoredAndDeflatedEntriesOfAnySize)
{
    juce::Random random (5);
    juce::MemoryBlock noise ((size_t) 300000);
    random.fillBitsRandomly (noise.getData(), noise.getSize());
    const juce::String repeated = juce::String::repeatedString ("bundle ", 40000);

    for (const auto level : { 0, 9 })
    {
        SCOPED_TRACE (level);
        juce::ZipFile::Builder builder;
        builder.addEntry (new juce::MemoryInputStream (noise, false), level, "Bundle/noise.bin", juce::Time (2024, 2, 3, 4, 5, 6));
        builder.addEntry (new juce::MemoryInputStream (repeated.toRawUTF8(), repeated.getNumBytesAsUTF8(), false), level,
                          "Bundle/text.txt", juce::Time (2025, 11, 30, 23, 59, 58));
        builder.addEntry (new juce::MemoryInputStream (nullptr, 0, false), level, "Bundle/empty", juce::Time (2000, 0, 1, 0, 0, 0));

        juce::MemoryOutputStream out;
        ASSERT_TRUE (builder.writeToStream (out, nullptr));
        expectSameAsJuceZipFile (out.getMemoryBlock());
    }
}

TEST (ZipReader, RefusesDamagedEntries)
{
    const auto so = juce::String (".so");

    struct Case
    {
        const char* what;
        int fieldOffset;
        std::function<juce::uint32 (juce::uint32)> change;
        const char* reason;
    };

    const Case cases[] = {
        { "a wrong CRC-32", 16, [] (juce::uint32 v) { return v ^ 1u; }, "does not match its checksum" },
        { "data cut short", 20, [] (juce::uint32 v) { return v / 2; }, "does not match its checksum" },
        { "data reaching past the end", 20, [] (juce::uint32) { return 0x7fffffffu; }, "reaches past the end of the archive" },
        { "a larger recorded size", 24, [] (juce::uint32 v) { return v + 1; }, "does not match its checksum" },
        { "a smaller recorded size", 24, [] (juce::uint32 v) { return v - 1; }, "does not match its checksum" },
        { "an unknown method", 10, [] (juce::uint32 v) { return (v & 0xffff0000u) | 12u; }, "is packed in a way this installer does not read" },
        { "a header past the end", 42, [] (juce::uint32) { return 0x7ffffff0u; }, "cannot be found in the archive" },
        { "a header that is not one", 42, [] (juce::uint32 v) { return v + 1; }, "cannot be found in the archive" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto archive = damagedVst3Archive (so, c.fieldOffset, c.change);
        const auto entries = ZipReader::readDirectory (archive.getData(), archive.getSize());
        ASSERT_TRUE (entries.has_value());

        const auto entry = std::find_if (entries->begin(), entries->end(), [&] (const auto& e) { return e.name.endsWith (so); });
        ASSERT_NE (entry, entries->end());

        ZipReader::EntryBuffer content;
        const auto result = ZipReader::readEntry (archive.getData(), archive.getSize(), *entry, content);
        EXPECT_EQ (result.getErrorMessage(), entry->name + " " + c.reason);
    }

    // A flipped bit inside the deflated data.
    juce::MemoryBlock archive (BinaryData::vst3_zip, (size_t) BinaryData::vst3_zipSize);
    const auto entries = ZipReader::readDirectory (archive.getData(), archive.getSize());
    ASSERT_TRUE (entries.has_value());
    const auto entry = std::find_if (entries->begin(), entries->end(), [&] (const auto& e) { return e.name.endsWith (so); });
    ASSERT_NE (entry, entries->end());
    auto* bytes = static_cast<char*> (archive.getData());
    const auto* header = bytes + entry->localHeaderOffset;
    const auto dataStart = 30u + juce::ByteOrder::littleEndianShort (header + 26) + juce::ByteOrder::littleEndianShort (header + 28);
    bytes[entry->localHeaderOffset + dataStart + entry->compressedSize / 2] ^= 0x10;

    ZipReader::EntryBuffer content;
    EXPECT_TRUE (ZipReader::readEntry (archive.getData(), archive.getSize(), *entry, content).failed());
}

TEST (ZipReader, RefusesADamagedDirectory)
{
    const juce::MemoryBlock whole (BinaryData::lv2_zip, (size_t) BinaryData::lv2_zipSize);
    const auto endRecord = [&whole]
    {
        auto end = whole.getSize() - 22;

        while (juce::ByteOrder::littleEndianInt (static_cast<const char*> (whole.getData()) + end) != 0x06054b50)
            --end;

        return end;
    }();

    const auto changed = [&whole] (size_t at, juce::uint32 value)
    {
        auto copy = whole;
        const auto little = juce::ByteOrder::swapIfBigEndian (value);
        std::memcpy (static_cast<char*> (copy.getData()) + at, &little, sizeof (little));
        return copy;
    };

    const std::pair<const char*, juce::MemoryBlock> cases[] = {
        { "empty", juce::MemoryBlock() },
        { "cut before its end record", juce::MemoryBlock (whole.getData(), endRecord + 10) },
        { "cut inside its directory", juce::MemoryBlock (whole.getData(), whole.getSize() / 2) },
        { "directory past the end", changed (endRecord + 16, 0x7fffffffu) },
        { "directory larger than the archive", changed (endRecord + 12, 0x7fffffffu) },
        { "more entries than the directory holds", changed (endRecord + 8, 0x00ff00ffu) },
        { "a zip64 marker", [&]
          {
              const auto directoryStart = (size_t) juce::ByteOrder::littleEndianInt (static_cast<const char*> (whole.getData()) + endRecord + 16);
              return changed (directoryStart + 24, 0xffffffffu);
          }() },
    };

    for (const auto& [what, archive] : cases)
        EXPECT_FALSE (ZipReader::readDirectory (archive.getData(), archive.getSize()).has_value()) << what;
}

// The buffer grows by replacing its mapping with a larger one: what it then holds
// is all there and writable, and a smaller entry after it reuses the same pages.
TEST (ZipReader, TheEntryBufferGrowsIntoALargerMapping)
{
    ZipReader::EntryBuffer buffer;

    for (const auto size : { (size_t) 100, (size_t) 3 * 1024 * 1024, (size_t) 9 * 1024 * 1024 + 1, (size_t) 10 })
    {
        SCOPED_TRACE ((juce::int64) size);
        ASSERT_TRUE (buffer.setSize (size));
        EXPECT_EQ (buffer.getSize(), size);
        std::memset (buffer.getData(), 0x5a, size);
        EXPECT_EQ (buffer.getData()[size - 1], 0x5a);
    }

    const auto* reused = buffer.getData();
    ASSERT_TRUE (buffer.setSize (9 * 1024 * 1024));
    EXPECT_EQ (buffer.getData(), reused) << "a smaller need must not remap";
}
