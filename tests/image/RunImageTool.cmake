# Runs velmo-image check on IMAGE and compares its exit status with EXPECT_RC
# and its output with the texts in EXPECT (separated by |). TOOL may be another
# program whose `check FILE` checks an image (velmo-update-cli); ARGS, words
# separated by commas, replaces `check` before the file (--yes,update,--image).
# With DESCRIPTION, IMAGE is first built from it; with MAKE_EMPTY, IMAGE is an
# empty file; with COPY_FROM, a copy of that file. EXTEND_TO then makes IMAGE
# that many bytes long (sparse: the added bytes read as zeros and take no disk
# space; a shorter size cuts the file).
# PIPE hands IMAGE to the tool through a pipe instead of by name. With OUTPUT,
# `velmo-image build IMAGE -o OUTPUT` runs instead of check; when it fails,
# OUTPUT must not exist. DATA_LIMIT caps the tool's data memory (bytes), so a
# tool that holds its whole input fails. A file made here is removed after.
get_filename_component(directory ${IMAGE} DIRECTORY)
file(MAKE_DIRECTORY ${directory})
set(made OFF)
if(MAKE_EMPTY)
  file(WRITE ${IMAGE} "")
  set(made ON)
endif()
if(COPY_FROM)
  configure_file(${COPY_FROM} ${IMAGE} COPYONLY)
  set(made ON)
endif()
if(DESCRIPTION)
  execute_process(COMMAND ${TOOL} build ${DESCRIPTION} -o ${IMAGE}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building ${IMAGE} failed (${rc}):\n${out}${err}")
  endif()
endif()
if(EXTEND_TO)
  execute_process(COMMAND truncate -s ${EXTEND_TO} ${IMAGE} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot extend ${IMAGE} to ${EXTEND_TO} bytes")
  endif()
  set(made ON)
endif()

set(tool ${TOOL})
if(DATA_LIMIT)
  set(tool prlimit --data=${DATA_LIMIT} -- ${TOOL})
endif()
if(OUTPUT)
  file(REMOVE ${OUTPUT})
  execute_process(COMMAND ${tool} build ${IMAGE} -o ${OUTPUT}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
elseif(PIPE)
  execute_process(COMMAND cat ${IMAGE} COMMAND ${tool} check /dev/stdin
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
else()
  set(words check)
  if(ARGS)
    string(REPLACE "," ";" words "${ARGS}")
  endif()
  execute_process(COMMAND ${tool} ${words} ${IMAGE} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
endif()
if(made)
  file(REMOVE ${IMAGE})
endif()
message("${out}${err}")
if(NOT rc EQUAL EXPECT_RC)
  message(FATAL_ERROR "exit status ${rc}, expected ${EXPECT_RC}")
endif()
if(OUTPUT AND NOT rc EQUAL 0 AND EXISTS ${OUTPUT})
  message(FATAL_ERROR "${OUTPUT} was written although the build failed")
endif()
string(REPLACE "|" ";" texts "${EXPECT}")
foreach(text IN LISTS texts)
  string(FIND "${out}${err}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing in the output: ${text}")
  endif()
endforeach()
