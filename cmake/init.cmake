# cmake/init.cmake: marks the build tree for the path calculation. A kvbuilddir.txt next
# to a program that runs the runtime names its platform library folder; two levels above
# that folder lies the source tree, whose Lib folder is then the standard library.
get_filename_component(KV_BUILD_PARENT ${CMAKE_BINARY_DIR} DIRECTORY)
if(KV_BUILD_PARENT STREQUAL CMAKE_SOURCE_DIR)
  set(KV_BUILDDIR_LINE ".")
else()
  # Any other layout: a folder two levels below the source tree stands in.
  set(KV_BUILDDIR_LINE "${CMAKE_SOURCE_DIR}/build/bin")
endif()
foreach(dir bin tests)
  file(WRITE ${CMAKE_BINARY_DIR}/${dir}/kvbuilddir.txt "${KV_BUILDDIR_LINE}\n")
endforeach()
