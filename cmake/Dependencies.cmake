# JUCE comes from Debian's juce-modules-source package (GPL edition, juceaide included).
find_package(JUCE 7.0.5 CONFIG REQUIRED)

# Debian's JUCE uses the system's FreeType, libpng, libjpeg and zlib. They are linked
# in from Debian's static archives instead, so that the installer and the plug-ins
# need only the C and C++ run-time libraries: libjpeg.so.62 is not on every
# distribution, and a plug-in should not bring its own copies of these into someone
# else's host.
foreach(archive z freetype png16 jpeg brotlidec brotlicommon)
    find_library(BW_STATIC_${archive} "lib${archive}.a" REQUIRED)
endforeach()

# zlib also for the crc32 the tests use to compare unpacked files with their
# archive.
add_library(ZLIB::ZLIB INTERFACE IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES INTERFACE_LINK_LIBRARIES "${BW_STATIC_z}")

set_target_properties(pkgconfig_juce_graphics_LINUX_DEPS PROPERTIES INTERFACE_LINK_LIBRARIES
    "${BW_STATIC_freetype};${BW_STATIC_png16};${BW_STATIC_brotlidec};${BW_STATIC_brotlicommon};ZLIB::ZLIB;m")
set_target_properties(pkgconfig_JUCE_IMG_LINUX_DEPS PROPERTIES INTERFACE_LINK_LIBRARIES
    "${BW_STATIC_png16};${BW_STATIC_jpeg};ZLIB::ZLIB;m")

get_target_property(bw_juce_core_libraries juce_core INTERFACE_LINK_LIBRARIES)
list(TRANSFORM bw_juce_core_libraries REPLACE "^z$" "ZLIB::ZLIB")
set_target_properties(juce_core PROPERTIES INTERFACE_LINK_LIBRARIES "${bw_juce_core_libraries}")

# libdeflate inflates each archive entry in one call and computes its CRC-32.
# Linked statically, so the installer needs no library a desktop may lack.
find_path(LIBDEFLATE_INCLUDE_DIR libdeflate.h REQUIRED)
find_library(LIBDEFLATE_STATIC_LIBRARY NAMES libdeflate.a REQUIRED)
add_library(bw_libdeflate INTERFACE)
target_include_directories(bw_libdeflate INTERFACE "${LIBDEFLATE_INCLUDE_DIR}")
target_link_libraries(bw_libdeflate INTERFACE "${LIBDEFLATE_STATIC_LIBRARY}")

# GLib's key file parser reads Flatpak's metadata and override files as Flatpak
# does. Linked statically, with the PCRE2 it uses, like the libraries above.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BW_GLIB_FLAGS REQUIRED glib-2.0)
find_library(BW_STATIC_glib "libglib-2.0.a" REQUIRED)
find_library(BW_STATIC_pcre2 "libpcre2-8.a" REQUIRED)
find_package(Threads REQUIRED)
add_library(bw_glib INTERFACE)
target_include_directories(bw_glib INTERFACE ${BW_GLIB_FLAGS_INCLUDE_DIRS})
target_link_libraries(bw_glib INTERFACE "${BW_STATIC_glib}" "${BW_STATIC_pcre2}" Threads::Threads m)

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
