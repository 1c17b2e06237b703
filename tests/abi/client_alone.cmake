# The player side links no server code: neither the client core nor the
# ground floor it stands on names the server's libraries, and no player
# binary defines a symbol the server's archive defines.
#   -DCLIENT_LIBS=... -DBASE_LIBS=... (their link libraries, ';'-separated)
#   -DCORE=<libdova3s_core.a> -DBINS=<player binaries, ';'-separated> -DNM=<nm>
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

foreach(lib IN LISTS CLIENT_LIBS BASE_LIBS)
  if(lib MATCHES "^(dova3s_core|dova3s|dova3s::dova3s)$")
    message(FATAL_ERROR "the player side links ${lib}")
  endif()
endforeach()

# The names nm lists with a type matching types. Of the server's archive
# only strong definitions count: inline functions and templates (weak) are
# compiled into both sides from shared headers.
function(symbols file types out)
  run(${NM} ${ARGN} --defined-only ${file})
  string(REGEX MATCHALL "[0-9a-f]+ ${types} [^\n]+" lines "${LAST_OUT}")
  list(TRANSFORM lines REPLACE "^[0-9a-f]+ ${types} " "")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

symbols(${CORE} "[TDBR]" core -g)
list(LENGTH core ncore)
if(ncore LESS 20)
  message(FATAL_ERROR "only ${ncore} symbols read from ${CORE}")
endif()
foreach(bin IN LISTS BINS)
  symbols(${bin} "[A-Za-z]" have)
  set(found "")
  foreach(s IN LISTS core)
    if(s IN_LIST have)
      list(APPEND found "${s}")
    endif()
  endforeach()
  if(found)
    message(FATAL_ERROR "${bin} carries server code: ${found}")
  endif()
endforeach()
message(STATUS "player side free of server code: ${BINS}")
