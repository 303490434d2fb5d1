# Where clang is present, the decoders also run under libFuzzer for a bounded number of inputs.
find_program(VEXO_CLANGXX NAMES clang++ clang++-14)
if(VEXO_CLANGXX AND EXISTS /usr/include/stb/stb_image.h)
  add_test(NAME IconDecodeFuzz.LibFuzzerRunsClean
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/fuzz/run_fuzz.sh ${VEXO_CLANGXX} ${CMAKE_SOURCE_DIR}
            ${CMAKE_BINARY_DIR}/fuzz-decode)
  set_tests_properties(IconDecodeFuzz.LibFuzzerRunsClean PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
