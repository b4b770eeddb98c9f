# Vigilon.exe carries no application manifest: Windows 8 and later then report version 6.2 to it,
# which the Windows classification relies on, and its controls keep the classic look.
#
# Some MinGW-w64 distributions have GCC link default-manifest.o (a manifest that declares every
# supported system) into each program when it finds one. An empty object of that name in a
# folder handed over with -B is found first and takes its place. Debian's toolchain has none;
# the shadow costs nothing there and keeps the build the same elsewhere.
set(VIGILON_NO_MANIFEST_DIR "${CMAKE_BINARY_DIR}/no-default-manifest")
if(NOT EXISTS "${VIGILON_NO_MANIFEST_DIR}/default-manifest.o")
  file(WRITE "${VIGILON_NO_MANIFEST_DIR}/empty.c" "/* Stands in for the toolchain's default manifest. */\n")
  execute_process(
    COMMAND "${CMAKE_C_COMPILER}" -c "${VIGILON_NO_MANIFEST_DIR}/empty.c"
            -o "${VIGILON_NO_MANIFEST_DIR}/default-manifest.o"
    RESULT_VARIABLE vigilon_no_manifest_result)
  if(NOT vigilon_no_manifest_result EQUAL 0)
    message(FATAL_ERROR "Cannot build the empty default-manifest.o")
  endif()
endif()
add_link_options("-B${VIGILON_NO_MANIFEST_DIR}/")

find_program(VIGILON_PYTHON3 python3 REQUIRED)

# Adds the test <target>_no_manifest: the built program must carry no RT_MANIFEST resource.
function(vigilon_check_no_manifest target)
  add_test(NAME ${target}_no_manifest
           COMMAND "${VIGILON_PYTHON3}" "${PROJECT_SOURCE_DIR}/cmake/check_no_manifest.py"
                   "$<TARGET_FILE:${target}>")
endfunction()
