# Fuzz entries: each tests/fuzz/<name>_fuzz.cpp of a library defines LLVMFuzzerTestOneInput, seeded by
# the files in tests/fuzz/corpus/<name>/. With TEVRA_FUZZ (a clang build with the sanitizer flags that
# scripts/fuzz passes) each entry becomes the libFuzzer executable <prefix>_<name>_fuzz; in the test
# build CTest replays its corpus through the same entry, driven by tests/support/fuzz/replay_main.cpp.
include_guard(GLOBAL)
option(TEVRA_FUZZ "Build the libFuzzer executables (clang only; scripts/fuzz configures this)" OFF)

# tevra_add_fuzz_targets(<prefix> <library dir> LIBS <libs...>)
function(tevra_add_fuzz_targets prefix lib_dir)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  set(lib ${CMAKE_SOURCE_DIR}/${lib_dir})
  set(dir ${lib}/tests/fuzz)
  file(GLOB entries CONFIGURE_DEPENDS ${dir}/*_fuzz.cpp)
  foreach(src ${entries})
    get_filename_component(n ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" name ${n})
    if(TEVRA_FUZZ)
      set(exe ${prefix}_${n})
      add_executable(${exe} ${src})
      target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
      set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz/bin)
      # scripts/fuzz finds the targets and their seeds here.
      file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${exe}.corpus "${dir}/corpus/${name}\n")
    elseif(TEVRA_BUILD_TESTS)
      set(exe ${prefix}_${n}_replay)
      add_executable(${exe} ${src} ${CMAKE_SOURCE_DIR}/tests/support/fuzz/replay_main.cpp)
      add_test(NAME ${prefix}_fuzz_corpus_${name} COMMAND ${exe} ${dir}/corpus/${name})
      set_tests_properties(${prefix}_fuzz_corpus_${name} PROPERTIES LABELS "${prefix};fuzz")
    else()
      continue()
    endif()
    # Entries may reach the library's internal headers: some parsers have no public entry of their own.
    target_include_directories(${exe} PRIVATE ${lib}/tests ${lib}/src)
    target_link_libraries(${exe} PRIVATE ${A_LIBS})
  endforeach()
endfunction()
