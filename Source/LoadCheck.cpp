#include "LoadCheck.h"

#include <elf.h>
#include <gnu/libc-version.h>
#include <sys/statvfs.h>

#include <cstring>
#include <map>
#include <set>

namespace LoadCheck
{

namespace
{
    // Reads fixed-size records and zero-terminated strings out of a mapped file,
    // refusing anything that reaches past its end.
    class Bytes
    {
    public:
        Bytes (const void* start, size_t length) : data (static_cast<const char*> (start)), size (length) {}

        template <typename Record>
        bool read (juce::uint64 offset, Record& record) const
        {
            if (data == nullptr || offset > size || sizeof (Record) > size - offset)
                return false;

            std::memcpy (&record, data + offset, sizeof (Record));
            return true;
        }

        // A string starting at `offset` that must end before `limit`.
        juce::String string (juce::uint64 offset, juce::uint64 limit) const
        {
            limit = juce::jmin (limit, (juce::uint64) size);

            if (data == nullptr || offset >= limit)
                return {};

            const auto* start = data + offset;
            const auto* end = static_cast<const char*> (std::memchr (start, 0, (size_t) (limit - offset)));
            return end != nullptr ? juce::String::fromUTF8 (start, (int) (end - start)) : juce::String();
        }

    private:
        const char* data;
        size_t size;
    };

    // The file offset of a virtual address, through the segment that loads it.
    bool offsetOf (juce::uint64 address, const std::vector<Elf64_Phdr>& loads, juce::uint64& offset)
    {
        for (const auto& segment : loads)
        {
            if (address >= segment.p_vaddr && address - segment.p_vaddr < segment.p_filesz)
            {
                offset = address - segment.p_vaddr + segment.p_offset;
                return true;
            }
        }

        return false;
    }

    // No real object comes near these; they only bound the loops over a damaged file.
    constexpr int mostRecords = 4096;
    constexpr int mostObjects = 512;

    void readVersionsNeeded (const Bytes& bytes, juce::uint64 offset, juce::uint64 count,
                             juce::uint64 strings, juce::uint64 stringsEnd, LoadCheck::ElfInfo& info)
    {
        for (juce::uint64 i = 0; i < count && i < (juce::uint64) mostRecords; ++i)
        {
            Elf64_Verneed need {};

            if (! bytes.read (offset, need))
                return;

            LoadCheck::ElfInfo::VersionsFrom from;
            from.file = bytes.string (strings + need.vn_file, stringsEnd);
            auto auxOffset = offset + need.vn_aux;

            for (int j = 0; j < need.vn_cnt && j < mostRecords; ++j)
            {
                Elf64_Vernaux aux {};

                if (! bytes.read (auxOffset, aux))
                    break;

                // A weak requirement is only warned about by the loader.
                if ((aux.vna_flags & VER_FLG_WEAK) == 0)
                    from.versions.add (bytes.string (strings + aux.vna_name, stringsEnd));

                if (aux.vna_next == 0)
                    break;

                auxOffset += aux.vna_next;
            }

            info.versionsNeeded.add (from);

            if (need.vn_next == 0)
                return;

            offset += need.vn_next;
        }
    }

    void readVersionsDefined (const Bytes& bytes, juce::uint64 offset, juce::uint64 count,
                              juce::uint64 strings, juce::uint64 stringsEnd, LoadCheck::ElfInfo& info)
    {
        for (juce::uint64 i = 0; i < count && i < (juce::uint64) mostRecords; ++i)
        {
            Elf64_Verdef definition {};
            Elf64_Verdaux aux {};

            if (! bytes.read (offset, definition))
                return;

            // The base entry names the object itself, not a version.
            if ((definition.vd_flags & VER_FLG_BASE) == 0 && bytes.read (offset + definition.vd_aux, aux))
                info.versionsDefined.add (bytes.string (strings + aux.vda_name, stringsEnd));

            if (definition.vd_next == 0)
                return;

            offset += definition.vd_next;
        }
    }

    juce::String shortName (const juce::File& file)
    {
        return file.getFileName();
    }

    // "2.36" from "GLIBC_2.36", compared part by part as numbers.
    bool isNewerVersion (const juce::String& a, const juce::String& b)
    {
        const auto partsA = juce::StringArray::fromTokens (a.fromFirstOccurrenceOf ("_", false, false), ".", "");
        const auto partsB = juce::StringArray::fromTokens (b.fromFirstOccurrenceOf ("_", false, false), ".", "");

        for (int i = 0; i < juce::jmax (partsA.size(), partsB.size()); ++i)
        {
            const auto x = partsA[i].getIntValue(), y = partsB[i].getIntValue();

            if (x != y)
                return x > y;
        }

        return false;
    }

