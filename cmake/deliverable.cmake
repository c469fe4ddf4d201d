# A module (program or library) as a Windows module behaves: it exports
# exactly its entry points, and its own references bind inside it, so no
# program it is loaded into can interpose them and each copy of it that a
# further process loads keeps its own data. GCC's unique symbols (statics of
# inline functions and templates) would be one object for every copy and
# would keep a module from unloading, so its sources are built without them.
function(nxk4_module_link target)
  cmake_parse_arguments(M "" "" "EXPORTS" ${ARGN})
  list(JOIN M_EXPORTS "; " exports)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_exports.map)
  file(WRITE ${script} "{ global: ${exports}; local: *; };\n")
  target_compile_options(${target} PRIVATE -fno-gnu-unique)
  target_link_options(${target} PRIVATE -Wl,--version-script=${script} -Wl,-Bsymbolic -Wl,--no-undefined)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()

# Each deliverable is compiled once into an object library; a static library
# of those objects is what its unit tests link, and the loadable module (when
# the deliverable has its entry points yet) carries the package's file name.
# A deliverable may depend on `sim` and `nxk4_shared` only.
function(nxk4_deliverable name)
  cmake_parse_arguments(D "" "MODULE_FILE" "SOURCES;MODULE_SOURCES;MODULE_EXPORTS" ${ARGN})
  add_library(${name}_objects OBJECT ${D_SOURCES})
  target_link_libraries(${name}_objects PUBLIC sim nxk4_shared)
  target_include_directories(${name}_objects PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  add_library(${name} STATIC $<TARGET_OBJECTS:${name}_objects>)
  target_link_libraries(${name} PUBLIC sim nxk4_shared)
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  if(D_MODULE_FILE)
    add_library(${name}_module MODULE ${D_MODULE_SOURCES} $<TARGET_OBJECTS:${name}_objects>)
    target_link_libraries(${name}_module PRIVATE sim nxk4_shared)
    set_target_properties(${name}_module PROPERTIES PREFIX "" SUFFIX "" OUTPUT_NAME ${D_MODULE_FILE}
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
    target_compile_options(${name}_objects PRIVATE -fno-gnu-unique)
    nxk4_module_link(${name}_module EXPORTS ${D_MODULE_EXPORTS})
  endif()
endfunction()

# One test program per folder of tests; every TEST becomes a CTest case.
function(nxk4_test name)
  cmake_parse_arguments(T "" "PROCESSORS" "SOURCES;LIBS" ${ARGN})
  if(NOT T_PROCESSORS)
    set(T_PROCESSORS 1)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 PROCESSORS ${T_PROCESSORS})
endfunction()
