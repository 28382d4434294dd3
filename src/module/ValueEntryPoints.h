// The value routines R calls through .Call (doc/value-format.md, commands 4
// to 7). Each takes R objects as R passes them: `name`, `expr`, `fun` a
// string, `instance` a string or character(0) for the default instance,
// `textForm` TRUE or FALSE. The R functions in R/values.R check them first.
//
// Every routine returns list(status, result, warnings):
//   status 0  success; result the value (NULL for an assignment, a string
//             for eval's text form); warnings a character vector of what
//             the worker warned of
//   status 1  the request failed; result the failure, the list
//             py_last_failure returns (FailureList.h). A value with no form
//             in the format, or a string with no UTF-8 form, is refused
//             before anything is sent (kind "unsendable", the text saying
//             why); a reply that is no valid value message fails with
//             "Received bad value from python process: " and the reader's
//             reason (kind "bad_value"), the instance staying usable
// An R error (no memory for a vector) is raised as an R error once every
// C++ object of the routine is gone.
#ifndef TARNVEL_MODULE_VALUEENTRYPOINTS_H
#define TARNVEL_MODULE_VALUEENTRYPOINTS_H

#define STRICT_R_HEADERS
#define R_NO_REMAP
#include <Rinternals.h>

extern "C" {

// Binds `value` to the variable `name`.
SEXP py_assign_value(SEXP name, SEXP value, SEXP instance);

// The value of the variable `name`.
SEXP py_get_value(SEXP name, SEXP instance);

// The value of the Python expression `expr`, or with `textForm` TRUE the
// text py_get_var gives for it.
SEXP py_eval_value(SEXP expr, SEXP instance, SEXP textForm);

// The result of calling the Python callable at the dotted name `fun` with
// `args`, a list whose named elements are keyword arguments.
SEXP py_call_value(SEXP fun, SEXP args, SEXP instance);

// The quick forms of py_assign_value, py_eval_value and py_call_value,
// for the arguments R's functions usually pass: each answers NULL, having
// sent nothing, unless every argument is of the form R/values.R would pass
// on unchanged after its checks, and then is the request. `name` must be a
// name py_note_checked_name was given (one of the last few), `expr` and
// `fun` single strings, `instance` a single string (not character(0)),
// `convert` TRUE (the value) or FALSE (a reference), and `value` and each
// element of the list `args` NULL or an atomic vector without class or
// dimensions.
//
// py_assign_quick answers FALSE instead of NULL when it sends nothing, and
// NULL for a value assigned with nothing more to tell R (no failure, no
// warning and no error output of the child's to signal): the usual reply,
// which then needs no list made nor read.
SEXP py_assign_quick(SEXP name, SEXP value, SEXP instance);
SEXP py_eval_quick(SEXP expr, SEXP instance, SEXP convert);
SEXP py_call_quick(SEXP fun, SEXP args, SEXP instance);

// Notes `name`, which R has checked as a variable name py_assign may bind,
// among the last few that py_assign_quick accepts.
SEXP py_note_checked_name(SEXP name);

// Operation `operation` (OP_* of Protocol.h) on the list `operands`, the
// result in form `form` (EVAL_VALUE or EVAL_REFERENCE); references in the
// result convert their own results when `convert` is TRUE.
SEXP py_object_value(SEXP operation, SEXP form, SEXP operands, SEXP convert,
                     SEXP instance);

// Quick forms of py_object_value for `$` and for calling a reference, for
// the arguments R's methods usually pass: NULL, having sent nothing, unless
// `x` and `ref` are references (or functions made for one), `name` a single
// string, and `args` a list without names whose elements are NULL or atomic
// vectors without class or dimensions; then the request of py_object_value
// for OP_GETATTR on list(x, name), or OP_CALL on list(ref, args, list()),
// with the reference's own settings.
SEXP py_getattr_quick(SEXP x, SEXP name);
SEXP py_call_reference_quick(SEXP ref, SEXP args);

// What a reference holds: list(instance, id, type, callable, convert,
// problem), `problem` "" when it can be used now, else why not (the
// other fields NULL when its object is gone).
SEXP py_ref_info(SEXP ref);

// Keeps the R function that makes a callable's reference into an R
// function.
SEXP py_ref_setup(SEXP maker);

// How many released references wait to go to the instance's child.
SEXP py_pending_releases(SEXP instance);

// Tasks (src/module/Tasks.h). py_task_send sends a request and returns
// list(status, handle) at once: `kind` 0 runs the code `what`, 1 evaluates
// the expression `what` (`form` EVAL_VALUE or EVAL_REFERENCE), 2 calls
// the callable named `what` with the list `args`. py_task_state gives, per
// handle of the list `handles`, 0 running, 1 done, 2 failed or 3 unknown,
// reading the replies that have arrived and waiting for none;
// py_task_wait the same after waiting, at most `timeout` seconds (Inf: no
// limit), until none of them runs (`any` TRUE: until one of them does
// not), in one wait over every busy child.
// py_task_result: list(status, result, warnings) as the value routines
// give it, status 2 while the task runs.
SEXP py_task_send(SEXP kind, SEXP what, SEXP args, SEXP instance, SEXP form,
                  SEXP shown);
// The task handle itself is the R object of class "tarnvel_task", with the
// attributes "instance" (as given) and "what" (`shown`). py_task_collect
// waits as py_task_wait does and returns, per handle, the outcome as
// py_task_result gives it, NULL for a task still running.
SEXP py_task_collect(SEXP handles, SEXP timeout);
SEXP py_task_state(SEXP handles);
SEXP py_task_wait(SEXP handles, SEXP timeout, SEXP any);
SEXP py_task_result(SEXP handle);

// Starts the instances named by the character vector `instances` at
// once: every child is started, then the greetings are read as they come.
// list(status 0, failures), failures holding per instance NULL or the
// failure of its start.
SEXP py_start_many(SEXP instances);
}

#endif
