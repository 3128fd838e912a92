// Loads one plug-in the way a host does, runs a few blocks of a sine through it and
// checks that something audible and changed comes out. It links only the C and C++
// run-time libraries, so it can be copied into a minimal system: whatever else the
// plug-in needs, that system must already have.
//
// usage: plugin_host clap <file.clap>      (the first plug-in its factory describes)
//        plugin_host vst3 <bundle.vst3>   (the first audio module class of its factory)
//        plugin_host lv2 <bundle.lv2>     (the plug-in its manifest.ttl names)
//        plugin_host --hold <format> <path>   the same, then keeps the plug-in loaded, as
//                                             an open DAW does, until it is killed
// Prints one line and exits with 0 when the plug-in ran, with 1 and the reason when not.

#include "ClapAbi.h"

#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/vstspeaker.h"

#include "lv2/atom/atom.h"
#include "lv2/buf-size/buf-size.h"
#include "lv2/core/lv2.h"
#include "lv2/options/options.h"
#include "lv2/parameters/parameters.h"
#include "lv2/urid/urid.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr int numBlocks = 16;
constexpr int numChannels = 2;

// With --hold the plug-in's library stays loaded after the run.
bool holding = false;

void unload (void* library)
{
    if (! holding)
        dlclose (library);
}

struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

void require (bool condition, const std::string& what)
{
    if (! condition)
        throw Failure (what);
}

// Stereo audio, one vector per channel, with the pointer array hosts hand over.
struct Audio
{
    explicit Audio (float value = 0.0f)
        : samples (numChannels, std::vector<float> (blockSize, value))
    {
        for (int ch = 0; ch < numChannels; ++ch)
            pointers[ch] = samples[(size_t) ch].data();
    }

    Audio (const Audio&) = delete;
    Audio& operator= (const Audio&) = delete;

    std::vector<std::vector<float>> samples;
    float* pointers[numChannels] {};
};

void fillSine (Audio& audio, int block)
{
    const auto twoPi = 2.0 * std::acos (-1.0);

    for (auto& channel : audio.samples)
        for (int i = 0; i < blockSize; ++i)
            channel[(size_t) i] = (float) (0.5 * std::sin (twoPi * 440.0 * (double) (block * blockSize + i) / sampleRate));
}

// What came out of the last block, against what went in.
struct Figures
{
    float peak = 0.0f;
    float largestChange = 0.0f;
    bool finite = true;

    void add (const Audio& input, const Audio& output)
    {
        peak = 0.0f;
        largestChange = 0.0f;

        for (int ch = 0; ch < numChannels; ++ch)
        {
            for (int i = 0; i < blockSize; ++i)
            {
                const auto in = input.samples[(size_t) ch][(size_t) i];
                const auto out = output.samples[(size_t) ch][(size_t) i];
                finite = finite && std::isfinite (out);
                peak = std::max (peak, std::abs (out));
                largestChange = std::max (largestChange, std::abs (out - in));
            }
        }
    }

    void check() const
    {
        require (finite, "the output is not finite");
        require (peak > 0.1f, "the output is silent");
        require (largestChange > 0.01f, "the input passed through unchanged");
    }
};

void* openLibrary (const std::string& path)
{
    auto* handle = dlopen (path.c_str(), RTLD_NOW | RTLD_LOCAL);

    if (handle == nullptr)
        throw Failure (std::string ("cannot load: ") + dlerror());

    return handle;
}

//==============================================================================
const clap_host_t clapHost = {
    CLAP_VERSION_INIT,
    nullptr,
    "plugin_host",
    "Brindlewood",
    "https://brindlewood.example",
    "1.0.0",
    [] (const clap_host_t*, const char*) -> const void* { return nullptr; },
    [] (const clap_host_t*) {},
    [] (const clap_host_t*) {},
    [] (const clap_host_t*) {}
};

const clap_input_events_t noInputEvents = {
    nullptr,
    [] (const clap_input_events_t*) -> uint32_t { return 0; },
    [] (const clap_input_events_t*, uint32_t) -> const clap_event_header_t* { return nullptr; }
};

const clap_output_events_t discardedOutputEvents = {
    nullptr,
    [] (const clap_output_events_t*, const clap_event_header_t*) { return true; }
};

