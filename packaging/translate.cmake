# Merges the catalogues' translations into the desktop entry or the AppStream
# metainfo with gettext's own tooling (msgfmt --desktop / --xml, in its mode
# for all languages at once):
#   cmake -DMODE=desktop|xml -DTEMPLATE=<file> -DOUT=<file> -DPO_DIR=<dir>
#         -DLANGUAGES=de,fr -DMSGFMT=<msgfmt> [-DITS_DIR=<dir>] -P translate.cmake
# The languages come from the build's list: msgfmt reads them from a LINGUAS
# file beside copies of the catalogues. ITS_DIR is the data directory whose
# its/ holds the rules for metainfo (msgfmt finds them there).
string(REPLACE "," ";" languages "${LANGUAGES}")
set(work ${OUT}.po)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
string(REPLACE ";" "\n" linguas "${languages}")
file(WRITE ${work}/LINGUAS "${linguas}\n")
foreach(language IN LISTS languages)
  file(COPY_FILE ${PO_DIR}/${language}.po ${work}/${language}.po)
endforeach()
if(MODE STREQUAL "desktop")
  set(command ${MSGFMT} --desktop)
else()
  set(command ${CMAKE_COMMAND} -E env GETTEXTDATADIRS=${ITS_DIR} ${MSGFMT} --xml -L metainfo)
endif()
execute_process(COMMAND ${command} --template=${TEMPLATE} -d ${work} -o ${OUT}
                RESULT_VARIABLE rc ERROR_VARIABLE error)
file(REMOVE_RECURSE ${work})
if(NOT rc EQUAL 0 OR error)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "msgfmt (${MODE}) failed for ${TEMPLATE}: ${error}")
endif()
