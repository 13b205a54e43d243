# cmake/math.cmake: the numeric modules (math, math.integer, cmath, _random, _statistics)
# live in their own folder. Their error-free sums and products and the special-value
# rules need every IEEE 754 operation rounded on its own: no fast-math, no contraction
# of multiply-adds.
file(GLOB KV_MATH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/math/*.cpp)
target_sources(kavrel316 PRIVATE ${KV_MATH_SOURCES})
set_source_files_properties(${KV_MATH_SOURCES} TARGET_DIRECTORY kavrel316
                            PROPERTIES COMPILE_OPTIONS "-fno-fast-math;-ffp-contract=off")
