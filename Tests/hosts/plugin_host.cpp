// Loads one plug-in the way a host does, runs a few blocks of a sine through it and
// checks that something audible and changed comes out. It links only the C and C++
// run-time libraries, so it can be copied into a minimal system: whatever else the
// plug-in needs, that system must already have.
//
// usage: plugin_host clap <file.clap>      (the first plug-in its factory describes)
//        plugin_host vst3 <bundle.vst3>   (the first audio module class of its factory)
// Prints one line and exits with 0 when the plug-in ran, with 1 and the reason when not.

#include "ClapAbi.h"

#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/vstspeaker.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr int numBlocks = 16;
constexpr int numChannels = 2;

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
    dlclose (library);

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
    dlclose (library);

    figures.check();
    return className + ", output peak " + std::to_string (figures.peak);
}

} // namespace

int main (int argc, char** argv)
{
    const std::vector<std::string> args (argv + 1, argv + argc);
    const auto clap = args.size() == 2 && args[0] == "clap";
    const auto vst3 = args.size() == 2 && args[0] == "vst3";

    if (! clap && ! vst3)
    {
        std::fprintf (stderr, "usage: plugin_host clap <file.clap>\n"
                              "       plugin_host vst3 <bundle.vst3>\n");
        return 2;
    }

    try
    {
        const auto result = clap ? runClap (args[1]) : runVst3 (args[1]);
        std::printf ("plugin_host: %s %s: %d blocks, %s\n", args[0].c_str(), args[1].c_str(), numBlocks, result.c_str());
        return 0;
    }
    catch (const Failure& failure)
    {
        std::fprintf (stderr, "plugin_host: %s %s: %s\n", args[0].c_str(), args[1].c_str(), failure.what());
        return 1;
    }
}
