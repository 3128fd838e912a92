// Writes the moduleinfo.json of a built VST3 module by loading it and asking its
// factory what it exports, so the file can never disagree with the module.
//
// usage: vst3_moduleinfo <module.so> <version> <output.json>

#include "pluginterfaces/base/ipluginbase.h"

#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using namespace Steinberg;

std::string quoted (const std::string& text)
{
    std::string out = "\"";

    for (const auto c : text)
    {
        switch (c)
        {
            case '"':  out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if ((unsigned char) c < 0x20)
                {
                    char escaped[8];
                    std::snprintf (escaped, sizeof (escaped), "\\u%04x", (unsigned) c);
                    out += escaped;
                }
                else
                {
                    out += c;
                }
        }
    }

    return out + "\"";
}

std::string boolText (bool value)
{
    return value ? "true" : "false";
}

std::string cidText (const TUID cid)
{
    std::string out;

    for (int i = 0; i < 16; ++i)
    {
        char hex[3];
        std::snprintf (hex, sizeof (hex), "%02X", (unsigned) (unsigned char) cid[i]);
        out += hex;
    }

    return out;
}

// "Fx|Distortion" becomes ["Fx", "Distortion"].
std::string subCategoriesText (const std::string& joined)
{
    std::string out = "[";
    std::stringstream stream (joined);
    std::string item;
    bool first = true;

    while (std::getline (stream, item, '|'))
    {
        if (item.empty())
            continue;

        out += (first ? "" : ", ") + quoted (item);
        first = false;
    }

    return out + "]";
}

std::string moduleNameOf (const std::string& path)
{
    const auto slash = path.find_last_of ('/');
    auto name = slash == std::string::npos ? path : path.substr (slash + 1);
    const auto dot = name.find_last_of ('.');
    return dot == std::string::npos ? name : name.substr (0, dot);
}

int fail (const std::string& message)
{
    std::fprintf (stderr, "vst3_moduleinfo: %s\n", message.c_str());
    return 1;
}

} // namespace

int main (int argc, char** argv)
{
    if (argc != 4)
        return fail ("usage: vst3_moduleinfo <module.so> <version> <output.json>");

    const std::string modulePath = argv[1];
    const std::string version = argv[2];
    const std::string outputPath = argv[3];

    auto* handle = dlopen (modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);

    if (handle == nullptr)
        return fail ("cannot load " + modulePath + ": " + dlerror());

    using EntryFunction = bool (*) (void*);
    using ExitFunction = bool (*)();
    using FactoryFunction = IPluginFactory* (*)();

    auto moduleEntry = reinterpret_cast<EntryFunction> (dlsym (handle, "ModuleEntry"));
    auto moduleExit = reinterpret_cast<ExitFunction> (dlsym (handle, "ModuleExit"));
    auto getFactory = reinterpret_cast<FactoryFunction> (dlsym (handle, "GetPluginFactory"));

    if (moduleEntry == nullptr || moduleExit == nullptr || getFactory == nullptr)
        return fail (modulePath + " does not export the VST3 module entry points");

    if (! moduleEntry (handle))
        return fail ("ModuleEntry failed for " + modulePath);

    auto* factory = getFactory();

    if (factory == nullptr)
        return fail ("GetPluginFactory returned no factory");

    PFactoryInfo factoryInfo;
    factory->getFactoryInfo (&factoryInfo);

    IPluginFactory2* factory2 = nullptr;
    factory->queryInterface (IPluginFactory2::iid, reinterpret_cast<void**> (&factory2));

    std::vector<std::string> classes;

    for (int32 i = 0; i < factory->countClasses(); ++i)
    {
        PClassInfo info;

        if (factory->getClassInfo (i, &info) != kResultOk)
            return fail ("the factory did not describe class " + std::to_string (i));

        std::string vendor = factoryInfo.vendor;
        std::string classVersion = version;
        std::string sdkVersion;
        std::string subCategories = "[]";
        uint32 classFlags = 0;

        PClassInfo2 info2;

        if (factory2 != nullptr && factory2->getClassInfo2 (i, &info2) == kResultOk)
        {
            if (info2.vendor[0] != 0)
                vendor = info2.vendor;

            if (info2.version[0] != 0)
                classVersion = info2.version;

            sdkVersion = info2.sdkVersion;
            subCategories = subCategoriesText (info2.subCategories);
            classFlags = info2.classFlags;
        }

        std::string entry;
        entry += "    {\n";
        entry += "      \"CID\": " + quoted (cidText (info.cid)) + ",\n";
        entry += "      \"Category\": " + quoted (info.category) + ",\n";
        entry += "      \"Name\": " + quoted (info.name) + ",\n";
        entry += "      \"Vendor\": " + quoted (vendor) + ",\n";
        entry += "      \"Version\": " + quoted (classVersion) + ",\n";
        entry += "      \"SDKVersion\": " + quoted (sdkVersion) + ",\n";
        entry += "      \"Sub Categories\": " + subCategories + ",\n";
        entry += "      \"Class Flags\": " + std::to_string (classFlags) + ",\n";
        entry += "      \"Cardinality\": " + std::to_string (info.cardinality) + ",\n";
        entry += "      \"Snapshots\": [],\n";
        entry += "    },\n";
        classes.push_back (entry);
    }

    std::string json;
    json += "{\n";
    json += "  \"Name\": " + quoted (moduleNameOf (modulePath)) + ",\n";
    json += "  \"Version\": " + quoted (version) + ",\n";
    json += "  \"Factory Info\": {\n";
    json += "    \"Vendor\": " + quoted (factoryInfo.vendor) + ",\n";
    json += "    \"URL\": " + quoted (factoryInfo.url) + ",\n";
    json += "    \"E-Mail\": " + quoted (factoryInfo.email) + ",\n";
    json += "    \"Flags\": {\n";
    json += "      \"Unicode\": " + boolText ((factoryInfo.flags & PFactoryInfo::kUnicode) != 0) + ",\n";
    json += "      \"Classes Discardable\": " + boolText ((factoryInfo.flags & PFactoryInfo::kClassesDiscardable) != 0) + ",\n";
    json += "      \"Component Non Discardable\": " + boolText ((factoryInfo.flags & PFactoryInfo::kComponentNonDiscardable) != 0) + ",\n";
    json += "    },\n";
    json += "  },\n";
    json += "  \"Compatibility\": [],\n";
    json += "  \"Classes\": [\n";

    for (const auto& entry : classes)
        json += entry;

    json += "  ],\n";
    json += "}\n";

    if (factory2 != nullptr)
        factory2->release();

    factory->release();
    moduleExit();
    dlclose (handle);

    std::ofstream out (outputPath, std::ios::binary | std::ios::trunc);
    out << json;

    if (! out.good())
        return fail ("cannot write " + outputPath);

    return 0;
}
