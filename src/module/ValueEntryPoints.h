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
}

#endif
