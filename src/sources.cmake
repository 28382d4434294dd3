# The module's source files, relative to src/: the R-free core and the
# files that tie it to R. The R package build lists the same files as
# objects in src/Makevars; the native suite's test "makevars_lists_the_sources"
# keeps the two lists in step.
set(TARNVEL_CORE_SOURCES
  controller/Failure.cpp
  controller/PyControllerLaunch.cpp
  controller/PyControllerNested.cpp
  controller/PyControllerReadLine.cpp
  controller/PyControllerRequests.cpp
  controller/RegionTransport.cpp
  controller/ReplyWait.cpp
  controller/ResultLine.cpp
  controller/ValueBuffer.cpp
  controller/ValueReader.cpp
  controller/ValueWriter.cpp
  module/ModuleState.cpp
  module/Registry.cpp
  module/Tasks.cpp
  module/RequestEntryPoints.cpp
  module/ConfigEntryPoints.cpp
  module/InstanceEntryPoints.cpp
  platform/PlatformCommon.cpp)
if(WIN32)
  list(APPEND TARNVEL_CORE_SOURCES platform/PlatformWindows.cpp)
else()
  list(APPEND TARNVEL_CORE_SOURCES platform/PlatformPosix.cpp)
endif()

# Built only by R's package build: they call R.
set(TARNVEL_R_SOURCES
  Registration.cpp
  module/RHost.cpp
  module/RRequests.cpp
  module/RUnwindBoundary.cpp
  module/RValueEncoder.cpp
  module/RValueSink.cpp
  module/References.cpp
  module/ValueEntryPoints.cpp
  module/FailureList.cpp)
