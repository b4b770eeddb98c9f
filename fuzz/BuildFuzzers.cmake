# Configures a clang tree of the project with the fuzz targets on, and builds those alone
# (TARGETS, separated by commas).
string(REPLACE "," ";" targets "${TARGETS}")
# A new tree is made for Ninja where it is installed: the libraries' sources compile side by side
# instead of each library waiting for the one it links; a tree that exists keeps its generator.
set(generator)
find_program(ninja ninja)
if(ninja AND NOT EXISTS ${BINARY}/CMakeCache.txt)
  set(generator -G Ninja)
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} ${generator} -DCMAKE_C_COMPILER=${CC}
          -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIGILON_SANITIZE=ON
          -DVIGILON_FUZZ=ON
          # Line tables are all that a finding's stack trace needs; full debug information costs
          # a tenth of this tree's compile time. -O1, as libFuzzer's own guide builds: the runs
          # are short, and -O2 costs this tree, the longest step of the suite, far more.
          "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"
          "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configuring the fuzz tree failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} --target ${targets} -j2
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "building the fuzz targets failed")
endif()
