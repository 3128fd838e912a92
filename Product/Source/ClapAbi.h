/*
 * Lays out the memory and calls that a plug-in library and its host share, as plain structs,
 * constants and tables of function pointers. A host starts at a clap_plugin_entry, asks it for a
 * factory and has the factory create a clap_plugin; optional features are then fetched by string
 * id through get_extension and come back as further tables behind a const void*. Audio, events and
 * saved state travel through the structs passed to those calls. Both sides are compiled
 * separately, so field order, widths and constant values must stay as they are, or the two would
 * read the same bytes differently.
 */
#pragma once

// The part of the CLAP 1.x C ABI that Ferrowave4 and its test host use, declared
// here by hand so the plug-in builds without any third-party headers. Names and
// layouts follow the published ABI; the asserts at the end catch layout slips.

#include <cstddef>
#include <cstdint>

// Default visibility keeps a symbol findable by the host's loader even when the library is built
// with hidden visibility.
#define CLAP_EXPORT __attribute__ ((visibility ("default")))

extern "C"
{

// At 12 bytes this ends off an 8-byte boundary, so on 64-bit targets a pointer that follows it
// starts at offset 16, after 4 bytes of padding.
typedef struct clap_version
{
    uint32_t major;
    uint32_t minor;
    uint32_t revision;
} clap_version_t;

// Everything declared below is unchanged since 1.0.0, so no newer minor is claimed.
#define CLAP_VERSION_MAJOR 1
#define CLAP_VERSION_MINOR 0
#define CLAP_VERSION_REVISION 0
#define CLAP_VERSION_INIT { CLAP_VERSION_MAJOR, CLAP_VERSION_MINOR, CLAP_VERSION_REVISION }

static constexpr clap_version_t CLAP_VERSION = CLAP_VERSION_INIT;

// Looks at the major number alone: 1.0.0 and 1.2.3 pass, 0.26.0 does not, and neither does a
// zeroed version.
static constexpr bool clap_version_is_compatible (clap_version_t v)
{
    return v.major >= 1;
}

typedef uint32_t clap_id;
// The invalid id is the largest 32-bit value, which leaves 0 free as an ordinary id.
static constexpr clap_id CLAP_INVALID_ID = UINT32_MAX;

// These sizes are part of the struct layouts below, not mere limits. Changing one moves the fields
// that come after the arrays, such as min_value in clap_param_info.
enum
{
    CLAP_NAME_SIZE = 256,
    CLAP_PATH_SIZE = 1024
};

//==============================================================================
typedef struct clap_event_header
{
    // Size in bytes of the whole event including what follows the header, so a reader can check it
    // before casting to a larger struct.
    uint32_t size;
    // Offset in sample frames from the start of the current block.
    uint32_t time;
    // Type numbers have meaning only within their space, so a reader must compare both fields;
    // type 5 in another space is not a parameter value.
    uint16_t space_id;
    uint16_t type;
    uint32_t flags;
} clap_event_header_t;

static constexpr uint16_t CLAP_CORE_EVENT_SPACE_ID = 0;

enum clap_event_flags
{
    CLAP_EVENT_IS_LIVE = 1 << 0,
    CLAP_EVENT_DONT_RECORD = 1 << 1
};

// The numbers cross the binary boundary in clap_event_header::type, so an entry must keep its
// value.
enum
{
    CLAP_EVENT_NOTE_ON = 0,
    CLAP_EVENT_NOTE_OFF = 1,
    CLAP_EVENT_NOTE_CHOKE = 2,
    CLAP_EVENT_NOTE_END = 3,
    CLAP_EVENT_NOTE_EXPRESSION = 4,
    CLAP_EVENT_PARAM_VALUE = 5,
    CLAP_EVENT_PARAM_MOD = 6,
    CLAP_EVENT_PARAM_GESTURE_BEGIN = 7,
    CLAP_EVENT_PARAM_GESTURE_END = 8,
    CLAP_EVENT_TRANSPORT = 9,
    CLAP_EVENT_MIDI = 10,
    CLAP_EVENT_MIDI_SYSEX = 11,
    CLAP_EVENT_MIDI2 = 12
};

// The header has to stay the first member, because a reader receives a clap_event_header pointer
// and casts it to this type once type and size match.
typedef struct clap_event_param_value
{
    clap_event_header_t header;
    clap_id param_id;
    // Hands back the pointer the plug-in gave in clap_param_info::cookie, which may be null;
    // param_id identifies the parameter without it.
    void* cookie;
    int32_t note_id;
    int16_t port_index;
    int16_t channel;
    int16_t key;
    double value;
} clap_event_param_value_t;

// A list the receiver pulls from: it asks for the size, then gets events by index from 0 to size -
// 1. The list itself is the first argument, so the implementation can reach its own data through
// ctx.
typedef struct clap_input_events
{
    void* ctx;
    uint32_t (*size) (const struct clap_input_events* list);
    const clap_event_header_t* (*get) (const struct clap_input_events* list, uint32_t index);
} clap_input_events_t;

typedef struct clap_output_events
{
    void* ctx;
    bool (*try_push) (const struct clap_output_events* list, const clap_event_header_t* event);
} clap_output_events_t;

//==============================================================================
typedef struct clap_audio_buffer
{
    // One pointer per channel, not interleaved samples. Either this or data64 carries the audio,
    // so test for null before use.
    float** data32;
    double** data64;
    uint32_t channel_count;
    uint32_t latency;
    // Bit n set means channel n holds one value for the whole block; a mask of 2 marks the second
    // channel alone. Whoever writes varying samples must clear the bit.
    uint64_t constant_mask;
} clap_audio_buffer_t;

typedef int32_t clap_process_status;

enum
{
    CLAP_PROCESS_ERROR = 0,
    CLAP_PROCESS_CONTINUE = 1,
    CLAP_PROCESS_CONTINUE_IF_NOT_QUIET = 2,
    CLAP_PROCESS_TAIL = 3,
    CLAP_PROCESS_SLEEP = 4
};

// Only ever passed through by pointer here.
struct clap_event_transport;

// The buffer arrays hold one entry per port, with their lengths in the two counts further down. On
// 64-bit targets frames_count is followed by 4 bytes of padding.
typedef struct clap_process
{
    int64_t steady_time;
    uint32_t frames_count;
    const struct clap_event_transport* transport;
    const clap_audio_buffer_t* audio_inputs;
    clap_audio_buffer_t* audio_outputs;
    uint32_t audio_inputs_count;
    uint32_t audio_outputs_count;
    const clap_input_events_t* in_events;
    const clap_output_events_t* out_events;
} clap_process_t;

//==============================================================================
typedef struct clap_host
{
    clap_version_t clap_version;
    void* host_data;
    const char* name;
    const char* vendor;
    const char* url;
    const char* version;
    const void* (*get_extension) (const struct clap_host* host, const char* extension_id);
    void (*request_restart) (const struct clap_host* host);
    void (*request_process) (const struct clap_host* host);
    void (*request_callback) (const struct clap_host* host);
} clap_host_t;

// The plug-in owns these strings and the host keeps reading them, so they need to outlive the call
// that returned the descriptor.
typedef struct clap_plugin_descriptor
{
    clap_version_t clap_version;
    const char* id;
    const char* name;
    const char* vendor;
    const char* url;
    const char* manual_url;
    const char* support_url;
    const char* version;
    const char* description;
    // An array of strings ended by a null pointer, as no count goes with it.
    const char* const* features;
} clap_plugin_descriptor_t;

// Serves as the instance handle: the functions receive this struct back, and plugin_data leads
// from it to the plug-in's own object.
typedef struct clap_plugin
{
    const clap_plugin_descriptor_t* desc;
    void* plugin_data;
    bool (*init) (const struct clap_plugin* plugin);
    void (*destroy) (const struct clap_plugin* plugin);
    bool (*activate) (const struct clap_plugin* plugin, double sample_rate,
                      uint32_t min_frames_count, uint32_t max_frames_count);
    void (*deactivate) (const struct clap_plugin* plugin);
    bool (*start_processing) (const struct clap_plugin* plugin);
    void (*stop_processing) (const struct clap_plugin* plugin);
    void (*reset) (const struct clap_plugin* plugin);
    clap_process_status (*process) (const struct clap_plugin* plugin, const clap_process_t* process);
    const void* (*get_extension) (const struct clap_plugin* plugin, const char* id);
    void (*on_main_thread) (const struct clap_plugin* plugin);
} clap_plugin_t;

//==============================================================================
static constexpr const char CLAP_PLUGIN_FACTORY_ID[] = "clap.plugin-factory";

typedef struct clap_plugin_factory
{
    uint32_t (*get_plugin_count) (const struct clap_plugin_factory* factory);
    const clap_plugin_descriptor_t* (*get_plugin_descriptor) (const struct clap_plugin_factory* factory,
                                                              uint32_t index);
    const clap_plugin_t* (*create_plugin) (const struct clap_plugin_factory* factory,
                                           const clap_host_t* host, const char* plugin_id);
} clap_plugin_factory_t;

// The root of the interface and the type of the one symbol a host looks up in the library.
typedef struct clap_plugin_entry
{
    clap_version_t clap_version;
    bool (*init) (const char* plugin_path);
    void (*deinit) (void);
    const void* (*get_factory) (const char* factory_id);
} clap_plugin_entry_t;

//==============================================================================
static constexpr const char CLAP_EXT_AUDIO_PORTS[] = "clap.audio-ports";
static constexpr const char CLAP_PORT_MONO[] = "mono";
static constexpr const char CLAP_PORT_STEREO[] = "stereo";

enum
{
    CLAP_AUDIO_PORT_IS_MAIN = 1 << 0,
    CLAP_AUDIO_PORT_SUPPORTS_64BITS = 1 << 1,
    CLAP_AUDIO_PORT_PREFERS_64BITS = 1 << 2,
    CLAP_AUDIO_PORT_REQUIRES_COMMON_SAMPLE_SIZE = 1 << 3
};

typedef struct clap_audio_port_info
{
    clap_id id;
    char name[CLAP_NAME_SIZE];
    uint32_t flags;
    uint32_t channel_count;
    const char* port_type;
    // Id of the port in the other direction that may share its buffers with this one, or
    // CLAP_INVALID_ID for none.
    clap_id in_place_pair;
} clap_audio_port_info_t;

typedef struct clap_plugin_audio_ports
{
    uint32_t (*count) (const clap_plugin_t* plugin, bool is_input);
    bool (*get) (const clap_plugin_t* plugin, uint32_t index, bool is_input, clap_audio_port_info_t* info);
} clap_plugin_audio_ports_t;

//==============================================================================
static constexpr const char CLAP_EXT_PARAMS[] = "clap.params";

// Bits to be combined with OR in clap_param_info::flags, unlike the event types above, which are
// plain numbers.
enum
{
    CLAP_PARAM_IS_STEPPED = 1 << 0,
    CLAP_PARAM_IS_PERIODIC = 1 << 1,
    CLAP_PARAM_IS_HIDDEN = 1 << 2,
    CLAP_PARAM_IS_READONLY = 1 << 3,
    CLAP_PARAM_IS_BYPASS = 1 << 4,
    CLAP_PARAM_IS_AUTOMATABLE = 1 << 5,
    CLAP_PARAM_IS_AUTOMATABLE_PER_NOTE_ID = 1 << 6,
    CLAP_PARAM_IS_AUTOMATABLE_PER_KEY = 1 << 7,
    CLAP_PARAM_IS_AUTOMATABLE_PER_CHANNEL = 1 << 8,
    CLAP_PARAM_IS_AUTOMATABLE_PER_PORT = 1 << 9,
    CLAP_PARAM_IS_MODULATABLE = 1 << 10,
    CLAP_PARAM_IS_MODULATABLE_PER_NOTE_ID = 1 << 11,
    CLAP_PARAM_IS_MODULATABLE_PER_KEY = 1 << 12,
    CLAP_PARAM_IS_MODULATABLE_PER_CHANNEL = 1 << 13,
    CLAP_PARAM_IS_MODULATABLE_PER_PORT = 1 << 14,
    CLAP_PARAM_REQUIRES_PROCESS = 1 << 15
};

typedef uint32_t clap_param_info_flags;

typedef struct clap_param_info
{
    clap_id id;
    clap_param_info_flags flags;
    void* cookie;
    char name[CLAP_NAME_SIZE];
    char module[CLAP_PATH_SIZE];
    double min_value;
    double max_value;
    double default_value;
} clap_param_info_t;

typedef struct clap_plugin_params
{
    uint32_t (*count) (const clap_plugin_t* plugin);
    bool (*get_info) (const clap_plugin_t* plugin, uint32_t param_index, clap_param_info_t* param_info);
    bool (*get_value) (const clap_plugin_t* plugin, clap_id param_id, double* out_value);
    // The capacity counts the terminating zero, so the text itself can be at most capacity - 1
    // characters.
    bool (*value_to_text) (const clap_plugin_t* plugin, clap_id param_id, double value,
                           char* out_buffer, uint32_t out_buffer_capacity);
    bool (*text_to_value) (const clap_plugin_t* plugin, clap_id param_id,
                           const char* param_value_text, double* out_value);
    // Delivers parameter events when no process call is there to carry them.
    void (*flush) (const clap_plugin_t* plugin, const clap_input_events_t* in, const clap_output_events_t* out);
} clap_plugin_params_t;

//==============================================================================
// read/write return the number of bytes moved, 0 at the end of the stream, -1 on error.
typedef struct clap_istream
{
    void* ctx;
    int64_t (*read) (const struct clap_istream* stream, void* buffer, uint64_t size);
} clap_istream_t;

// A write may take fewer bytes than offered, so callers loop until the data is gone.
typedef struct clap_ostream
{
    void* ctx;
    int64_t (*write) (const struct clap_ostream* stream, const void* buffer, uint64_t size);
} clap_ostream_t;

static constexpr const char CLAP_EXT_STATE[] = "clap.state";

typedef struct clap_plugin_state
{
    bool (*save) (const clap_plugin_t* plugin, const clap_ostream_t* stream);
    bool (*load) (const clap_plugin_t* plugin, const clap_istream_t* stream);
} clap_plugin_state_t;

} // extern "C"

