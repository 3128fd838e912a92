#include "ZipReader.h"

#include <cstring>
#include <libdeflate.h>
#include <sys/mman.h>

namespace ZipReader
{

namespace
{
    constexpr juce::uint32 endSignature = 0x06054b50, directorySignature = 0x02014b50, localSignature = 0x04034b50;
    constexpr size_t endRecordSize = 22, directoryRecordSize = 46, localHeaderSize = 30, longestComment = 65535;

    juce::uint32 read32 (const char* p)    { return (juce::uint32) juce::ByteOrder::littleEndianInt (p); }
    juce::uint16 read16 (const char* p)    { return (juce::uint16) juce::ByteOrder::littleEndianShort (p); }

    juce::Time dosTime (juce::uint16 time, juce::uint16 date)
    {
        return { 1980 + (date >> 9), ((date >> 5) & 15) - 1, date & 31, time >> 11, (time >> 5) & 63, (time & 31) << 1 };
    }

    // One decompressor per thread, kept: making one allocates its tables.
    struct Decompressor
    {
        Decompressor() : state (libdeflate_alloc_decompressor()) {}
        ~Decompressor() { libdeflate_free_decompressor (state); }

        libdeflate_decompressor* state;
    };
}

std::optional<std::vector<Entry>> readDirectory (const void* archive, size_t archiveSize)
{
    const auto* bytes = static_cast<const char*> (archive);

    if (archive == nullptr || archiveSize < endRecordSize)
        return {};

    // The end record closes the archive, followed only by a comment.
    auto end = archiveSize - endRecordSize;

    while (read32 (bytes + end) != endSignature)
    {
        if (end == 0 || archiveSize - end >= endRecordSize + longestComment)
            return {};

        --end;
    }

    const auto count = (size_t) read16 (bytes + end + 10);
    const auto directorySize = (size_t) read32 (bytes + end + 12);
    const auto directoryStart = (size_t) read32 (bytes + end + 16);

    if (directoryStart > end || directorySize > end - directoryStart)
        return {};

    const auto directoryEnd = directoryStart + directorySize;
    std::vector<Entry> entries;
    entries.reserve (count);

    for (auto pos = directoryStart; entries.size() < count;)
    {
        if (directoryEnd - pos < directoryRecordSize || read32 (bytes + pos) != directorySignature)
            return {};

        const auto* record = bytes + pos;
        const auto nameLength = (size_t) read16 (record + 28);
        const auto recordSize = directoryRecordSize + nameLength + read16 (record + 30) + read16 (record + 32);

        if (directoryEnd - pos < recordSize)
            return {};

        // A NUL would cut the name short where the file system reads it.
        if (std::memchr (record + directoryRecordSize, 0, nameLength) != nullptr)
            return {};

        Entry entry;
        entry.name = juce::String::fromUTF8 (record + directoryRecordSize, (int) nameLength);
        entry.method = read16 (record + 10);
        entry.modified = dosTime (read16 (record + 12), read16 (record + 14));
        entry.crc = read32 (record + 16);
        entry.compressedSize = read32 (record + 20);
        entry.size = read32 (record + 24);
        entry.externalAttributes = read32 (record + 38);
        entry.localHeaderOffset = read32 (record + 42);

        // All ones marks a zip64 field, which lies elsewhere.
        if (entry.compressedSize == 0xffffffff || entry.size == 0xffffffff || entry.localHeaderOffset == 0xffffffff)
            return {};

        entries.push_back (std::move (entry));
        pos += recordSize;
    }

    return entries;
}

EntryBuffer::~EntryBuffer()
{
    release();
}

void EntryBuffer::release()
{
    if (bytes != nullptr)
        munmap (bytes, capacity);

    bytes = nullptr;
    size = capacity = 0;
}

bool EntryBuffer::setSize (size_t newSize)
{
    if (newSize > capacity)
    {
        release();

        // Whole 2 MiB pages, so that the end of the buffer can be one too.
        constexpr size_t hugePage = 2 * 1024 * 1024;
        const auto wanted = (newSize + hugePage - 1) / hugePage * hugePage;
        auto* mapped = mmap (nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

        if (mapped == MAP_FAILED)
            return false;

        // Only advice: where the kernel offers no such pages, small ones serve.
        madvise (mapped, wanted, MADV_HUGEPAGE);
        bytes = static_cast<char*> (mapped);
        capacity = wanted;
    }

    size = newSize;
    return true;
}

juce::Result readEntry (const void* archive, size_t archiveSize, const Entry& entry, EntryBuffer& content)
{
    const auto* bytes = static_cast<const char*> (archive);
    const auto damaged = [&entry] (const char* what) { return juce::Result::fail (entry.name + " " + what); };
    const auto header = (size_t) entry.localHeaderOffset;

    if (header > archiveSize || archiveSize - header < localHeaderSize || read32 (bytes + header) != localSignature)
        return damaged ("cannot be found in the archive");

    const auto dataStart = header + localHeaderSize + read16 (bytes + header + 26) + read16 (bytes + header + 28);

    if (dataStart > archiveSize || archiveSize - dataStart < entry.compressedSize)
        return damaged ("reaches past the end of the archive");

    const auto* data = bytes + dataStart;

    // The declared size is bounded before memory is taken for it: a stored entry is
    // as large as its bytes in the archive, and deflate never makes more than 1032
    // bytes of one (258 from each 2-bit code of its longest match).
    constexpr juce::uint64 deflateRatio = 1032;

    if (entry.method != 0 && entry.method != 8)
        return damaged ("is packed in a way this installer does not read");

    if (entry.method == 0 && entry.compressedSize != entry.size)
        return damaged ("does not match its recorded size");

    if (entry.method == 8 && (juce::uint64) entry.size > ((juce::uint64) entry.compressedSize + 1) * deflateRatio)
        return damaged ("declares more bytes than it can hold");

    if (! content.setSize (entry.size))
        return juce::Result::fail ("out of memory");

    if (entry.method == 0)
    {
        if (entry.size > 0)
            std::memcpy (content.getData(), data, entry.size);
    }
    else if (entry.method == 8)
    {
        thread_local Decompressor decompressor;

        if (decompressor.state == nullptr)
            return juce::Result::fail ("out of memory");

        // The recorded size is the whole output: more or fewer bytes are an error.
        if (libdeflate_deflate_decompress (decompressor.state, data, entry.compressedSize,
                                           content.getData(), entry.size, nullptr) != LIBDEFLATE_SUCCESS)
            return damaged ("does not match its checksum");
    }

    if (libdeflate_crc32 (0, content.getData(), entry.size) != entry.crc)
        return damaged ("does not match its checksum");

    return juce::Result::ok();
}

} // namespace ZipReader
