# The bundle folder (Zembra.app) with tools/x86_64/{bin,lib} beside the
# program. The tool lookup skips group- or world-writable folders, so their
# modes are set to 0755 here rather than left to the umask (under umask 002
# the bundled tools would vanish). Folders made earlier are corrected too.
#
# Included by the build, or run on its own:
#   cmake -DTAMRISK_BUNDLE_DIR=<folder> -P cmake/BundleLayout.cmake
function(tamrisk_bundle_layout bundle_dir)
  set(folders ${bundle_dir} ${bundle_dir}/tools ${bundle_dir}/tools/x86_64
              ${bundle_dir}/tools/x86_64/bin ${bundle_dir}/tools/x86_64/lib)
  file(MAKE_DIRECTORY ${folders})
  file(CHMOD ${folders} DIRECTORY_PERMISSIONS
       OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND TAMRISK_BUNDLE_DIR)
  tamrisk_bundle_layout(${TAMRISK_BUNDLE_DIR})
endif()
