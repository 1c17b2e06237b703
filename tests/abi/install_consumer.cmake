# Installs the build into WORK_DIR/prefix, then builds and runs the consumer
# program once through pkg-config and once through find_package(dova3s).
file(REMOVE_RECURSE ${WORK_DIR})
set(PREFIX ${WORK_DIR}/prefix)
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
file(GLOB_RECURSE pcs ${PREFIX}/*/dova3s.pc)
list(GET pcs 0 pc)
get_filename_component(pcdir ${pc} DIRECTORY)
get_filename_component(libdir ${pcdir} DIRECTORY)

set(ENV{PKG_CONFIG_PATH} ${pcdir})
run(pkg-config --cflags --libs dova3s)
string(STRIP "${LAST_OUT}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(cc -o ${WORK_DIR}/via_pkgconfig ${SRC_DIR}/main.c ${flags})
set(ENV{LD_LIBRARY_PATH} ${libdir})
run(${WORK_DIR}/via_pkgconfig)
if(NOT LAST_OUT MATCHES "^1\\.0\\.0 {\"Version\":3")
  message(FATAL_ERROR "unexpected output: ${LAST_OUT}")
endif()

run(${CMAKE_COMMAND} -S ${SRC_DIR} -B ${WORK_DIR}/cmake-build -DCMAKE_PREFIX_PATH=${PREFIX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/consumer)
