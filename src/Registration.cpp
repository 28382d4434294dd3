// Registers the .C and .Call routines with R and turns off lookup of any other
// symbol, so R can reach only these. It sits at the top of src/, where R
// expects a package's sources, and the module code in subdirectories.
#define STRICT_R_HEADERS
#define R_NO_REMAP
#include <R.h>
#include <R_ext/Rdynload.h>

#include "module/EntryPoints.h"
#include "module/FailureList.h"
#include "module/ModuleState.h"
#include "module/RHost.h"
#include "module/RRequests.h"
#include "module/RUnwindBoundary.h"
#include "module/ValueEntryPoints.h"

namespace {

const R_CMethodDef kCMethods[] = {
    {"py_exec_code", reinterpret_cast<DL_FUNC>(&py_exec_code), 4, nullptr},
    {"py_get_var", reinterpret_cast<DL_FUNC>(&py_get_var), 4, nullptr},
    {"py_init", reinterpret_cast<DL_FUNC>(&py_init), 1, nullptr},
    {"py_set_default_exec", reinterpret_cast<DL_FUNC>(&py_set_default_exec), 1,
     nullptr},
    {"py_set_exec", reinterpret_cast<DL_FUNC>(&py_set_exec), 2, nullptr},
    {"py_close", reinterpret_cast<DL_FUNC>(&py_close), 0, nullptr},
    {"py_close_instance", reinterpret_cast<DL_FUNC>(&py_close_instance), 1,
     nullptr},
    {"py_set_output", reinterpret_cast<DL_FUNC>(&py_set_output), 2, nullptr},
    {"py_set_default_output", reinterpret_cast<DL_FUNC>(&py_set_default_output),
     1, nullptr},
    {"py_instance_count", reinterpret_cast<DL_FUNC>(&py_instance_count), 1,
     nullptr},
    {"py_instance_info", reinterpret_cast<DL_FUNC>(&py_instance_info), 5,
     nullptr},
    {nullptr, nullptr, 0, nullptr}};

const R_CallMethodDef kCallMethods[] = {
    {"py_assign_value", reinterpret_cast<DL_FUNC>(&py_assign_value), 3},
    {"py_get_value", reinterpret_cast<DL_FUNC>(&py_get_value), 2},
    {"py_eval_value", reinterpret_cast<DL_FUNC>(&py_eval_value), 3},
    {"py_call_value", reinterpret_cast<DL_FUNC>(&py_call_value), 3},
    {"py_assign_quick", reinterpret_cast<DL_FUNC>(&py_assign_quick), 3},
    {"py_eval_quick", reinterpret_cast<DL_FUNC>(&py_eval_quick), 3},
    {"py_call_quick", reinterpret_cast<DL_FUNC>(&py_call_quick), 3},
    {"py_getattr_quick", reinterpret_cast<DL_FUNC>(&py_getattr_quick), 2},
    {"py_call_reference_quick",
     reinterpret_cast<DL_FUNC>(&py_call_reference_quick), 2},
    {"py_note_checked_name", reinterpret_cast<DL_FUNC>(&py_note_checked_name),
     1},
    {"py_last_failure", reinterpret_cast<DL_FUNC>(&py_last_failure), 0},
    {"py_take_error_output", reinterpret_cast<DL_FUNC>(&py_take_error_output),
     0},
    {"py_object_value", reinterpret_cast<DL_FUNC>(&py_object_value), 5},
    {"py_ref_info", reinterpret_cast<DL_FUNC>(&py_ref_info), 1},
    {"py_ref_setup", reinterpret_cast<DL_FUNC>(&py_ref_setup), 1},
    {"py_pending_releases", reinterpret_cast<DL_FUNC>(&py_pending_releases), 1},
    {"py_r_setup", reinterpret_cast<DL_FUNC>(&py_r_setup), 1},
    {"py_task_send", reinterpret_cast<DL_FUNC>(&py_task_send), 6},
    {"py_task_collect", reinterpret_cast<DL_FUNC>(&py_task_collect), 2},
    {"py_task_state", reinterpret_cast<DL_FUNC>(&py_task_state), 1},
    {"py_task_wait", reinterpret_cast<DL_FUNC>(&py_task_wait), 3},
    {"py_task_result", reinterpret_cast<DL_FUNC>(&py_task_result), 1},
    {"py_start_many", reinterpret_cast<DL_FUNC>(&py_start_many), 1},
    {nullptr, nullptr, 0}};

} // namespace

extern "C" void R_init_Tarnvel(DllInfo *dll) {
  R_registerRoutines(dll, kCMethods, kCallMethods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  // Controllers created from now on write to R's console and notice R's
  // interrupts.
  tarnvel::moduleState().host = &tarnvel::rHost();
  // The value routines turn R errors into C++ exceptions with this token.
  tarnvel::initUnwindToken();
}
