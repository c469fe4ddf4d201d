# Checks that the platform library exports the platform surface and the
# control interface and none of its own internals:
#   cmake -DLIBRARY=<file> -P library_exports.cmake
# A symbol that names anything in an internal namespace (its own name, a
# parameter, a template argument) fails the check unless every such name in
# it is one of the few exported on purpose: the platform's and the control
# interface's own names in those namespaces, and the stand-in's routines
# its tests call (marked SIM_EXPORTED in the library's headers).
set(internal_namespaces "sim::nt::" "sim::win32::" "sim::com::" "sim::hw::k4::" "sim::hw::dsp::" "sim::portcls::" "sim::vcl::")
set(allowed
  # platform surface: how a module declares its resources (module_resources.h)
  sim::win32::RegisterModuleResources sim::win32::ResourceString sim::win32::VersionString
  sim::win32::VersionResource sim::win32::ResourceTable
  # control interface: the port-class view (control/portcls.h) and the
  # MIDI pin client (portcls/midi_pins.h)
  sim::portcls::IsAdapterDevice sim::portcls::StartRoutineCalled sim::portcls::IsStarted
  sim::portcls::SubdeviceNames sim::portcls::MaxObjects sim::portcls::HasPowerManagement
  sim::portcls::DevicePower sim::portcls::SetDevicePower sim::portcls::MidiPin sim::portcls::MidiPinOpen
  sim::portcls::MidiPinSetState sim::portcls::MidiPinWrite sim::portcls::MidiPinTake sim::portcls::MidiPinClose
  # the stand-in's own routines its tests call (SIM_EXPORTED)
  sim::nt::CreateDriverObject sim::nt::DeleteDriverObject sim::nt::CreateFileObject sim::nt::DispatcherLock
  sim::nt::DeadlineOf sim::nt::WaitOnDispatcher sim::nt::AddWatchLocked sim::nt::RemoveWatchLocked sim::nt::SignalWatch sim::nt::ManualDeadline sim::nt::DeviceInterfaceSymbolicLink
  sim::win32::ThreadOf)
# What must stay exported: a platform routine, a control routine, and the
# type information of what the library throws for modules and tests to
# catch (without it a catch in another module does not match).
set(required "KeBugCheckEx" "sim::ThrowOnBugCheck::ThrowOnBugCheck()" "typeinfo for sim::BugCheckError"
  "typeinfo for sim_seh::Exception" "typeinfo for CUnknown" "typeinfo for Exception" "typeinfo for EAbort")

execute_process(COMMAND nm -D --defined-only -C ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm could not read ${LIBRARY}")
endif()
# Demangled names hold ';' only inside operator names; keep lines whole.
string(REPLACE ";" "<semicolon>" listing "${listing}")
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
# What a special symbol (type information, a thunk) is about follows its prefix.
set(special "^((typeinfo name|typeinfo|vtable|VTT|construction vtable|guard variable) for ")
string(APPEND special "|(non-virtual |virtual |covariant return )?thunk to )+")
set(exported "")
set(internal "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" symbol "${line}")
  string(REGEX REPLACE "@.*$" "" symbol "${symbol}")
  list(APPEND exported "${symbol}")
  string(REGEX REPLACE "${special}" "" name "${symbol}")
  foreach(allowed_name IN LISTS allowed)
    string(REGEX REPLACE "${allowed_name}([^A-Za-z0-9_]|$)" "\\1" name "${name}")
  endforeach()
  foreach(namespace IN LISTS internal_namespaces)
    string(FIND "${name}" "${namespace}" at)
    if(NOT at EQUAL -1)
      list(APPEND internal "${symbol}")
      break()
    endif()
  endforeach()
endforeach()
set(missing "")
foreach(symbol IN LISTS required)
  list(FIND exported "${symbol}" at)
  if(at EQUAL -1)
    list(APPEND missing "${symbol}")
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "${LIBRARY} does not export:\n  ${text}")
endif()
if(internal)
  list(LENGTH internal count)
  list(JOIN internal "\n  " text)
  message(FATAL_ERROR "${LIBRARY} exports ${count} internal symbols:\n  ${text}")
endif()
