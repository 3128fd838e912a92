# JUCE comes from Debian's juce-modules-source package (GPL edition, juceaide included).
find_package(JUCE 7.0.5 CONFIG REQUIRED)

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
