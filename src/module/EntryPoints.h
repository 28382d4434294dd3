// The six functions R calls through .C. Every argument points to an R
// vector's data; only its first element is read or written. None of them
// lets an exception escape or unwinds through R.
#ifndef TARNVEL_MODULE_ENTRYPOINTS_H
#define TARNVEL_MODULE_ENTRYPOINTS_H

extern "C" {

// Runs code[0] in the instance named by identifier[0] (a null identifier
// array means the default instance). status[0]: 0 on success; -1 on failure,
// with message[0] pointing at the error text. code[0] null: does nothing.
void py_exec_code(char **code, char **identifier, int *status, char **message);

// Fetches variable name[0]. status[0]: 1 on success, value[0] pointing at
// the value's bytes (valid until the next py_get_var); 0 on failure, value[0]
// pointing at the error text. name[0] null: does nothing.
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
}

#endif
