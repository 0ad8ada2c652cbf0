# The fuzz targets, built with clang's libFuzzer and AddressSanitizer over an
# instrumented copy of the core units (a static library, so each target links
# only the units it reaches). Expects QUORVANEL_ROOT and PkgConfig::DEPS.
# Every layer's folder, the proxy's sub-folders included.
file(GLOB_RECURSE FUZZ_CORE_SOURCES CONFIGURE_DEPENDS ${QUORVANEL_ROOT}/src/*.cc)
list(REMOVE_ITEM FUZZ_CORE_SOURCES ${QUORVANEL_ROOT}/src/daemon/main.cc)
file(GLOB_RECURSE src_headers ${QUORVANEL_ROOT}/src/*.h)
set(FUZZ_INCLUDE_DIRS "")
foreach(header ${src_headers})
  get_filename_component(entry ${header} DIRECTORY)
  list(APPEND FUZZ_INCLUDE_DIRS ${entry})
endforeach()
list(REMOVE_DUPLICATES FUZZ_INCLUDE_DIRS)
add_library(fuzzcore STATIC ${FUZZ_CORE_SOURCES})
target_include_directories(fuzzcore PUBLIC ${FUZZ_INCLUDE_DIRS})
target_compile_options(fuzzcore PUBLIC -fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer -g)
target_link_libraries(fuzzcore PUBLIC PkgConfig::DEPS Threads::Threads ${CMAKE_DL_LIBS})

set(FUZZ_TARGETS header chunk url html journal credentials cookie form icp icap obscuring)
foreach(name ${FUZZ_TARGETS})
  add_executable(fuzz_${name} ${CMAKE_CURRENT_LIST_DIR}/fuzz_${name}.cc)
  target_link_libraries(fuzz_${name} PRIVATE fuzzcore)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address)
endforeach()
target_compile_definitions(fuzz_journal PRIVATE SOURCE_DIR="${QUORVANEL_ROOT}")
