# Copies a manual page, naming the program's version in its title line:
#   cmake -DIN=<page> -DOUT=<page> -DVERSION=<version> -P man-version.cmake
# The page's .TH line names "velmo-update <version>"; whatever version the
# source writes there, the installed page names the one being built.
file(READ ${IN} page)
string(REGEX REPLACE "(\n|^)(\\.TH [^\n]*\")velmo-update [^\"]*\"" "\\1\\2velmo-update ${VERSION}\"" page "${page}")
if(NOT page MATCHES "(\n|^)\\.TH [^\n]*\"velmo-update ${VERSION}\"")
  message(FATAL_ERROR "${IN}: no .TH line naming \"velmo-update <version>\"")
endif()
file(WRITE ${OUT} "${page}")
