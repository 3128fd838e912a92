# BW_SANITIZERS builds every target of the project (the installer, the tests, the
# demo plug-ins and the moduleinfo tool) with AddressSanitizer and
# UndefinedBehaviorSanitizer; scripts/test-sanitizers.sh runs the tests that way.
# Included before any target is made, so the flags reach all of them.

option(BW_SANITIZERS "Build every target with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(BW_SANITIZERS)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
        message(FATAL_ERROR "BW_SANITIZERS needs GCC or Clang")
    endif()

    set(BW_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer)
    add_compile_options(${BW_SANITIZER_FLAGS})
    add_link_options(${BW_SANITIZER_FLAGS})
endif()
