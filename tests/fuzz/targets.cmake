# The fuzz targets, built with clang's libFuzzer and AddressSanitizer over an
# instrumented copy of the core units (a static library, so each target links
# only the units it reaches). Expects QUORVANEL_ROOT and PkgConfig::DEPS.
# The layers the targets' parsers live in and every layer below them. The
# proxy's upper layers and the daemon sit above every parser: no target
# reaches them, so the static library would compile them only to leave them
# out of every link. A target that needs another layer names it here.
set(FUZZ_LAYERS core config net http cache conn pages policy access admin scan proxy/icp)
set(FUZZ_CORE_SOURCES "")
set(FUZZ_INCLUDE_DIRS "")
foreach(layer ${FUZZ_LAYERS})
  file(GLOB layer_sources CONFIGURE_DEPENDS ${QUORVANEL_ROOT}/src/${layer}/*.cc)
  list(APPEND FUZZ_CORE_SOURCES ${layer_sources})
  list(APPEND FUZZ_INCLUDE_DIRS ${QUORVANEL_ROOT}/src/${layer})
endforeach()
add_library(fuzzcore STATIC ${FUZZ_CORE_SOURCES})
target_include_directories(fuzzcore PUBLIC ${FUZZ_INCLUDE_DIRS})
target_compile_options(fuzzcore PUBLIC -fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer -gline-tables-only)
target_link_libraries(fuzzcore PUBLIC PkgConfig::DEPS heimdal::gssapi Threads::Threads ${CMAKE_DL_LIBS})

set(FUZZ_TARGETS header chunk url html journal credentials cookie form icp icap orvex_mx orvex_hint obscuring urlbl spnego config)
foreach(name ${FUZZ_TARGETS})
  add_executable(fuzz_${name} ${CMAKE_CURRENT_LIST_DIR}/fuzz_${name}.cc)
  target_link_libraries(fuzz_${name} PRIVATE fuzzcore)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address)
endforeach()
target_compile_definitions(fuzz_journal PRIVATE SOURCE_DIR="${QUORVANEL_ROOT}")
target_compile_definitions(fuzz_config PRIVATE SOURCE_DIR="${QUORVANEL_ROOT}")
target_include_directories(fuzz_config PRIVATE ${QUORVANEL_ROOT}/tests/unit)

# The image filter's reader of an image's size, a plain part of the plug-in.
add_executable(fuzz_image_extent ${CMAKE_CURRENT_LIST_DIR}/fuzz_image_extent.cc
                                 ${QUORVANEL_ROOT}/modules/pixsieve/pixsieve_extent.cc)
target_include_directories(fuzz_image_extent PRIVATE ${QUORVANEL_ROOT}/modules/pixsieve)
target_compile_options(fuzz_image_extent PRIVATE -fsanitize=fuzzer,address -fno-omit-frame-pointer -gline-tables-only)
target_link_options(fuzz_image_extent PRIVATE -fsanitize=fuzzer,address)
list(APPEND FUZZ_TARGETS image_extent)
