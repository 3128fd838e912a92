# JUCE comes from Debian's juce-modules-source package (GPL edition, juceaide included).
find_package(JUCE 7.0.5 CONFIG REQUIRED)

# zlib's crc32, to check unpacked files against their archive (JUCE keeps its own
# zlib private).
find_package(ZLIB REQUIRED)

if(BW_BUILD_TESTS)
    find_package(GTest REQUIRED)
endif()

# Settings every JUCE target of this project shares.
add_library(bw_juce_settings INTERFACE)
target_compile_definitions(bw_juce_settings INTERFACE
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_STRICT_REFCOUNTEDPOINTER=1)

# The JUCE modules and flags of a window of this project: the installer, and the
# bare window that the start-up benchmark measures it against.
add_library(bw_gui_modules INTERFACE)
target_link_libraries(bw_gui_modules INTERFACE
    bw_juce_settings
    juce::juce_core
    juce::juce_data_structures
    juce::juce_events
    juce::juce_graphics
    juce::juce_gui_basics
    juce::juce_gui_extra
    juce::juce_recommended_config_flags
    juce::juce_recommended_warning_flags)