std::string runClap (const std::string& path)
{
    auto* library = openLibrary (path);
    const auto* entry = static_cast<const clap_plugin_entry_t*> (dlsym (library, "clap_entry"));
    require (entry != nullptr, "no clap_entry");
    require (entry->init (path.c_str()), "clap_entry init failed");

    const auto* factory = static_cast<const clap_plugin_factory_t*> (entry->get_factory (CLAP_PLUGIN_FACTORY_ID));
    require (factory != nullptr, "no plug-in factory");

    require (factory->get_plugin_count (factory) > 0, "the factory describes no plug-in");
    const auto* descriptor = factory->get_plugin_descriptor (factory, 0);
    require (descriptor != nullptr, "the factory describes no plug-in");

    const auto* plugin = factory->create_plugin (factory, &clapHost, descriptor->id);
    require (plugin != nullptr, std::string ("the factory made no plug-in ") + descriptor->id);
    require (plugin->init (plugin), "init failed");
    require (plugin->activate (plugin, sampleRate, 1, blockSize), "activate failed");
    require (plugin->start_processing (plugin), "start_processing failed");

    Audio input, output;
    Figures figures;

    for (int block = 0; block < numBlocks; ++block)
    {
        fillSine (input, block);

        clap_audio_buffer_t inputBuffer {};
        inputBuffer.data32 = input.pointers;
        inputBuffer.channel_count = numChannels;

        clap_audio_buffer_t outputBuffer {};
        outputBuffer.data32 = output.pointers;
        outputBuffer.channel_count = numChannels;

        clap_process_t context {};
        context.steady_time = (int64_t) block * blockSize;
        context.frames_count = blockSize;
        context.audio_inputs = &inputBuffer;
        context.audio_inputs_count = 1;
        context.audio_outputs = &outputBuffer;
        context.audio_outputs_count = 1;
        context.in_events = &noInputEvents;
        context.out_events = &discardedOutputEvents;

        require (plugin->process (plugin, &context) != CLAP_PROCESS_ERROR, "process failed");
        figures.add (input, output);
    }

    plugin->stop_processing (plugin);
    plugin->deactivate (plugin);
    const std::string name = plugin->desc->name;
    plugin->destroy (plugin);
    entry->deinit();
    unload (library);

    figures.check();
    return name + ", output peak " + std::to_string (figures.peak);
}

//==============================================================================
using namespace Steinberg;

// Releases a reference the plug-in handed out.
template <typename Interface>
struct Ref
{
    Ref() = default;
    Ref (const Ref&) = delete;
    Ref& operator= (const Ref&) = delete;
    ~Ref()   { if (object != nullptr) object->release(); }

    Interface* operator->() const   { return object; }
    void** out()                    { return reinterpret_cast<void**> (&object); }

    Interface* object = nullptr;
};

std::string runVst3 (const std::string& bundle)
{
    auto name = bundle.substr (bundle.find_last_of ('/') + 1);
    name = name.substr (0, name.find_last_of ('.'));
    auto* library = openLibrary (bundle + "/Contents/x86_64-linux/" + name + ".so");

    using EntryFunction = bool (*) (void*);
    using ExitFunction = bool (*)();
    using FactoryFunction = IPluginFactory* (*)();
    auto moduleEntry = reinterpret_cast<EntryFunction> (dlsym (library, "ModuleEntry"));
    auto moduleExit = reinterpret_cast<ExitFunction> (dlsym (library, "ModuleExit"));
    auto getFactory = reinterpret_cast<FactoryFunction> (dlsym (library, "GetPluginFactory"));
    require (moduleEntry != nullptr && moduleExit != nullptr && getFactory != nullptr, "no VST3 module entry points");
    require (moduleEntry (library), "ModuleEntry failed");

    std::string className;
    Figures figures;

    {
        Ref<IPluginFactory> factory;
        factory.object = getFactory();
        require (factory.object != nullptr, "no plug-in factory");

        PClassInfo info {};
        bool found = false;

        for (int32 i = 0; i < factory->countClasses() && ! found; ++i)
            found = factory->getClassInfo (i, &info) == kResultOk && std::strcmp (info.category, kVstAudioEffectClass) == 0;

        require (found, "the factory has no audio module class");
        className = info.name;

        Ref<Vst::IComponent> component;
        require (factory->createInstance (info.cid, Vst::IComponent_iid, component.out()) == kResultOk,
                 "cannot create the component");
        require (component->initialize (nullptr) == kResultOk, "initialize failed");

        Ref<Vst::IAudioProcessor> processor;
        require (component->queryInterface (Vst::IAudioProcessor_iid, processor.out()) == kResultOk,
                 "the component is no audio processor");

        Vst::SpeakerArrangement inputArrangement = Vst::SpeakerArr::kStereo;
        Vst::SpeakerArrangement outputArrangement = Vst::SpeakerArr::kStereo;
        require (processor->setBusArrangements (&inputArrangement, 1, &outputArrangement, 1) == kResultTrue,
                 "stereo in and out refused");

        // As hosts do: the main audio buses on, then processing set up.
        component->activateBus (Vst::kAudio, Vst::kInput, 0, true);
        component->activateBus (Vst::kAudio, Vst::kOutput, 0, true);

        Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, blockSize, sampleRate };
        require (processor->setupProcessing (setup) == kResultOk, "setupProcessing failed");
        require (component->setActive (true) == kResultOk, "setActive failed");
        processor->setProcessing (true);

        Audio input, output;

        for (int block = 0; block < numBlocks; ++block)
        {
            fillSine (input, block);

            Vst::AudioBusBuffers inputBus;
            inputBus.numChannels = numChannels;
            inputBus.channelBuffers32 = input.pointers;

            Vst::AudioBusBuffers outputBus;
            outputBus.numChannels = numChannels;
            outputBus.channelBuffers32 = output.pointers;

            Vst::ProcessData data;
            data.processMode = Vst::kRealtime;
            data.numSamples = blockSize;
            data.numInputs = 1;
            data.numOutputs = 1;
            data.inputs = &inputBus;
            data.outputs = &outputBus;

            require (processor->process (data) == kResultOk, "process failed");
            figures.add (input, output);
        }

        processor->setProcessing (false);
        component->setActive (false);
        component->terminate();
    }

    moduleExit();
    unload (library);

    figures.check();
    return className + ", output peak " + std::to_string (figures.peak);
}


