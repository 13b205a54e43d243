# The module-initialisation probe libraries (_multiphaseprobe.kvd and _singlephaseprobe.kvd, next
# to the console program): each is loaded by the tests under many module names, one per entry
# point. Built with every build and never installed; only the entry points are exported.
foreach(probe _multiphaseprobe _singlephaseprobe)
  string(SUBSTRING ${probe} 1 -1 stem)
  file(GLOB probe_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/${probe}/*.cpp)
  if(NOT probe_sources)
    continue()
  endif()
  add_library(${probe} MODULE ${probe_sources})
  target_link_libraries(${probe} PRIVATE kavrel316)
  if(NOT KV_SANITIZE)
    target_link_options(${probe} PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(${probe} PROPERTIES PREFIX "" SUFFIX ".kvd" CXX_VISIBILITY_PRESET hidden
                        VISIBILITY_INLINES_HIDDEN ON
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endforeach()
