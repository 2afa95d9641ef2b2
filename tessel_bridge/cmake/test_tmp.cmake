# The tests' own temporary folders (the package's CMakeLists.txt, tessel_test_tmpdir):
#   cmake -DSTEP=setup -DROOT=DIR -P test_tmp.cmake   makes DIR/NAME for each NAME in DIR.list
#   cmake -DSTEP=check -DROOT=DIR -P test_tmp.cmake   fails naming each file left in DIR/NAME,
#                                                     and empties them
file(STRINGS ${ROOT}.list names)
if(STEP STREQUAL "setup")
  foreach(name ${names})
    file(MAKE_DIRECTORY ${ROOT}/${name})
  endforeach()
  return()
endif()

set(left "")
foreach(name ${names})
  file(GLOB entries LIST_DIRECTORIES true RELATIVE ${ROOT}/${name} ${ROOT}/${name}/*)
  if(entries)
    list(JOIN entries " " entries)
    string(APPEND left "\n  ${name}: ${entries}")
    file(REMOVE_RECURSE ${ROOT}/${name})
    file(MAKE_DIRECTORY ${ROOT}/${name})
  endif()
endforeach()
if(left)
  message(FATAL_ERROR "Tests left files in their temporary folders (TMPDIR), now removed:${left}")
endif()
