# Two builds of one commit give the same bytes, whoever builds it, wherever, whenever
# (scripts/check-reproducible.sh checks it).
#
# BW_REPRODUCIBLE (the release command turns it on): no build folder in any binary.
# __FILE__ and debug data name files relative to the source or the build folder; the
# build folder is named last, so that one inside the source folder is taken out whole.
# It is off by default because a compiler cache cannot share objects between folders
# whose paths are written into the flags.
option(BW_REPRODUCIBLE "Map the source and build folders out of every binary" OFF)
if(BW_REPRODUCIBLE)
    add_compile_options(
        "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/="
        "-ffile-prefix-map=${CMAKE_BINARY_DIR}/=")
endif()

# Dates that reach a file (the payload archives' entries) come from SOURCE_DATE_EPOCH
# when it is set, else in a reproducible build from the commit, else they are fixed,
# so that a commit alone does not make a working build pack and embed the payload
# again. The compiler reads SOURCE_DATE_EPOCH itself for __DATE__ and __TIME__,
# which JUCE uses: the release command sets it.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(BW_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
elseif(NOT BW_REPRODUCIBLE)
    set(BW_SOURCE_DATE_EPOCH 946684800)
else()
    execute_process(COMMAND git -C "${CMAKE_SOURCE_DIR}" log -1 --format=%ct
        OUTPUT_VARIABLE BW_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE bw_git_result ERROR_QUIET)
    if(NOT bw_git_result EQUAL 0 OR BW_SOURCE_DATE_EPOCH STREQUAL "")
        set(BW_SOURCE_DATE_EPOCH 946684800)
    endif()
endif()

# A file that changes with the date, so that what is stamped with it is made again.
file(WRITE "${CMAKE_BINARY_DIR}/generated/source_date_epoch.new" "${BW_SOURCE_DATE_EPOCH}\n")
file(COPY_FILE "${CMAKE_BINARY_DIR}/generated/source_date_epoch.new"
    "${CMAKE_BINARY_DIR}/generated/source_date_epoch" ONLY_IF_DIFFERENT)
