# lld links the large test binaries several times faster than the default
# linker, which counts when a warm compiler cache leaves little but linking.
find_program(QUORVANEL_LLD ld.lld)
if(QUORVANEL_LLD)
  add_link_options(-fuse-ld=lld)
endif()
