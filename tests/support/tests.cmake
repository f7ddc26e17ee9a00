# The offline world (support/offline_world.*): what it serves that is costly to make is built here,
# once per build tree: the Java stand-ins (Forge installer, authentication agent, game) compiled
# with the JDK 17's javac and packed with its jar tool, the tiny native library of the Linux
# natives jar, and a Java 17 runtime archive made with jlink.
set(VELTRIN_WORLD_DIR ${CMAKE_CURRENT_BINARY_DIR}/world)
set(VELTRIN_WORLD_SRC ${CMAKE_CURRENT_LIST_DIR}/world)

find_program(VELTRIN_JAVAC NAMES javac
  PATHS /usr/lib/jvm/java-17-openjdk-amd64/bin /usr/lib/jvm/java-17-openjdk-arm64/bin
  NO_DEFAULT_PATH)
find_program(VELTRIN_JAVAC NAMES javac)
if(NOT VELTRIN_JAVAC)
  message(FATAL_ERROR "The tests need a JDK 17 (Debian package openjdk-17-jdk-headless)")
endif()
file(REAL_PATH ${VELTRIN_JAVAC} veltrin_javac_real)
get_filename_component(VELTRIN_JDK_BIN ${veltrin_javac_real} DIRECTORY)
execute_process(COMMAND ${veltrin_javac_real} -version OUTPUT_VARIABLE veltrin_javac_version
  ERROR_VARIABLE veltrin_javac_version)
if(NOT veltrin_javac_version MATCHES "javac 17[.]")
  message(FATAL_ERROR "The tests need a JDK 17 (openjdk-17-jdk-headless); ${VELTRIN_JAVAC} is "
    "${veltrin_javac_version}")
endif()
foreach(tool java jar jlink)
  if(NOT EXISTS ${VELTRIN_JDK_BIN}/${tool})
    message(FATAL_ERROR "The JDK in ${VELTRIN_JDK_BIN} has no ${tool}")
  endif()
endforeach()

file(GLOB_RECURSE veltrin_world_java CONFIGURE_DEPENDS ${VELTRIN_WORLD_SRC}/java/*.java)
add_custom_command(OUTPUT ${VELTRIN_WORLD_DIR}/classes.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${VELTRIN_WORLD_DIR}/classes
  COMMAND ${VELTRIN_JDK_BIN}/javac --release 17 -nowarn -d ${VELTRIN_WORLD_DIR}/classes
          ${veltrin_world_java}
  COMMAND ${CMAKE_COMMAND} -E touch ${VELTRIN_WORLD_DIR}/classes.stamp
  DEPENDS ${veltrin_world_java}
  COMMENT "Compiling the offline world's Java stand-ins")

set(veltrin_classes ${VELTRIN_WORLD_DIR}/classes)
add_custom_command(OUTPUT ${VELTRIN_WORLD_DIR}/game.jar
  COMMAND ${VELTRIN_JDK_BIN}/jar --create --file ${VELTRIN_WORLD_DIR}/game.jar
          --main-class veltrin.world.game.GameStandIn
          -C ${veltrin_classes} veltrin/world/game -C ${veltrin_classes} veltrin/world/JsonText.class
  DEPENDS ${VELTRIN_WORLD_DIR}/classes.stamp)
# The installer carries the game stand-in and writes it as the Forge library.
add_custom_command(OUTPUT ${VELTRIN_WORLD_DIR}/installer.jar
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VELTRIN_WORLD_DIR}/installer-res
  COMMAND ${CMAKE_COMMAND} -E copy ${VELTRIN_WORLD_DIR}/game.jar
          ${VELTRIN_WORLD_DIR}/installer-res/forge-universal.jar
  COMMAND ${VELTRIN_JDK_BIN}/jar --create --file ${VELTRIN_WORLD_DIR}/installer.jar
          --main-class veltrin.world.installer.InstallerStandIn
          -C ${veltrin_classes} veltrin/world/installer
          -C ${veltrin_classes} veltrin/world/JsonText.class
          -C ${VELTRIN_WORLD_DIR}/installer-res forge-universal.jar
  DEPENDS ${VELTRIN_WORLD_DIR}/classes.stamp ${VELTRIN_WORLD_DIR}/game.jar)
# Written only when it changes, so a new configure does not remake the agent (whose digest the
# demo build is configured with).
file(CONFIGURE OUTPUT ${VELTRIN_WORLD_DIR}/agent.mf
  CONTENT "Premain-Class: veltrin.world.agent.AgentStandIn\n")
add_custom_command(OUTPUT ${VELTRIN_WORLD_DIR}/agent.jar
  COMMAND ${VELTRIN_JDK_BIN}/jar --create --file ${VELTRIN_WORLD_DIR}/agent.jar
          --manifest ${VELTRIN_WORLD_DIR}/agent.mf -C ${veltrin_classes} veltrin/world/agent
  DEPENDS ${VELTRIN_WORLD_DIR}/classes.stamp ${VELTRIN_WORLD_DIR}/agent.mf)
# Built without the project's flags (no sanitizer runtime), so any JVM can load it.
add_custom_command(OUTPUT ${VELTRIN_WORLD_DIR}/liblwjgl.so
  COMMAND ${CMAKE_C_COMPILER} -shared -fPIC -O2 -s -o ${VELTRIN_WORLD_DIR}/liblwjgl.so
          ${VELTRIN_WORLD_SRC}/native.c
  DEPENDS ${VELTRIN_WORLD_SRC}/native.c)
# The slow one (about 20 s): only rebuilt when the script or the module list changes or the
# archive is deleted. The desktop module lets the game stand-in open its window in the demo.
set(veltrin_runtime_modules java.base,java.desktop,java.instrument,java.logging)
file(CONFIGURE OUTPUT ${VELTRIN_WORLD_DIR}/runtime-modules.txt CONTENT "${veltrin_runtime_modules}\n")
add_custom_command(OUTPUT ${VELTRIN_WORLD_DIR}/java17-runtime.tar.gz
  COMMAND ${VELTRIN_WORLD_SRC}/make_runtime.sh ${VELTRIN_JDK_BIN}/jlink
          ${veltrin_runtime_modules} ${VELTRIN_WORLD_DIR}/runtime
          ${VELTRIN_WORLD_DIR}/java17-runtime.tar.gz
  DEPENDS ${VELTRIN_WORLD_SRC}/make_runtime.sh ${VELTRIN_WORLD_DIR}/runtime-modules.txt
  COMMENT "Making the offline world's Java 17 runtime with jlink")

add_custom_target(veltrin_world DEPENDS
  ${VELTRIN_WORLD_DIR}/game.jar ${VELTRIN_WORLD_DIR}/installer.jar ${VELTRIN_WORLD_DIR}/agent.jar
  ${VELTRIN_WORLD_DIR}/liblwjgl.so ${VELTRIN_WORLD_DIR}/java17-runtime.tar.gz)
add_dependencies(veltrin_test_support veltrin_world)
target_compile_definitions(veltrin_test_support PUBLIC
  VELTRIN_WORLD_BUILD_DIR="${VELTRIN_WORLD_DIR}"
  VELTRIN_WORLD_JAVA="${VELTRIN_JDK_BIN}/java")

# The game stand-in's window on the world's runtime, under Xvfb (and its headless behaviour).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME gui.game_stand_in_window
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/gui/game_window.py ${VELTRIN_WORLD_DIR})
set_tests_properties(gui.game_stand_in_window PROPERTIES LABELS gui TIMEOUT 1200)
