# One INTERFACE target carries the installer's sources and JUCE settings; the
# application and the test executable both link it, so each source is listed once.

add_library(bw_installer_code INTERFACE)

target_sources(bw_installer_code INTERFACE
    "${CMAKE_SOURCE_DIR}/Source/BundleArchive.cpp"
    "${CMAKE_SOURCE_DIR}/Source/BundleInstaller.cpp"
    "${CMAKE_SOURCE_DIR}/Source/BundleLock.cpp"
    "${CMAKE_SOURCE_DIR}/Source/DestinationSettings.cpp"
    "${CMAKE_SOURCE_DIR}/Source/FlushQueue.cpp"
    "${CMAKE_SOURCE_DIR}/Source/HostSearchPaths.cpp"
    "${CMAKE_SOURCE_DIR}/Source/InstallPass.cpp"
    "${CMAKE_SOURCE_DIR}/Source/InstallSteps.cpp"
    "${CMAKE_SOURCE_DIR}/Source/InstalledState.cpp"
    "${CMAKE_SOURCE_DIR}/Source/LoadCheck.cpp"
    "${CMAKE_SOURCE_DIR}/Source/LookAndFeel.cpp"
    "${CMAKE_SOURCE_DIR}/Source/MainComponent.cpp"
    "${CMAKE_SOURCE_DIR}/Source/panel_changelog.cpp"
    "${CMAKE_SOURCE_DIR}/Source/panel_settings.cpp"
    "${CMAKE_SOURCE_DIR}/Source/panel_support.cpp"
    "${CMAKE_SOURCE_DIR}/Source/RunningHosts.cpp"
    "${CMAKE_SOURCE_DIR}/Source/SandboxedHosts.cpp"
    "${CMAKE_SOURCE_DIR}/Source/XEventQueueWatch.cpp"
    "${CMAKE_SOURCE_DIR}/Source/ZipReader.cpp")

target_include_directories(bw_installer_code INTERFACE "${CMAKE_SOURCE_DIR}/Source")

configure_file("${CMAKE_SOURCE_DIR}/Source/ProductInfo.h.in"
               "${CMAKE_BINARY_DIR}/generated/ProductInfo.h" @ONLY)
target_include_directories(bw_installer_code INTERFACE "${CMAKE_BINARY_DIR}/generated")

target_compile_definitions(bw_installer_code INTERFACE
    JUCE_APPLICATION_NAME_STRING="bw_installer"
    JUCE_APPLICATION_VERSION_STRING="${PROJECT_VERSION}")

# Each function and object in a section of its own, so that the linker keeps only
# what the program reaches, as the plug-ins are built. On the code target, so that
# the benchmark's paint counts are of the same code as the installer's.
target_compile_options(bw_installer_code INTERFACE -ffunction-sections -fdata-sections)
target_link_options(bw_installer_code INTERFACE LINKER:--gc-sections)

target_link_libraries(bw_installer_code INTERFACE
    bw_glib
    bw_installer_data
    bw_gui_modules
    bw_libdeflate
    ZLIB::ZLIB)

juce_add_gui_app(bw_installer
    PRODUCT_NAME "bw_installer"
    VERSION "${PROJECT_VERSION}"
    COMPANY_NAME "Brindlewood")

target_sources(bw_installer PRIVATE "${CMAKE_SOURCE_DIR}/Source/Main.cpp")
target_link_libraries(bw_installer PRIVATE bw_installer_code)

# The catalogue is carried whole, as listed, though the program reads only some of
# its files: its lookup by name, which reaches every file, is kept as a root.
target_link_options(bw_installer PRIVATE "LINKER:--undefined=_ZN10BinaryData16getNamedResourceEPKcRi")

# The linker's account of what went in, which the notices test reads.
target_link_options(bw_installer PRIVATE "LINKER:-Map=${CMAKE_CURRENT_BINARY_DIR}/bw_installer.map")
