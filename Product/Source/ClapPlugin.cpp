// The CLAP build of Ferrowave4: a thin adapter from the CLAP C ABI to ferrowave::Saturator.

#include "ClapAbi.h"
#include "FerrowaveCore.h"
#include "ProductFacts.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

namespace
{

// Sizes the channel pointer arrays in processBlock and processRange, and caps the channel count
// used to index them. The port description in audioPortsGet states the same number separately.
constexpr uint32_t maxChannels = 2;

// The state is a few dozen bytes of text; anything far larger is not ours.
constexpr std::size_t maxStateSize = 64 * 1024;

// The closing nullptr marks the end of the list for the host.
const char* const pluginFeatures[] = { "audio-effect", "distortion", "stereo", nullptr };

// Filled by position, so the entries must follow the field order of clap_plugin_descriptor.
// factoryCreatePlugin compares the requested id with the one here, so a changed id makes it refuse
// requests for the old one.
const clap_plugin_descriptor_t pluginDescriptor = {
    CLAP_VERSION_INIT,
    "com.brindlewood.ferrowave4",
    ferrowave::facts::name,
    ferrowave::facts::vendor,
    ferrowave::facts::productPage,
    ferrowave::facts::manual,
    ferrowave::facts::support,
    ferrowave::facts::version,
    ferrowave::facts::description,
    pluginFeatures
};

// Guards the cast in applyEvent. The size test comes last but matters as much as the type, since a
// shorter event would be read past its end.
bool isParameterValueEvent (const clap_event_header_t* header)
{
    return header != nullptr
        && header->space_id == CLAP_CORE_EVENT_SPACE_ID
        && header->type == CLAP_EVENT_PARAM_VALUE
        && header->size >= sizeof (clap_event_param_value_t);
}

// Cuts the source to fit and terminates it: a 300-character name in a 256-byte field keeps 255
// characters. The capacity must be at least 1, as capacity - 1 would wrap around at 0.
void copyText (char* destination, std::size_t capacity, const char* source)
{
    const auto length = std::min (std::strlen (source), capacity - 1);
    std::memcpy (destination, source, length);
    destination[length] = '\0';
}

const char* skipSpaces (const char* text)
{
    // The cast matters because isspace is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes. The terminating zero is not a space, so the loop stops there.
    while (std::isspace (static_cast<unsigned char> (*text)) != 0)
        ++text;

    return text;
}

// A text shorter than the prefix fails at its terminating zero, before anything beyond it is read.
// An empty prefix matches.
bool startsWithIgnoringCase (const char* text, const char* prefix)
{
    for (; *prefix != '\0'; ++text, ++prefix)
        if (std::tolower (static_cast<unsigned char> (*text)) != std::tolower (static_cast<unsigned char> (*prefix)))
            return false;

    return true;
}

//==============================================================================
class FerrowavePlugin
{
public:
    // The saturator member already holds its defaults when this body runs, so the host sees 12 dB
    // drive and 0 dB output before any event or state arrives.
    FerrowavePlugin()
    {
        for (uint32_t i = 0; i < ferrowave::numParameters; ++i)
            shownValues[i].store (saturator.getParameter (i));

        plugin.desc = &pluginDescriptor;
        // The handle points back at this object, so the object must stay at one address; the
        // deleted copy operations, which also rule out moves, ensure that.
        plugin.plugin_data = this;
        plugin.init = clapInit;
        plugin.destroy = clapDestroy;
        plugin.activate = clapActivate;
        plugin.deactivate = clapDeactivate;
        plugin.start_processing = clapStartProcessing;
        plugin.stop_processing = clapStopProcessing;
        plugin.reset = clapReset;
        plugin.process = clapProcess;
        plugin.get_extension = clapGetExtension;
        plugin.on_main_thread = clapOnMainThread;
    }

    FerrowavePlugin (const FerrowavePlugin&) = delete;
    FerrowavePlugin& operator= (const FerrowavePlugin&) = delete;

    const clap_plugin_t* getClapPlugin() const    { return &plugin; }

    // Works for handles set up by the constructor above, where plugin_data is a FerrowavePlugin.
    static FerrowavePlugin& from (const clap_plugin_t* p)
    {
        return *static_cast<FerrowavePlugin*> (p->plugin_data);
    }

    //==============================================================================
    static bool clapInit (const clap_plugin_t*)     { return true; }

    static void clapDestroy (const clap_plugin_t* p)
    {
        // Ownership came to the host through create_plugin; take it back to delete.
        std::unique_ptr<FerrowavePlugin> owner (&from (p));
    }

