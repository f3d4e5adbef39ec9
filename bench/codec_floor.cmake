# The stage-timing and codec-floor helper that bench/compare.py runs when it
# has been built. Included from bench/CMakeLists.txt.
add_executable(codec_floor ${CMAKE_CURRENT_LIST_DIR}/codec_floor.cc)
target_link_libraries(codec_floor PRIVATE tessary_core)
target_include_directories(codec_floor SYSTEM PRIVATE ${STB_INCLUDE_DIR})
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(codec_floor PRIVATE -Wall -Wextra)
endif()