//==============================================================================
static_assert (sizeof (clap_version_t) == 12, "clap_version_t layout");
// Adds up as 4 + 4 + 2 + 2 + 4 with no padding, which holds for 32-bit targets too.
static_assert (sizeof (clap_event_header_t) == 16, "clap_event_header_t layout");

#if UINTPTR_MAX == UINT64_MAX
// The sizes below assume 8-byte pointers. Here that is 12 bytes of version, 4 of padding and nine
// pointers: 16 + 72 = 88.
static_assert (sizeof (clap_plugin_descriptor_t) == 88, "clap_plugin_descriptor_t layout");
static_assert (offsetof (clap_plugin_descriptor_t, id) == 16, "clap_plugin_descriptor_t layout");
static_assert (sizeof (clap_plugin_entry_t) == 40, "clap_plugin_entry_t layout");
static_assert (sizeof (clap_host_t) == 88, "clap_host_t layout");
static_assert (sizeof (clap_plugin_t) == 96, "clap_plugin_t layout");
static_assert (sizeof (clap_audio_buffer_t) == 32, "clap_audio_buffer_t layout");
static_assert (sizeof (clap_process_t) == 64, "clap_process_t layout");
static_assert (sizeof (clap_event_param_value_t) == 56, "clap_event_param_value_t layout");
static_assert (offsetof (clap_event_param_value_t, cookie) == 24, "clap_event_param_value_t layout");
// The key ends at byte 42 and a double needs an 8-byte boundary, so the value starts at 48.
static_assert (offsetof (clap_event_param_value_t, value) == 48, "clap_event_param_value_t layout");
static_assert (sizeof (clap_audio_port_info_t) == 288, "clap_audio_port_info_t layout");
static_assert (offsetof (clap_audio_port_info_t, port_type) == 272, "clap_audio_port_info_t layout");
static_assert (sizeof (clap_param_info_t) == 1320, "clap_param_info_t layout");
// Two 4-byte fields, an 8-byte cookie and the two text arrays: 16 + 256 + 1024 = 1296.
static_assert (offsetof (clap_param_info_t, min_value) == 1296, "clap_param_info_t layout");
#endif
