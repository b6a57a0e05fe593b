# Velserver(8) from its template: the line ".\\" settings list" becomes the
# settings list SettingsList printed.
file(READ ${TEMPLATE} page)
file(READ ${SETTINGS} settings)
string(FIND "${page}" ".\\\" settings list\n" at)
if(at LESS 0)
  message(FATAL_ERROR "${TEMPLATE} has no settings marker")
endif()
string(REPLACE ".\\\" settings list\n" "${settings}" page "${page}")
file(WRITE ${OUTPUT} "${page}")
