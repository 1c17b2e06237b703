# Builds the library self-contained (tests and benchmarks off, GoogleTest and
# Google Benchmark made unfindable, so neither is needed) and runs the ABI
# checks on the result, with NEEDED held to the C library's objects.
file(REMOVE_RECURSE ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

run(${CMAKE_COMMAND} -S ${SRC_DIR} -B ${WORK_DIR} -DCMAKE_BUILD_TYPE=Release
    -DDOVA3S_STATIC_DEPS=ON -DBUILD_TESTING=OFF -DDOVA3S_BENCH=OFF
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
    "-DCMAKE_PREFIX_PATH=${PREFIX_PATH}")
run(${CMAKE_COMMAND} --build ${WORK_DIR} --parallel 4)

load_cache(${WORK_DIR} READ_WITH_PREFIX SUB_ DOVA3S_YYJSON_STATIC)
set(allowed "libc.so,libm.so,libdl.so,ld-linux")
if(NOT SUB_DOVA3S_YYJSON_STATIC)
  message(STATUS "only a shared yyjson here: libyyjson may be needed")
  string(APPEND allowed ",libyyjson.so")
endif()
set(ENV{DOVA3S_ABI_SO} ${WORK_DIR}/libdova3s.so)
set(ENV{DOVA3S_ABI_NEEDED} ${allowed})
run(${ABI_TEST} --gtest_brief=1)
message(STATUS "${LAST_OUT}")
