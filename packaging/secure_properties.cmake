# Patches what wixl cannot express into the built package (cmake -P):
# - SecureCustomProperties: a per-machine install passes only secure public
#   properties from the command line to the installation; wixl ignores
#   Secure="yes" and breaks when the list is declared next to MajorUpgrade;
# - the File table's versions, which wixl leaves empty, so that the programs
#   count as versioned files;
# - the type of the crash dumps' "DumpFolder" values (REG_EXPAND_SZ, "#%" in
#   the Registry table), which wixl writes as plain strings.
# Input: MSI, MSIBUILD, VERSION, SECURE and PROGRAMS (comma-separated),
# DUMP_FOLDER.
string(REPLACE "," ";" secure "WIX_DOWNGRADE_DETECTED,WIX_UPGRADE_DETECTED,${SECURE}")
string(REPLACE "," ";" programs "${PROGRAMS}")
function(patch query)
  execute_process(COMMAND ${MSIBUILD} ${MSI} -q "${query}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "msibuild could not patch ${MSI} (${query}): ${result}")
  endif()
endfunction()

list(JOIN secure ";" joined)
patch("UPDATE `Property` SET `Value` = '${joined}' WHERE `Property` = 'SecureCustomProperties'")
foreach(program IN LISTS programs)
  patch("UPDATE `File` SET `Version` = '${VERSION}.0' WHERE `File` = '${program}.exe'")
  patch("DELETE FROM `MsiFileHash` WHERE `File_` = '${program}.exe'")
endforeach()
patch("UPDATE `Registry` SET `Value` = '#%${DUMP_FOLDER}' WHERE `Name` = 'DumpFolder'")
