# What `cmake --install <build> --prefix <dir>` puts where a framework's build finds it: the three
# deliverables, libtovkit's header and pkg-config file, and the README the header points at. The
# stand-ins for what the machine lacks (the service process, the virtual sensor preloaded in place of
# libusb) only on request, for trying a framework's road without a sensor: with the option, or as
# component "standins" of any build (which is how the install test reaches them).
option(TOV_INSTALL_STANDINS "Install the stand-in service and the virtual sensor too" OFF)

install(TARGETS sensor tovplug RUNTIME DESTINATION bin)
install(TARGETS tovkit LIBRARY DESTINATION lib)
install(FILES ${CMAKE_SOURCE_DIR}/wrappers/fprint/libtovkit.h DESTINATION include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/libtovkit.pc.in ${CMAKE_BINARY_DIR}/libtovkit.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/libtovkit.pc DESTINATION lib/pkgconfig)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/libtovkit)

set(standins_default EXCLUDE_FROM_ALL)
if(TOV_INSTALL_STANDINS)
  set(standins_default)
endif()
install(TARGETS tcsfpservice RUNTIME DESTINATION bin COMPONENT standins ${standins_default})
install(TARGETS sim_usb_preload LIBRARY DESTINATION lib COMPONENT standins ${standins_default})
