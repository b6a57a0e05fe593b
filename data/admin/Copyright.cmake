# The packages' copyright file, filled in with what the packager set when
# configuring: VEL_PACKAGE_COPYRIGHT (years and holders) and
# VEL_PACKAGE_LICENSE (the licence's short name; empty while the project
# has stated none). A licence Debian keeps in /usr/share/common-licenses
# (GPL-2, GPL-2+, Apache-2.0, ...) is referred to there; any other needs
# VEL_PACKAGE_LICENSE_FILE, whose text the file then carries.
#
# The build includes this file; `cmake -DTEMPLATE=... -DOUTPUT=...
# -DCOPYRIGHT=... -DLICENSE=... -DLICENSE_FILE=... -P Copyright.cmake`
# writes the same file on its own.

# The licence sentence and text for `license` (see above); an error for a
# licence that is neither common nor given as a file.
function(vel_copyright_license out license licenseFile commonLicenses)
  if(license STREQUAL "")
    set(text "The project has not stated a licence for them yet; this file will\nname it once it has.")
  else()
    # "GPL-2+" means GPL-2 or later: its text is that of GPL-2.
    string(REGEX REPLACE "\\+$" "" base "${license}")
    if(licenseFile STREQUAL "" AND NOT base MATCHES "[/ ]" AND EXISTS "${commonLicenses}/${base}")
      string(CONCAT text "They are distributed under the licence ${license}.\n\n"
             "On Debian systems the complete text of this licence is in\n${commonLicenses}/${base}.")
    elseif(NOT licenseFile STREQUAL "")
      if(NOT EXISTS "${licenseFile}")
        message(FATAL_ERROR "VEL_PACKAGE_LICENSE_FILE: cannot read ${licenseFile}")
      endif()
      if(NOT CMAKE_SCRIPT_MODE_FILE)
        # An edited licence text writes the file anew.
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${licenseFile}")
      endif()
      file(READ "${licenseFile}" body)
      string(STRIP "${body}" body)
      string(CONCAT text "They are distributed under the licence ${license},\nwhose text follows.\n\n" "${body}")
    else()
      message(FATAL_ERROR "VEL_PACKAGE_LICENSE ${license} is not in ${commonLicenses}: "
                          "name its text with -DVEL_PACKAGE_LICENSE_FILE=PATH")
    endif()
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Writes `output` from `template` with the notice and the licence.
function(vel_write_copyright template output copyright license licenseFile)
  if(copyright STREQUAL "")
    message(FATAL_ERROR "VEL_PACKAGE_COPYRIGHT is empty: name the years and the holders")
  endif()
  set(VEL_COPYRIGHT_NOTICE "${copyright}")
  vel_copyright_license(VEL_COPYRIGHT_LICENSE "${license}" "${licenseFile}" /usr/share/common-licenses)
  configure_file("${template}" "${output}" @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  vel_write_copyright("${TEMPLATE}" "${OUTPUT}" "${COPYRIGHT}" "${LICENSE}" "${LICENSE_FILE}")
endif()