    static bool clapActivate (const clap_plugin_t* p, double newSampleRate, uint32_t, uint32_t)
    {
        auto& self = from (p);
        // Loaded values must be in place before prepare(), which ends by jumping both gains to the
        // current settings. The other way round, a state loaded beforehand would be glided to
        // audibly in the first block.
        self.applyPendingState();
        self.saturator.prepare (newSampleRate);
        self.active = true;
        return true;
    }

    // Clearing the flag lets the next state load go straight into the saturator instead of waiting
    // for a process call.
    static void clapDeactivate (const clap_plugin_t* p)       { from (p).active = false; }
    static bool clapStartProcessing (const clap_plugin_t*)    { return true; }
    static void clapStopProcessing (const clap_plugin_t*)     {}
    // Ends a running glide by jumping to the current settings; the parameter values stay as they
    // are.
    static void clapReset (const clap_plugin_t* p)            { from (p).saturator.reset(); }
    static void clapOnMainThread (const clap_plugin_t*)       {}

    static clap_process_status clapProcess (const clap_plugin_t* p, const clap_process_t* process)
    {
        if (process == nullptr)
            return CLAP_PROCESS_ERROR;

        from (p).processBlock (*process);
        return CLAP_PROCESS_CONTINUE;
    }

    // Defined after the extension tables, which in turn need the finished class for the addresses
    // of its functions.
    static const void* clapGetExtension (const clap_plugin_t*, const char* id);

    //==============================================================================
    static uint32_t audioPortsCount (const clap_plugin_t*, bool)    { return 1; }

    static bool audioPortsGet (const clap_plugin_t*, uint32_t index, bool isInput, clap_audio_port_info_t* info)
    {
        if (index != 0 || info == nullptr)
            return false;

        info->id = 0;
        copyText (info->name, sizeof (info->name), isInput ? "Main In" : "Main Out");
        info->flags = CLAP_AUDIO_PORT_IS_MAIN;
        info->channel_count = 2;
        info->port_type = CLAP_PORT_STEREO;
        // Input and output both have id 0, so this pairs them and the host may pass the same
        // buffers for both. copyInput then finds equal pointers and skips the copy.
        info->in_place_pair = 0;
        return true;
    }

    //==============================================================================
    static uint32_t paramsCount (const clap_plugin_t*)     { return ferrowave::numParameters; }

    static bool paramsGetInfo (const clap_plugin_t*, uint32_t index, clap_param_info_t* info)
    {
        if (index >= ferrowave::numParameters || info == nullptr)
            return false;

        const auto& source = ferrowave::parameterInfos[index];
        // The ids equal the indices into parameterInfos, which is why the other functions use an
        // id directly as an array index.
        info->id = source.id;
        info->flags = CLAP_PARAM_IS_AUTOMATABLE;
        // No cookie is needed, since applyEvent finds the parameter by its id.
        info->cookie = nullptr;
        copyText (info->name, sizeof (info->name), source.name);
        copyText (info->module, sizeof (info->module), "");
        info->min_value = source.minimum;
        info->max_value = source.maximum;
        info->default_value = source.defaultValue;
        return true;
    }

    // Reads the atomic copy rather than the saturator, which the audio thread may be changing.
    static bool paramsGetValue (const clap_plugin_t* p, clap_id id, double* value)
    {
        if (id >= ferrowave::numParameters || value == nullptr)
            return false;

        *value = from (p).shownValues[id].load();
        return true;
    }

    // Turns 12 into "12.0 dB", which needs a capacity of 8 with the terminating zero. Text that
    // would not fit is refused rather than cut, so a host is not shown a shortened number.
    static bool paramsValueToText (const clap_plugin_t*, clap_id id, double value, char* text, uint32_t capacity)
    {
        if (id >= ferrowave::numParameters || text == nullptr || capacity == 0)
            return false;

        // to_chars ignores the host's locale, so the text parses back anywhere.
        char buffer[64];
        const auto result = std::to_chars (buffer, buffer + sizeof (buffer) - 1, value, std::chars_format::fixed, 1);

        // Fixed notation writes out every digit, so a huge value such as 1e300 does not fit the 63
        // characters and ends here.
        if (result.ec != std::errc())
            return false;

        const auto formatted = std::string (buffer, result.ptr) + " " + ferrowave::parameterInfos[id].unit;

        if (formatted.size() >= capacity)
            return false;

        copyText (text, capacity, formatted.c_str());
        return true;
    }

