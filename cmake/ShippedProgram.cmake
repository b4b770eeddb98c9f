# How the shipped program is linked, beyond the options of the whole Windows build.
#
# vigilon_shipped_link(<target>):
# - every linker warning is an error: ld only warns when it cannot merge two resources (".rsrc
#   merge failure: duplicate leaf") and then links the program without one of them;
# - sections nothing refers to are dropped (the whole build compiles with -ffunction-sections
#   and -fdata-sections for that);
# - a Release build is stripped: the symbols and the static runtimes' debugging sections made
#   up more than half of the file;
# - the linker writes its map beside the program, <target>.map, for the checks below and for
#   anyone asking where the bytes go.
function(vigilon_shipped_link target)
  target_link_options(${target} PRIVATE -Wl,--fatal-warnings -Wl,--gc-sections
                      "-Wl,-Map,${CMAKE_CURRENT_BINARY_DIR}/${target}.map"
                      $<$<CONFIG:Release,MinSizeRel>:-s>)
endfunction()

# Adds the test <target>_no_iostreams: the program links nothing of libstdc++'s iostreams and
# locales: one string stream would bring close to 900 KiB, four times the program.
function(vigilon_check_no_iostreams target)
  add_test(NAME ${target}_no_iostreams
           COMMAND sh "${PROJECT_SOURCE_DIR}/cmake/check_no_iostreams.sh"
                   "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
endfunction()
