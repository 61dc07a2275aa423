function(tavorin_add_if_present dir)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
    add_subdirectory(${dir})
  endif()
endfunction()

# The agent's modules, one folder each under src/agent, tests/agent and
# bench/agent, from the bottom up. `main` comes last: it links the executable
# from the others.
set(TAVORIN_AGENT_MODULES
  log state files network discovery http mobile_trust mobile upgrade updates api main)

# Adds the present module folders of the current agent tree.
function(tavorin_add_agent_modules)
  foreach(module IN LISTS TAVORIN_AGENT_MODULES)
    tavorin_add_if_present(${module})
  endforeach()
endfunction()

# tavorin_test(<name> SOURCES ... LIBS ... [TSAN] [NETNS | MOUNTS | SHARDS n] [LONG] [LABELS ...])
# TSAN marks the test for the ThreadSanitizer pass of the test command. SHARDS
# runs a long binary as n tests <name>.0 ... that ctest can run side by side,
# each with every n-th of its cases (GoogleTest's sharding). The time limit only
# catches a hang; LONG raises it for a binary whose tests fill large histories
# (up to the stored limits), which take minutes under a sanitizer on a busy
# machine.
function(tavorin_test name)
  cmake_parse_arguments(T "TSAN;NETNS;MOUNTS;LONG" "SHARDS" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  set(labels ${T_LABELS})
  if(T_TSAN)
    list(APPEND labels tsan)
    add_dependencies(tavorin_tsan_tests ${name})
  endif()
  if(T_NETNS)
    # In a network namespace of its own (tests/support/netns-run.sh).
    list(APPEND labels netns)
    add_test(NAME ${name}
      COMMAND ${PROJECT_SOURCE_DIR}/tests/support/netns-run.sh $<TARGET_FILE:${name}>)
  elseif(T_MOUNTS)
    # In a mount namespace of its own, where it mounts small filesystems
    # (tests/support/mounts-run.sh, tests/support/small_fs.hpp).
    list(APPEND labels mounts)
    add_test(NAME ${name}
      COMMAND ${PROJECT_SOURCE_DIR}/tests/support/mounts-run.sh $<TARGET_FILE:${name}>)
  elseif(NOT T_SHARDS)
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set(limit 300)
  if(T_LONG)
    set(limit 1200)
  endif()
  if(T_SHARDS)
    math(EXPR last "${T_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${name}.${shard} COMMAND ${name})
      set_tests_properties(${name}.${shard} PROPERTIES LABELS "${labels}" TIMEOUT ${limit}
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${shard}")
    endforeach()
    return()
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${limit})
endfunction()

# tavorin_bench(<name> SOURCES ... LIBS ...)
function(tavorin_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# tavorin_fuzz_target(<name> SOURCE <file> LIBS ...)
# With TAVORIN_FUZZ a libFuzzer binary fuzz_<name>; with the tests, a replay of
# the seed corpus fuzz/corpus/<name> through the same entry point as a test.
function(tavorin_fuzz_target name)
  cmake_parse_arguments(F "" "SOURCE" "LIBS" ${ARGN})
  if(TAVORIN_FUZZ)
    add_executable(fuzz_${name} ${F_SOURCE})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  endif()
  if(TAVORIN_TESTS)
    add_executable(replay_${name} ${F_SOURCE} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(replay_${name} PRIVATE ${F_LIBS})
    add_test(NAME replay_${name}
      COMMAND replay_${name} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(replay_${name} PROPERTIES LABELS fuzz TIMEOUT 120)
  endif()
endfunction()
