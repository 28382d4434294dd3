// The functions R calls through .C. Every argument points to an R
// vector's data; only its first element is read or written. None of them
// lets an exception escape or unwinds through R. A request that fails
// records its failure in the module state; R reads it with the .Call
// routine py_last_failure (FailureList.h).
#ifndef TARNVEL_MODULE_ENTRYPOINTS_H
#define TARNVEL_MODULE_ENTRYPOINTS_H

extern "C" {

// Runs code[0] in the instance named by identifier[0] (a null identifier
// array means the default instance). status[0]: 0 on success; -1 on failure,
// with message[0] pointing at the failure's text. code[0] null: does
// nothing.
void py_exec_code(char **code, char **identifier, int *status, char **message);

// Fetches variable name[0]. status[0]: 1 on success, value[0] pointing at
// the value's bytes (valid until the next request that reads a reply into
// the value buffer); 0 on failure, value[0] pointing at the failure's text.
// name[0] null: does nothing.
void py_get_var(char **name, char **identifier, int *status, char **value);

// Wrapper-script path for controllers created afterwards.
void py_init(char **path);

// Interpreter command for controllers created afterwards.
void py_set_default_exec(char **command);

// Interpreter command of one instance, creating its controller if needed;
// used only if that controller has not attempted its launch yet.
void py_set_exec(char **command, char **identifier);

// Ends every child (in identifier order) and forgets every instance.
void py_close(void);

// Ends the child of instance identifier[0] (a null array: the default
// instance) and forgets that instance, with the command set for it; the
// other instances are untouched. An unknown identifier: does nothing.
void py_close_instance(char **identifier);

// Where the child's standard output and error go, for instance
// identifier[0] (created if needed; used only by its start attempt) or, with
// py_set_default_output, for instances created afterwards: passThrough[0]
// zero relays them to R's console, non-zero leaves them on R's descriptors
// 1 and 2.
void py_set_output(int *passThrough, char **identifier);
void py_set_default_output(int *passThrough);

// count[0]: the number of instances.
void py_instance_count(int *count);

// The instance at position index[0] (0-based, in identifier order): its
// identifier and command (pointers valid until the next call that changes
// the instances), the process id of its child (0: none) and its state as
// this process sees it: 0 not started, 1 running, 2 ended, 3 failed to
// start. An index out of range writes nothing.
void py_instance_info(int *index, char **identifier, char **command, int *pid,
                      int *state);
}

#endif
