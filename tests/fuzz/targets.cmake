# The fuzz targets, built with clang's libFuzzer and AddressSanitizer over an
# instrumented copy of the core units (a static library, so each target links
# only the units it reaches). Expects QUORVANEL_ROOT and PkgConfig::DEPS.
file(GLOB FUZZ_CORE_SOURCES CONFIGURE_DEPENDS ${QUORVANEL_ROOT}/src/*/*.cc)
list(REMOVE_ITEM FUZZ_CORE_SOURCES ${QUORVANEL_ROOT}/src/daemon/main.cc)
file(GLOB src_entries LIST_DIRECTORIES true ${QUORVANEL_ROOT}/src/*)
set(FUZZ_INCLUDE_DIRS "")
foreach(entry ${src_entries})
  if(IS_DIRECTORY ${entry})
    list(APPEND FUZZ_INCLUDE_DIRS ${entry})
  endif()
endforeach()
add_library(fuzzcore STATIC ${FUZZ_CORE_SOURCES})
target_include_directories(fuzzcore PUBLIC ${FUZZ_INCLUDE_DIRS})
target_compile_options(fuzzcore PUBLIC -fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer -g)
target_link_libraries(fuzzcore PUBLIC PkgConfig::DEPS Threads::Threads ${CMAKE_DL_LIBS})

set(FUZZ_TARGETS header chunk url html journal credentials cookie form icp icap)
foreach(name ${FUZZ_TARGETS})
  add_executable(fuzz_${name} ${CMAKE_CURRENT_LIST_DIR}/fuzz_${name}.cc)
  target_link_libraries(fuzz_${name} PRIVATE fuzzcore)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address)
endforeach()
target_compile_definitions(fuzz_journal PRIVATE SOURCE_DIR="${QUORVANEL_ROOT}")
