# cmake/io.cmake: the `_io` module lives in its own folder; its sources join the core library.
file(GLOB KV_IO_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/_io/*.cpp)
target_sources(kavrel316 PRIVATE ${KV_IO_SOURCES})