    juce::String newestWithPrefix (const juce::StringArray& versions, const juce::String& prefix)
    {
        juce::String newest;

        for (const auto& version : versions)
            if (version.startsWith (prefix) && (newest.isEmpty() || isNewerVersion (version, newest)))
                newest = version;

        return newest;
    }

    // glibc 2.41 stopped making the stack executable for a library loaded with dlopen
    // that asks for it; older ones still do.
    bool loaderRefusesExecutableStack()
    {
        const auto parts = juce::StringArray::fromTokens (juce::String (gnu_get_libc_version()), ".", "");
        const auto major = parts[0].getIntValue(), minor = parts[1].getIntValue();
        return major > 2 || (major == 2 && minor >= 41);
    }
}

ElfInfo readElf (const juce::File& file)
{
    ElfInfo info;
    juce::MemoryMappedFile mapped (file, juce::MemoryMappedFile::readOnly);

    if (mapped.getData() == nullptr)
        return info;

    const Bytes bytes (mapped.getData(), mapped.getSize());
    unsigned char ident[EI_NIDENT] {};

    if (! bytes.read (0, ident) || std::memcmp (ident, ELFMAG, SELFMAG) != 0)
        return info;

    info.isElf = true;
    Elf64_Ehdr header {};

    if (ident[EI_CLASS] != ELFCLASS64 || ident[EI_DATA] != ELFDATA2LSB || ! bytes.read (0, header)
        || header.e_machine != EM_X86_64 || header.e_phentsize != sizeof (Elf64_Phdr))
        return info;

    info.isX8664 = true;

    std::vector<Elf64_Phdr> loads;
    juce::uint64 dynamicOffset = 0, dynamicSize = 0;
    info.isComplete = header.e_phnum > 0;

    for (int i = 0; i < header.e_phnum; ++i)
    {
        Elf64_Phdr segment {};

        if (! bytes.read (header.e_phoff + (juce::uint64) i * sizeof (Elf64_Phdr), segment))
        {
            info.isComplete = false;
            break;
        }

        // The loader maps what the segment names; past the file's end it would fault.
        if (segment.p_type == PT_LOAD && (segment.p_offset > mapped.getSize() || segment.p_filesz > mapped.getSize() - segment.p_offset))
            info.isComplete = false;

        if (segment.p_type == PT_LOAD)
            loads.push_back (segment);
        else if (segment.p_type == PT_DYNAMIC)
            dynamicOffset = segment.p_offset, dynamicSize = segment.p_filesz;
        else if (segment.p_type == PT_GNU_STACK)
            info.executableStack = (segment.p_flags & PF_X) != 0;
    }

    juce::uint64 stringsAddress = 0, stringsSize = 0, verneed = 0, verneedCount = 0, verdef = 0, verdefCount = 0;
    juce::Array<juce::uint64> neededAt, rpathAt, runpathAt;
    juce::uint64 sonameAt = 0;
    bool hasSoname = false;

    for (juce::uint64 at = 0; at + sizeof (Elf64_Dyn) <= dynamicSize && at / sizeof (Elf64_Dyn) < (juce::uint64) mostRecords;
         at += sizeof (Elf64_Dyn))
    {
        Elf64_Dyn entry {};

        if (! bytes.read (dynamicOffset + at, entry) || entry.d_tag == DT_NULL)
            break;

        const auto value = (juce::uint64) entry.d_un.d_val;

        switch (entry.d_tag)
        {
            case DT_NEEDED:     neededAt.add (value); break;
            case DT_RPATH:      rpathAt.add (value); break;
            case DT_RUNPATH:    runpathAt.add (value); break;
            case DT_SONAME:     sonameAt = value; hasSoname = true; break;
            case DT_STRTAB:     stringsAddress = value; break;
            case DT_STRSZ:      stringsSize = value; break;
            case DT_VERNEED:    verneed = value; break;
            case DT_VERNEEDNUM: verneedCount = value; break;
            case DT_VERDEF:     verdef = value; break;
            case DT_VERDEFNUM:  verdefCount = value; break;
            default: break;
        }
    }

    juce::uint64 strings = 0;

    if (dynamicSize == 0 || ! offsetOf (stringsAddress, loads, strings))
        return info;

    const auto stringsEnd = strings + stringsSize;

    for (auto at : neededAt)
        info.needed.add (bytes.string (strings + at, stringsEnd));

    for (auto at : rpathAt)
        info.rpath.addTokens (bytes.string (strings + at, stringsEnd), ":", "");

    for (auto at : runpathAt)
        info.runpath.addTokens (bytes.string (strings + at, stringsEnd), ":", "");

    info.hasRunpath = ! runpathAt.isEmpty();

    if (hasSoname)
        info.soname = bytes.string (strings + sonameAt, stringsEnd);

    juce::uint64 offset = 0;

    if (verneedCount > 0 && offsetOf (verneed, loads, offset))
        readVersionsNeeded (bytes, offset, verneedCount, strings, stringsEnd, info);

    if (verdefCount > 0 && offsetOf (verdef, loads, offset))
        readVersionsDefined (bytes, offset, verdefCount, strings, stringsEnd, info);

    return info;
}

std::map<juce::String, juce::String> readLoaderCache (const juce::MemoryBlock& cache)
{
    std::map<juce::String, juce::String> names;
    const Bytes bytes (cache.getData(), cache.getSize());
    static constexpr char magic[] = "glibc-ld.so.cache1.1";
    constexpr juce::uint64 magicLength = sizeof (magic) - 1;

    // An old-format table may come first; the new one then follows it, 8-byte aligned.
    juce::uint64 start = 0;
    char oldMagic[11] {};

    if (bytes.read (0, oldMagic) && std::memcmp (oldMagic, "ld.so-1.7.0", sizeof (oldMagic)) == 0)
    {
        juce::uint32 oldCount = 0;

        if (! bytes.read (12, oldCount))
            return names;

        start = (16 + (juce::uint64) oldCount * 12 + 7) & ~(juce::uint64) 7;
    }

    char found[magicLength] {};

    if (! bytes.read (start, found) || std::memcmp (found, magic, magicLength) != 0)
        return names;

    juce::uint32 count = 0;

    if (! bytes.read (start + magicLength, count))
        return names;

    // Entries: int32 flags, uint32 key, uint32 value, uint32 os version, uint64 hwcap,
    // after a 48-byte header; key and value are offsets from the start of the new table.
    struct Entry
    {
        juce::int32 flags;
        juce::uint32 key, value, osVersion;
        juce::uint64 hwcap;
    };

    static_assert (sizeof (Entry) == 24, "ld.so.cache entries are 24 bytes");

    for (juce::uint32 i = 0; i < count && i < 65536; ++i)
    {
        Entry entry {};

        if (! bytes.read (start + 48 + (juce::uint64) i * sizeof (Entry), entry))
            break;

        const auto name = bytes.string (start + entry.key, cache.getSize());
        const auto path = bytes.string (start + entry.value, cache.getSize());

        if (name.isNotEmpty() && path.startsWithChar ('/'))
            names.emplace (name, path);
    }

    return names;
}

SystemLibraries SystemLibraries::read (const juce::File& root)
{
    SystemLibraries system;
    juce::MemoryBlock cache;

    if (root.getChildFile ("etc/ld.so.cache").loadFileAsData (cache))
    {
        const auto prefix = root.getFullPathName().trimCharactersAtEnd ("/");

        for (const auto& [name, path] : readLoaderCache (cache))
            system.cache.emplace (name, prefix + path);
    }

    for (const auto* folder : { "lib/x86_64-linux-gnu", "usr/lib/x86_64-linux-gnu", "lib64", "usr/lib64", "lib", "usr/lib" })
        system.defaultFolders.add (root.getChildFile (folder));

    return system;
}

juce::File resolve (const juce::String& name, const juce::File& from, const ElfInfo& fromInfo,
                    const juce::StringArray& inheritedRpath, const SystemLibraries& system)
{
    const auto origin = from.getParentDirectory().getFullPathName();

    const auto usable = [] (const juce::File& candidate)
    {
        const auto info = readElf (candidate);
        return info.isX8664 && info.isComplete;
    };

    if (name.containsChar ('/'))
        return juce::File::isAbsolutePath (name) ? juce::File (name) : from.getParentDirectory().getChildFile (name);

    const auto searchIn = [&] (const juce::StringArray& folders) -> juce::File
    {
        for (auto folder : folders)
        {
            folder = folder.replace ("${ORIGIN}", origin).replace ("$ORIGIN", origin)
                           .replace ("${LIB}", "lib/x86_64-linux-gnu").replace ("$LIB", "lib/x86_64-linux-gnu")
                           .replace ("${PLATFORM}", "x86_64").replace ("$PLATFORM", "x86_64");

            // An empty entry means the current folder, which the loader does take, but
            // it depends on the host's working folder; an absolute path is what counts.
            if (! juce::File::isAbsolutePath (folder))
                continue;

            const auto candidate = juce::File (folder).getChildFile (name);

            if (usable (candidate))
                return candidate;
        }

        return {};
    };

    if (! fromInfo.hasRunpath)
    {
        if (auto found = searchIn (fromInfo.rpath); found != juce::File())
            return found;

        if (auto found = searchIn (inheritedRpath); found != juce::File())
            return found;
    }
    else if (auto found = searchIn (fromInfo.runpath); found != juce::File())
    {
        return found;
    }

    if (const auto cached = system.cache.find (name); cached != system.cache.end() && usable (juce::File (cached->second)))
        return juce::File (cached->second);

    for (const auto& folder : system.defaultFolders)
        if (usable (folder.getChildFile (name)))
            return folder.getChildFile (name);

    return {};
}

juce::String whyNotLoadable (const juce::File& library, const SystemLibraries& system)
{
    const auto top = readElf (library);

    if (! top.isX8664)
        return shortName (library) + " is not an x86-64 library";

    if (! top.isComplete)
        return shortName (library) + " is cut short";

    // The loader loads the whole tree of needed objects, each name once; any one
    // missing, or lacking a version asked of it, stops the load.
    struct Pending
    {
        juce::File file;
        ElfInfo info;
        juce::StringArray rpathChain;
    };

    std::vector<Pending> queue { { library, top, {} } };
    std::set<juce::String> seen;
    std::map<juce::String, juce::StringArray> definedBy;   // needed name -> versions its object defines

    for (size_t next = 0; next < queue.size() && next < (size_t) mostObjects; ++next)
    {
        const auto current = queue[next];

        if (current.info.executableStack && loaderRefusesExecutableStack())
            return shortName (current.file) + " asks for an executable stack, which this system's loader refuses";

        auto chain = current.rpathChain;

        if (! current.info.hasRunpath)
            chain.addArray (current.info.rpath);

        for (const auto& name : current.info.needed)
        {
            if (seen.count (name) != 0)
                continue;

            seen.insert (name);
            const auto found = resolve (name, current.file, current.info, current.rpathChain, system);

            if (found == juce::File())
                return name + ", which " + shortName (current.file) + " needs, is not on this system";

            auto info = readElf (found);
            definedBy[name] = info.versionsDefined;
            queue.push_back ({ found, std::move (info), chain });
        }
    }

    for (const auto& object : queue)
    {
        for (const auto& from : object.info.versionsNeeded)
        {
            const auto defined = definedBy.find (from.file);

            if (defined == definedBy.end())
                continue;

            for (const auto& version : from.versions)
            {
                if (defined->second.contains (version))
                    continue;

                auto reason = shortName (object.file) + " needs " + version + " of " + from.file;
                const auto prefix = version.upToLastOccurrenceOf ("_", true, false);
                const auto newest = newestWithPrefix (defined->second, prefix);

                if (prefix.isNotEmpty() && newest.isNotEmpty())
                    reason << "; this system's goes up to " << newest;
                else
                    reason << ", which this system's lacks";

                return reason;
            }
        }
    }

    return {};
}

juce::Array<juce::File> librariesOf (int format, const juce::File& bundle)
{
    constexpr int mostLibraries = 16;
    juce::Array<juce::File> libraries;

    if (format == 1)
    {
        if (bundle.existsAsFile())
            libraries.add (bundle);
    }
    else if (format == 0)
    {
        for (const auto& file : bundle.getChildFile ("Contents/x86_64-linux").findChildFiles (juce::File::findFiles, false, "*.so"))
            if (libraries.size() < mostLibraries)
                libraries.add (file);
    }
    else if (format == 2 && bundle.isDirectory())
    {
        for (const auto& entry : juce::RangedDirectoryIterator (bundle, true, "*.so", juce::File::findFiles))
        {
            if (libraries.size() >= mostLibraries)
                break;

            libraries.add (entry.getFile());
        }
    }

    return libraries;
}

bool isOnNoexecMount (const juce::File& file)
{
    struct statvfs info {};
    return statvfs (file.getFullPathName().toRawUTF8(), &info) == 0 && (info.f_flag & ST_NOEXEC) != 0;
}

juce::String checkBundle (int format, const juce::File& bundle, const SystemLibraries& system)
{
    if (! bundle.exists())
        return {};

    if (isOnNoexecMount (bundle))
        return "its folder is on a file system mounted noexec, from which no host may run code";

    for (const auto& library : librariesOf (format, bundle))
        if (const auto why = whyNotLoadable (library, system); why.isNotEmpty())
            return why;

    return {};
}

juce::String checkBundle (int format, const juce::File& bundle)
{
    if (! bundle.exists())
        return {};

    return checkBundle (format, bundle, SystemLibraries::read());
}

} // namespace LoadCheck