    // Accepts a number with an optional sign, surrounding spaces and an optional unit in either
    // case. For drive, " +6 db" gives 6 and "40" is clamped to 36, while "6 dBx" fails because
    // text is left over after the unit.
    static bool paramsTextToValue (const clap_plugin_t*, clap_id id, const char* text, double* value)
    {
        if (id >= ferrowave::numParameters || text == nullptr || value == nullptr)
            return false;

        const auto& info = ferrowave::parameterInfos[id];
        auto* start = skipSpaces (text);

        // from_chars takes a leading minus but not a plus, so the plus is stepped over by hand.
        if (*start == '+')
            ++start;

        const auto* end = start + std::strlen (start);
        double parsed = 0.0;
        const auto result = std::from_chars (start, end, parsed);

        // from_chars also reads "inf" and "nan", which clamping would not reliably turn into a
        // usable value.
        if (result.ec != std::errc() || ! std::isfinite (parsed))
            return false;

        auto* rest = skipSpaces (result.ptr);

        if (startsWithIgnoringCase (rest, info.unit))
            rest = skipSpaces (rest + std::strlen (info.unit));

        if (*rest != '\0')
            return false;

        *value = std::clamp (parsed, static_cast<double> (info.minimum), static_cast<double> (info.maximum));
        return true;
    }

    // Applies events at once and in list order; their times are ignored because there is no audio
    // here to place them in. The pending state goes first so that newer events win over it.
    static void paramsFlush (const clap_plugin_t* p, const clap_input_events_t* in, const clap_output_events_t*)
    {
        auto& self = from (p);
        self.applyPendingState();

        const auto numEvents = in != nullptr ? in->size (in) : 0;

        for (uint32_t i = 0; i < numEvents; ++i)
            self.applyEvent (in->get (in, i));
    }

    //==============================================================================
    static bool stateSave (const clap_plugin_t* p, const clap_ostream_t* stream)
    {
        if (stream == nullptr)
            return false;

        // Saved from the values the host can see, so this never reads what the
        // audio thread may be writing.
        auto& self = from (p);
        // A temporary Saturator serves as the text writer, so the format stays the one loadState
        // understands.
        ferrowave::Saturator snapshot;

        for (uint32_t i = 0; i < ferrowave::numParameters; ++i)
            snapshot.setParameter (i, self.shownValues[i].load());

        const auto text = snapshot.saveState();
        std::size_t written = 0;

        // The stream may take the text in pieces, so the loop continues from what was accepted. A
        // result of 0 counts as failure, since retrying it could go on forever, and a count above
        // what was offered is refused before it can push written past the end.
        while (written < text.size())
        {
            const auto result = stream->write (stream, text.data() + written, text.size() - written);

            if (result <= 0 || static_cast<uint64_t> (result) > text.size() - written)
                return false;

            written += static_cast<std::size_t> (result);
        }

        return true;
    }

    static bool stateLoad (const clap_plugin_t* p, const clap_istream_t* stream)
    {
        if (stream == nullptr)
            return false;

        std::string text;
        char buffer[512];

        for (;;)
        {
            // Reads chunks of up to 512 bytes until the stream reports its end with 0. The limit
            // is checked after each chunk, so an endless stream is given up at most one chunk
            // beyond maxStateSize.
            const auto result = stream->read (stream, buffer, sizeof (buffer));

            if (result == 0)
                break;

            if (result < 0 || static_cast<uint64_t> (result) > sizeof (buffer))
                return false;

            text.append (buffer, static_cast<std::size_t> (result));

            if (text.size() > maxStateSize)
                return false;
        }

        // Parsed into a separate object, so a text that fails to load leaves the running plug-in
        // and its shown values untouched.
        ferrowave::Saturator loaded;

        if (! loaded.loadState (text))
            return false;

        from (p).takeLoadedState (loaded);
        return true;
    }

private:
    // Copies the input to the output and then processes the output in place, in stretches split at
    // parameter events. Without a usable 32-bit output there are no channels, but events still
    // apply and the gain glides still advance by the full block.
    void processBlock (const clap_process_t& process)
    {
        applyPendingState();

        const auto numFrames = process.frames_count;
        float* channels[maxChannels] = {};
        uint32_t numChannels = 0;

        if (process.audio_outputs_count > 0 && process.audio_outputs != nullptr
             && process.audio_outputs[0].data32 != nullptr)
        {
            auto& output = process.audio_outputs[0];
            numChannels = std::min (output.channel_count, maxChannels);

            // Points at the first input port, or is null when there is none, in which case
            // copyInput writes silence.
            const auto* input = process.audio_inputs_count > 0 ? process.audio_inputs : nullptr;

            for (uint32_t ch = 0; ch < numChannels; ++ch)
            {
                channels[ch] = output.data32[ch];
                copyInput (input, ch, channels[ch], numFrames);
            }

            // The output now carries a processed signal, and a bit left set would tell the host
            // that a channel holds a single value.
            output.constant_mask = 0;
        }

        // Events arrive sorted by time; each one starts a new sub-block so
        // automation lands on the sample it was meant for.
        uint32_t position = 0;
        const auto* events = process.in_events;
        const auto numEvents = events != nullptr ? events->size (events) : 0;

        for (uint32_t i = 0; i < numEvents; ++i)
        {
            const auto* header = events->get (events, i);

            if (! isParameterValueEvent (header))
                continue;

            // A time beyond the block is pulled back to its end, so 600 in a block of 512 counts
            // as 512 and no range reaches past the buffers.
            const auto eventTime = std::min (header->time, numFrames);

            // With events at 100 and 300 in 512 frames, the ranges are 0 to 100, 100 to 300 and,
            // after the loop, 300 to 512. Events at the same time follow one another with no audio
            // between them.
            if (eventTime > position)
            {
                processRange (channels, numChannels, position, eventTime);
                position = eventTime;
            }

            applyEvent (header);
        }

        // Covers what follows the last event, or the whole block if there was none. With an event
        // at the very end the range is empty and processRange returns at once.
        processRange (channels, numChannels, position, numFrames);
    }