//==============================================================================
std::string readFile (const std::string& path)
{
    std::ifstream in (path);
    require (in.good(), "cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What a host learns from the bundle's data: one port of the plug-in.
struct Lv2Port
{
    int index = 0;
    bool input = false;
    std::string kind;   // "AudioPort", "AtomPort" or "ControlPort"
    float defaultValue = 0.0f;
};

// The ports described in a Turtle file in the layout JUCE writes: one [ ... ] block
// per port, with its index, direction, kind and default.
std::vector<Lv2Port> portsIn (const std::string& turtle)
{
    std::vector<Lv2Port> ports;
    const std::regex indexPattern (R"(lv2:index (\d+) ;)");
    const std::regex kindPattern (R"(a lv2:(Input|Output)Port , \w+:(AudioPort|AtomPort|ControlPort))");
    const std::regex defaultPattern (R"(lv2:default ([-0-9.]+) ;)");
    const auto start = turtle.find ("lv2:port [");
    require (start != std::string::npos, "the plug-in's data describes no ports");

    std::stringstream blocks (turtle.substr (start));
    std::string block;

    while (std::getline (blocks, block, ']'))
    {
        std::smatch index, kind, value;

        if (! std::regex_search (block, index, indexPattern) || ! std::regex_search (block, kind, kindPattern))
            continue;

        Lv2Port port;
        port.index = std::stoi (index[1]);
        port.input = kind[1] == "Input";
        port.kind = kind[2];

        if (std::regex_search (block, value, defaultPattern))
            port.defaultValue = std::stof (value[1]);

        ports.push_back (port);
    }

    return ports;
}

class UridMap
{
public:
    LV2_URID map (const char* uri)
    {
        const auto found = std::find (uris.begin(), uris.end(), uri);

        if (found != uris.end())
            return (LV2_URID) (found - uris.begin()) + 1;

        uris.emplace_back (uri);
        return (LV2_URID) uris.size();
    }

    LV2_URID_Map feature { this, [] (LV2_URID_Map_Handle self, const char* uri) { return static_cast<UridMap*> (self)->map (uri); } };

private:
    std::vector<std::string> uris;
};

std::string runLv2 (std::string bundle)
{
    if (bundle.back() != '/')
        bundle += '/';

    // The plug-in, its binary and its data, as the manifest names them.
    const auto manifest = readFile (bundle + "manifest.ttl");
    std::smatch plugin;
    require (std::regex_search (manifest, plugin,
                                std::regex (R"(<([^>]+)>\s+a lv2:Plugin ;\s+lv2:binary <([^>]+)> ;\s+rdfs:seeAlso <([^>]+)>)")),
             "manifest.ttl names no plug-in with its binary and data");
    const std::string uri = plugin[1], binary = plugin[2], data = plugin[3];
    const auto ports = portsIn (readFile (bundle + data));

    auto* library = openLibrary (bundle + binary);
    using DescriptorFunction = const LV2_Descriptor* (*) (uint32_t);
    auto getDescriptor = reinterpret_cast<DescriptorFunction> (dlsym (library, "lv2_descriptor"));
    require (getDescriptor != nullptr, "no lv2_descriptor");

    const LV2_Descriptor* descriptor = nullptr;

    for (uint32_t i = 0; (descriptor = getDescriptor (i)) != nullptr; ++i)
        if (uri == descriptor->URI)
            break;

    require (descriptor != nullptr, "the library has no plug-in " + uri);

    UridMap urids;
    const int32_t blockLength = blockSize;
    const float rate = (float) sampleRate;
    const auto intType = urids.map (LV2_ATOM__Int);
    const LV2_Options_Option options[] = {
        { LV2_OPTIONS_INSTANCE, 0, urids.map (LV2_BUF_SIZE__minBlockLength), sizeof (int32_t), intType, &blockLength },
        { LV2_OPTIONS_INSTANCE, 0, urids.map (LV2_BUF_SIZE__maxBlockLength), sizeof (int32_t), intType, &blockLength },
        { LV2_OPTIONS_INSTANCE, 0, urids.map (LV2_BUF_SIZE__nominalBlockLength), sizeof (int32_t), intType, &blockLength },
        { LV2_OPTIONS_INSTANCE, 0, urids.map (LV2_PARAMETERS__sampleRate), sizeof (float), urids.map (LV2_ATOM__Float), &rate },
        { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr }
    };
    const LV2_Feature mapFeature { LV2_URID__map, &urids.feature };
    const LV2_Feature optionsFeature { LV2_OPTIONS__options, const_cast<LV2_Options_Option*> (options) };
    const LV2_Feature boundedFeature { LV2_BUF_SIZE__boundedBlockLength, nullptr };
    const LV2_Feature* features[] = { &mapFeature, &optionsFeature, &boundedFeature, nullptr };

    auto* instance = descriptor->instantiate (descriptor, sampleRate, bundle.c_str(), features);
    require (instance != nullptr, "instantiate failed");

    // Every port connected: audio to the sine and the output, atom sequences to
    // buffers of the size the data asks for, controls to their defaults.
    Audio input, output;
    std::vector<std::vector<uint64_t>> atomBuffers;
    std::vector<float> controls (ports.size());
    int audioIn = 0, audioOut = 0;
    constexpr size_t atomBytes = 16384;

    for (size_t i = 0; i < ports.size(); ++i)
    {
        const auto& port = ports[i];
        void* location = nullptr;

        if (port.kind == "AudioPort")
        {
            auto& audio = port.input ? input : output;
            auto& next = port.input ? audioIn : audioOut;
            require (next < numChannels, "more than two audio ports each way");
            location = audio.pointers[next++];
        }
        else if (port.kind == "AtomPort")
        {
            atomBuffers.emplace_back (atomBytes / sizeof (uint64_t));
            location = atomBuffers.back().data();
        }
        else
        {
            controls[i] = port.defaultValue;
            location = &controls[i];
        }

        descriptor->connect_port (instance, (uint32_t) port.index, location);
    }

    require (audioIn == numChannels && audioOut == numChannels, "the plug-in has no stereo input and output");

    if (descriptor->activate != nullptr)
        descriptor->activate (instance);

    Figures figures;

    for (int block = 0; block < numBlocks; ++block)
    {
        fillSine (input, block);
        size_t atom = 0;

        // Before each run: input sequences empty, output sequences offered whole.
        for (const auto& port : ports)
        {
            if (port.kind != "AtomPort")
                continue;

            auto* sequence = reinterpret_cast<LV2_Atom_Sequence*> (atomBuffers[atom++].data());
            sequence->body = { 0, 0 };
            sequence->atom.type = urids.map (port.input ? LV2_ATOM__Sequence : LV2_ATOM__Chunk);
            sequence->atom.size = port.input ? (uint32_t) sizeof (LV2_Atom_Sequence_Body)
                                             : (uint32_t) (atomBytes - sizeof (LV2_Atom));
        }

        descriptor->run (instance, blockSize);
        figures.add (input, output);
    }

    if (descriptor->deactivate != nullptr)
        descriptor->deactivate (instance);

    descriptor->cleanup (instance);
    unload (library);

    figures.check();
    return uri + ", output peak " + std::to_string (figures.peak);
}

} // namespace

int main (int argc, char** argv)
{
    std::vector<std::string> args (argv + 1, argv + argc);
    holding = ! args.empty() && args[0] == "--hold";

    if (holding)
        args.erase (args.begin());

    const auto clap = args.size() == 2 && args[0] == "clap";
    const auto vst3 = args.size() == 2 && args[0] == "vst3";
    const auto lv2 = args.size() == 2 && args[0] == "lv2";

    if (! clap && ! vst3 && ! lv2)
    {
        std::fprintf (stderr, "usage: plugin_host clap <file.clap>\n"
                              "       plugin_host vst3 <bundle.vst3>\n"
                              "       plugin_host lv2 <bundle.lv2>\n"
                              "       plugin_host --hold <format> <path>\n");
        return 2;
    }

    try
    {
        const auto result = clap ? runClap (args[1]) : vst3 ? runVst3 (args[1]) : runLv2 (args[1]);
        std::printf ("plugin_host: %s %s: %d blocks, %s\n", args[0].c_str(), args[1].c_str(), numBlocks, result.c_str());
        std::fflush (stdout);

        while (holding)
            pause();

        return 0;
    }
    catch (const Failure& failure)
    {
        std::fprintf (stderr, "plugin_host: %s %s: %s\n", args[0].c_str(), args[1].c_str(), failure.what());
        return 1;
    }
}