    // Fills one output channel from the input, or with zeros when there is no source, so that old
    // buffer contents are not processed as sound.
    static void copyInput (const clap_audio_buffer_t* input, uint32_t channel, float* destination, uint32_t numFrames)
    {
        if (destination == nullptr)
            return;

        const float* source = nullptr;
        auto constant = false;

        if (input != nullptr && input->data32 != nullptr && input->channel_count > 0)
        {
            // A mono input feeds both output channels.
            const auto sourceChannel = std::min (channel, input->channel_count - 1);
            source = input->data32[sourceChannel];
            // The comparison with 64 comes first because shifting a 64-bit value by 64 or more is
            // undefined.
            constant = sourceChannel < 64 && (input->constant_mask & (uint64_t { 1 } << sourceChannel)) != 0;
        }

        if (source == nullptr)
            std::fill (destination, destination + numFrames, 0.0f);
        else if (constant)
            std::fill (destination, destination + numFrames, source[0]);
        else if (source != destination)
            std::copy (source, source + numFrames, destination);
    }

    // Moves the channel pointers to the start of the range: 100 to 300 becomes pointers advanced
    // by 100 and 200 samples. Null channels stay null, as adding an offset would hide them from
    // the saturator's own null test.
    void processRange (float* const* channels, uint32_t numChannels, uint32_t start, uint32_t end)
    {
        if (end <= start)
            return;

        float* offsetChannels[maxChannels] = {};

        for (uint32_t ch = 0; ch < numChannels; ++ch)
            offsetChannels[ch] = channels[ch] != nullptr ? channels[ch] + start : nullptr;

        saturator.process (offsetChannels, static_cast<int> (numChannels), static_cast<int> (end - start));
    }

    // Changes the target value only; the saturator begins its glide at its next process call.
    // Repeats the event test because paramsFlush passes events in unfiltered.
    void applyEvent (const clap_event_header_t* header)
    {
        if (! isParameterValueEvent (header))
            return;

        const auto* event = reinterpret_cast<const clap_event_param_value_t*> (header);

        // NaN has to be stopped here, because both comparisons in clampParameter are false for it
        // and it would pass through into the gains.
        if (event->param_id >= ferrowave::numParameters || ! std::isfinite (event->value))
            return;

        saturator.setParameter (event->param_id, static_cast<float> (event->value));
        // Reads the value back after clamping, so the host sees what is in use: a drive event of
        // 50 shows as 36.
        shownValues[event->param_id].store (saturator.getParameter (event->param_id));
    }

    // Loading runs on the main thread; while active, the audio thread may be in
    // process(), so the new values are handed over and picked up at its next call.
    void takeLoadedState (const ferrowave::Saturator& loaded)
    {
        for (uint32_t i = 0; i < ferrowave::numParameters; ++i)
        {
            const auto value = loaded.getParameter (i);
            shownValues[i].store (value);
            pendingValues[i].store (value);
        }

        // Set after the values, with release order paired with the acquire in applyPendingState,
        // so whoever sees the flag also sees the values stored before it.
        hasPendingState.store (true, std::memory_order_release);

        // While inactive there may be no process call to pick the values up, so they are applied
        // here at once.
        if (! active)
            applyPendingState();
    }

    // Called first in activation, flush and process, ahead of anything that uses or changes the
    // parameters. The exchange tests and clears the flag in one step without locking, so a load is
    // picked up once.
    void applyPendingState()
    {
        if (! hasPendingState.exchange (false, std::memory_order_acquire))
            return;

        for (uint32_t i = 0; i < ferrowave::numParameters; ++i)
            saturator.setParameter (i, pendingValues[i].load());
    }

    // The handle given to the host lives inside the object, so it becomes invalid when clapDestroy
    // deletes the object.
    clap_plugin_t plugin {};
    ferrowave::Saturator saturator;
    // Not atomic, as CLAP runs activation, deactivation and state loading on the main thread.
    bool active = false;

    // What the host is told, kept apart from the saturator so it can be read from another thread.
    // The constructor gives these their first values.
    std::atomic<float> shownValues[ferrowave::numParameters];
    // Meaningful only while hasPendingState is set; until then the elements may not have been
    // written.
    std::atomic<float> pendingValues[ferrowave::numParameters];
    std::atomic<bool> hasPendingState { false };
};

//==============================================================================
const clap_plugin_audio_ports_t audioPortsExtension = {
    FerrowavePlugin::audioPortsCount,
    FerrowavePlugin::audioPortsGet
};

// Filled by position, so the functions must stay in the order of clap_plugin_params.
const clap_plugin_params_t paramsExtension = {
    FerrowavePlugin::paramsCount,
    FerrowavePlugin::paramsGetInfo,
    FerrowavePlugin::paramsGetValue,
    FerrowavePlugin::paramsValueToText,
    FerrowavePlugin::paramsTextToValue,
    FerrowavePlugin::paramsFlush
};

const clap_plugin_state_t stateExtension = {
    FerrowavePlugin::stateSave,
    FerrowavePlugin::stateLoad
};

// An unknown id gives nullptr, which tells the host that the feature is not supported. The
// returned tables are constants shared by all instances.
const void* FerrowavePlugin::clapGetExtension (const clap_plugin_t*, const char* id)
{
    if (id == nullptr)
        return nullptr;

    if (std::strcmp (id, CLAP_EXT_AUDIO_PORTS) == 0)
        return &audioPortsExtension;

    if (std::strcmp (id, CLAP_EXT_PARAMS) == 0)
        return &paramsExtension;

    if (std::strcmp (id, CLAP_EXT_STATE) == 0)
        return &stateExtension;

    return nullptr;
}

//==============================================================================
uint32_t factoryGetPluginCount (const clap_plugin_factory_t*)
{
    return 1;
}

const clap_plugin_descriptor_t* factoryGetPluginDescriptor (const clap_plugin_factory_t*, uint32_t index)
{
    return index == 0 ? &pluginDescriptor : nullptr;
}

const clap_plugin_t* factoryCreatePlugin (const clap_plugin_factory_t*, const clap_host_t* host, const char* pluginId)
{
    // The null tests come before the uses they protect: host before its version, pluginId before
    // strcmp.
    if (host == nullptr || ! clap_version_is_compatible (host->clap_version)
         || pluginId == nullptr || std::strcmp (pluginId, pluginDescriptor.id) != 0)
        return nullptr;

    // The host owns the instance from here until it calls destroy().
    return std::make_unique<FerrowavePlugin>().release()->getClapPlugin();
}

const clap_plugin_factory_t pluginFactory = {
    factoryGetPluginCount,
    factoryGetPluginDescriptor,
    factoryCreatePlugin
};

// Nothing needs setting up, since the descriptor and the tables are constants and each instance
// holds its own data.
bool entryInit (const char*)
{
    return true;
}

void entryDeinit()
{
}

const void* entryGetFactory (const char* factoryId)
{
    if (factoryId != nullptr && std::strcmp (factoryId, CLAP_PLUGIN_FACTORY_ID) == 0)
        return &pluginFactory;

    return nullptr;
}

} // namespace

// The symbol name clap_entry is what a CLAP host looks up, so it must not change. The extern "C"
// also gives this const object external linkage, which a const at namespace scope would otherwise
// lack.
extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {
    CLAP_VERSION_INIT,
    entryInit,
    entryDeinit,
    entryGetFactory
};
