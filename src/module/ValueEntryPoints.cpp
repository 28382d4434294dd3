// The .Call routines of the value commands: take R's arguments, encode the
// value or arguments, make the request, and build the reply's R object.
#include "ValueEntryPoints.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../controller/Bytes.h"
#include "../controller/ErrorTexts.h"
#include "../controller/Protocol.h"
#include "../controller/Utf8.h"
#include "../controller/ValueFormat.h"
#include "FailureList.h"
#include "ModuleState.h"
#include "RHost.h"
#include "RUnwindBoundary.h"
#include "RValueEncoder.h"
#include "RValueSink.h"
#include "References.h"

namespace tarnvel {
namespace {

// The module state's controller lookup and value buffer, as the routines
// below use them.
PyController *getNamedInstance(const std::string &identifier) {
  return &moduleState().controllerFor(identifier);
}
ValueBuffer &s_valueBuffer = moduleState().valueBuffer;

// Runs a routine's body at the R unwind boundary (callBoundary): a C++
// exception out of it (std::bad_alloc, or a length no container can hold)
// becomes a failure of which nothing beyond the kind and the text is known.
template <typename F> SEXP valueRoutine(F &&body) {
  return callBoundary(std::forward<F>(body), []() -> SEXP {
    moduleState().recordOutOfMemory();
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(result, 0, Rf_ScalarInteger(1));
    SET_VECTOR_ELT(result, 1, failureList(moduleState().lastFailure));
    SET_VECTOR_ELT(result, 2, Rf_allocVector(STRSXP, 0));
    UNPROTECT(1);
    return result;
  });
}

// The routines' result, list(status, result, warnings); see
// ValueEntryPoints.h.
SEXP reply(int status, SEXP result,
           const std::vector<std::string> *warnings = nullptr) {
  return unwindProtect([&]() -> SEXP {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(out, 1, result);
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(status));
    R_xlen_t n =
        warnings != nullptr ? static_cast<R_xlen_t>(warnings->size()) : 0;
    SEXP shown = Rf_allocVector(STRSXP, n);
    SET_VECTOR_ELT(out, 2, shown);
    for (R_xlen_t i = 0; i < n; ++i) {
      const std::string &text = (*warnings)[i];
      std::size_t size = std::strlen(text.c_str()); // to a zero byte, if any
      SET_STRING_ELT(
          shown, i,
          Rf_mkCharLenCE(text.data(), static_cast<int>(size), CE_UTF8));
    }
    UNPROTECT(1);
    return out;
  });
}

// A reply whose result is the string `text` (to its first zero byte).
SEXP textReply(int status, const char *text, cetype_t encoding = CE_UTF8) {
  SEXP result = unwindProtect(
      [&]() -> SEXP { return Rf_ScalarString(Rf_mkCharCE(text, encoding)); });
  return reply(status, result);
}

// A failed request's reply: status 1, the result the failure recorded in
// the module state, as py_last_failure returns it.
SEXP failureReply() {
  SEXP failure = unwindProtect(
      []() -> SEXP { return failureList(moduleState().lastFailure); });
  return reply(1, failure);
}
SEXP failureReply(PyController &controller) {
  moduleState().recordFailure(controller);
  return failureReply();
}

// A string argument as UTF-8; "" for character(0), which names the
// default instance. An ASCII string is its own UTF-8 (R never marks one
// with an encoding), so only others are translated, which may raise an R
// error and so runs at the unwind boundary.
std::string utf8Argument(SEXP x) {
  if (TYPEOF(x) != STRSXP || XLENGTH(x) == 0)
    return std::string();
  SEXP s = STRING_ELT(x, 0);
  if (s == NA_STRING)
    return std::string();
  const char *chars = CHAR(s);
  std::size_t size = static_cast<std::size_t>(LENGTH(s));
  bool ascii = false;
  utf8::invalidAt(reinterpret_cast<const unsigned char *>(chars), size, &ascii);
  if (ascii)
    return std::string(chars, size);
  unwindProtect([&]() -> SEXP {
    chars = Rf_translateCharUTF8(s);
    return R_NilValue;
  });
  return std::string(chars);
}

// A value refused before anything was sent.
SEXP refusalReply(const std::string &refusal, const std::string &instance,
                  bool staleReference = false) {
  moduleState().recordFailure(staleReference ? FailureKind::StaleReference
                                             : FailureKind::Unsendable,
                              refusal, instance);
  return failureReply();
}

// A TEXT field: u64 byte count, little-endian, then the bytes.
std::string textField(const std::string &text) {
  std::string field;
  bytes::appendText(field, text);
  return field;
}

// A whole message for `value`: version, the value, no warnings. False with
// `refusal` set when part of the value has no form in the format.
// References in it must belong to `target`'s child (`stale` tells a
// reference refused for that).
bool encodeMessage(SEXP value, const char *root, ValueWriter &message,
                   std::string &refusal, const RefOwner &target, bool &stale) {
  message.u8(value::kVersion);
  if (!encodeRValue(value, root, message, refusal, &target, &stale))
    return false;
  message.u32(0);
  return true;
}

// The routine's result for a successful request's value message;
// `received`, the request's reply, holds the message where it lies (in the
// reply buffer or in a shared region) until it is destroyed, after the R
// objects hold copies of everything.
// References in it are the controller's child's, their results converted
// when `convert`.
SEXP valueReply(ValueReply &received, const RefOwner &owner, bool convert) {
  ValueReader reader(received.data(), received.size(), &received.deferred());
  RefOwner kept = owner;
  RValueSink sink(&kept, convert);
  sink.setDeferredSource(&received);
  std::vector<std::string> warnings;
  if (!reader.read(sink, warnings)) {
    // Part of the message stayed in the child's region, which was cut
    // before it was copied: the region failed, not the message.
    if (received.cut()) {
      moduleState().recordFailure(text::kBadRegion, owner.instance,
                                  received.regionName() +
                                      " was cut while it was read");
      return failureReply();
    }
    // The reply was read in full, so the channel is still in step.
    moduleState().recordFailure(text::kBadValue, owner.instance,
                                reader.error());
    return failureReply();
  }
  return reply(0, sink.result(), &warnings);
}
SEXP valueReply(ValueReply &received, const PyController &controller,
                bool convert = true) {
  return valueReply(received, ownerOf(controller), convert);
}

// The eval request of py_eval_value and py_eval_quick, the result in
// `form` (EVAL_VALUE, EVAL_TEXT or EVAL_REFERENCE).
SEXP evalRequest(SEXP expr, SEXP instance, unsigned char form) {
  return valueRoutine([&]() -> SEXP {
    std::string prefix(1, static_cast<char>(form));
    prefix += utf8Argument(expr);
    PyController *controller = getNamedInstance(utf8Argument(instance));
    ValueReply received(s_valueBuffer);
    if (!controller->valueRequest(CMD_EVAL, prefix, nullptr, received))
      return failureReply(*controller);
    if (form != EVAL_TEXT)
      return valueReply(received, *controller, form != EVAL_REFERENCE);
    // The bytes py_get_var returns, to the first zero byte, as .C reads
    // them.
    return textReply(
        0, reinterpret_cast<const char *>(received.buffer().data()), CE_NATIVE);
  });
}

// The attribute `symbol` of `x` as stored, R_NilValue when absent.
SEXP storedAttribute(SEXP x, SEXP symbol) {
  for (SEXP a = ATTRIB(x); a != R_NilValue; a = CDR(a))
    if (TAG(a) == symbol)
      return CAR(a);
  return R_NilValue;
}

// ---- the quick routines' tests of their arguments -----------------------
// Each is a test of the stored object only: none calls into R in a way
// that can raise an R error, so they run before any C++ object is made.

// A single string that is not NA: what R's check_string accepts.
bool isString(SEXP x) {
  return TYPEOF(x) == STRSXP && XLENGTH(x) == 1 &&
         STRING_ELT(x, 0) != NA_STRING;
}

// TRUE or FALSE: what R's check_flag accepts.
bool isFlag(SEXP x) {
  return TYPEOF(x) == LGLSXP && XLENGTH(x) == 1 && LOGICAL(x)[0] != NA_LOGICAL;
}

// A value that R/values.R sends as it is: NULL or an atomic vector with no
// class (so no factor, no date, no method of R's dim() or is.list()) and
// no dimensions, which can need neither NumPy nor pandas nor any change
// before it is sent. Names and other attributes are the encoder's.
bool isPlainValue(SEXP x) {
  if (x == R_NilValue)
    return true;
  return isAtomicVectorType(TYPEOF(x)) && !OBJECT(x) &&
         storedAttribute(x, R_DimSymbol) == R_NilValue;
}

// The last few variable names R checked for py_assign (check_py_name), in
// a vector kept from the garbage collector. R keeps one CHARSXP for each
// text in each encoding, and these are kept alive here, so a name is among
// them exactly when its CHARSXP is: the test is a comparison of pointers.
constexpr R_xlen_t kCheckedNames = 16;
SEXP s_checkedNames = nullptr;
R_xlen_t s_nextCheckedName = 0;

bool isCheckedName(SEXP x) {
  if (!isString(x) || s_checkedNames == nullptr)
    return false;
  SEXP name = STRING_ELT(x, 0);
  for (R_xlen_t i = 0; i < kCheckedNames; ++i)
    if (STRING_ELT(s_checkedNames, i) == name)
      return true;
  return false;
}

// A new list of the given R objects (kept by the caller's Preserved).
template <typename... Items> SEXP listOf(Items... items) {
  return unwindProtect([&]() -> SEXP {
    SEXP list = Rf_allocVector(VECSXP, sizeof...(Items));
    R_xlen_t i = 0;
    for (SEXP item : {items...})
      SET_VECTOR_ELT(list, i++, item);
    return list;
  });
}

// Object operation `operation` (OP_*) on the list `operands`: the request
// of py_object_value and of the quick routines, within their boundary.
// `formGiven` EVAL_VALUE, EVAL_REFERENCE or NA_INTEGER; `converting` TRUE,
// FALSE or NA_LOGICAL; `instance` a string, or not one for the first
// operand's.
SEXP objectRequest(int operation, int formGiven, SEXP operands, int converting,
                   SEXP instance) {
  // Without an instance, the first operand's (a reference); convert and
  // form NA: that reference's setting (a reference that does not convert
  // has its results as references).
  const RefHandle *first = TYPEOF(operands) == VECSXP && XLENGTH(operands) > 0
                               ? referenceOf(VECTOR_ELT(operands, 0))
                               : nullptr;
  bool asReference = formGiven == NA_INTEGER
                         ? first != nullptr && !first->convert
                         : formGiven == EVAL_REFERENCE;
  std::string prefix;
  prefix += static_cast<char>(operation);
  prefix += static_cast<char>(asReference ? EVAL_REFERENCE : EVAL_VALUE);
  std::string target = TYPEOF(instance) == STRSXP ? utf8Argument(instance)
                       : first != nullptr         ? first->owner.instance
                                                  : std::string();
  bool results = converting == NA_LOGICAL ? (first == nullptr || first->convert)
                                          : converting != FALSE;
  ValueWriter message;
  std::string refusal;
  bool stale = false;
  if (!encodeMessage(operands, "value", message, refusal, currentOwner(target),
                     stale))
    return refusalReply(refusal, target, stale);
  PyController *controller = getNamedInstance(target);
  ValueReply received(s_valueBuffer);
  if (!controller->valueRequest(CMD_OBJECT, prefix, &message, received))
    return failureReply(*controller);
  return valueReply(received, *controller, results);
}

// The request of the quick object routines: operation `operation` on the
// operands `ref` (a reference) and `count - 1` more, which `rest` writes
// into the message (false when one is refused). The message is the one
// objectRequest writes for the list of them, made without the list; the
// form, the instance and the conversion are the reference's, as there.
// nullptr when an operand is refused: objectRequest then makes the refusal
// from the list, as without this routine.
template <typename Rest>
SEXP quickObjectRequest(int operation, SEXP ref, std::uint64_t count,
                        Rest &&rest) {
  const RefHandle *first = referenceOf(ref);
  const bool convert = first->convert;
  const std::string target = first->owner.instance;
  const RefOwner owner = currentOwner(target);
  ValueWriter message;
  std::string refusal;
  bool stale = false;
  message.u8(value::kVersion);
  message.u8(value::kList);
  message.u64(count);
  if (!encodeRValue(ref, "value", message, refusal, &owner, &stale) ||
      !rest(message, owner, refusal, stale))
    return nullptr;
  message.u32(0);
  std::string prefix;
  prefix += static_cast<char>(operation);
  prefix += static_cast<char>(convert ? EVAL_VALUE : EVAL_REFERENCE);
  PyController *controller = getNamedInstance(target);
  ValueReply received(s_valueBuffer);
  if (!controller->valueRequest(CMD_OBJECT, prefix, &message, received))
    return failureReply(*controller);
  return valueReply(received, *controller, convert);
}

// The assign request of py_assign_value and py_assign_quick. With `bare`,
// a success with no error output of the child's pending is answered with
// R_NilValue instead of the routine's list.
SEXP assignRequest(SEXP name, SEXP value, SEXP instance, bool bare) {
  return valueRoutine([&]() -> SEXP {
    std::string prefix = textField(utf8Argument(name));
    const std::string target = utf8Argument(instance);
    ValueWriter message;
    std::string refusal;
    bool stale = false;
    if (!encodeMessage(value, "value", message, refusal, currentOwner(target),
                       stale))
      return refusalReply(refusal, target, stale);
    PyController *controller = getNamedInstance(target);
    ValueReply received(s_valueBuffer);
    if (!controller->valueRequest(CMD_ASSIGN, prefix, &message, received))
      return failureReply(*controller);
    if (bare && !errorOutputPending())
      return R_NilValue;
    return reply(0, R_NilValue);
  });
}

} // namespace
} // namespace tarnvel

using namespace tarnvel;

extern "C" SEXP py_assign_value(SEXP name, SEXP value, SEXP instance) {
  return assignRequest(name, value, instance, false);
}

extern "C" SEXP py_get_value(SEXP name, SEXP instance) {
  return valueRoutine([&]() -> SEXP {
    std::string prefix = utf8Argument(name);
    PyController *controller = getNamedInstance(utf8Argument(instance));
    ValueReply received(s_valueBuffer);
    if (!controller->valueRequest(CMD_GETVALUE, prefix, nullptr, received))
      return failureReply(*controller);
    return valueReply(received, *controller);
  });
}

extern "C" SEXP py_eval_value(SEXP expr, SEXP instance, SEXP textForm) {
  // FALSE, TRUE or EVAL_REFERENCE.
  int form = Rf_asInteger(textForm);
  return evalRequest(expr, instance,
                     form == EVAL_REFERENCE ? EVAL_REFERENCE
                     : form == EVAL_TEXT    ? EVAL_TEXT
                                            : EVAL_VALUE);
}

extern "C" SEXP py_call_value(SEXP fun, SEXP args, SEXP instance) {
  return valueRoutine([&]() -> SEXP {
    std::string prefix = textField(utf8Argument(fun));
    ValueWriter message;
    std::string refusal;
    bool stale = false;
    if (!encodeMessage(args, "args", message, refusal,
                       currentOwner(utf8Argument(instance)), stale))
      return refusalReply(refusal, utf8Argument(instance), stale);
    PyController *controller = getNamedInstance(utf8Argument(instance));
    ValueReply received(s_valueBuffer);
    if (!controller->valueRequest(CMD_CALL, prefix, &message, received))
      return failureReply(*controller);
    return valueReply(received, *controller);
  });
}

extern "C" SEXP py_object_value(SEXP operation, SEXP form, SEXP operands,
                                SEXP convert, SEXP instance) {
  return valueRoutine([&]() -> SEXP {
    return objectRequest(Rf_asInteger(operation), Rf_asInteger(form), operands,
                         Rf_asLogical(convert), instance);
  });
}

extern "C" SEXP py_getattr_quick(SEXP x, SEXP name) {
  if (referenceOf(x) == nullptr || !isString(name))
    return R_NilValue;
  return valueRoutine([&]() -> SEXP {
    SEXP result = quickObjectRequest(
        OP_GETATTR, x, 2,
        [&](ValueWriter &message, const RefOwner &owner, std::string &refusal,
            bool &stale) {
          return encodeRValue(name, "value", message, refusal, &owner, &stale);
        });
    if (result != nullptr)
      return result;
    Preserved operands(listOf(x, name));
    return objectRequest(OP_GETATTR, NA_INTEGER, operands.get(), NA_LOGICAL,
                         R_NilValue);
  });
}

extern "C" SEXP py_call_reference_quick(SEXP ref, SEXP args) {
  if (referenceOf(ref) == nullptr || TYPEOF(args) != VECSXP ||
      storedAttribute(args, R_NamesSymbol) != R_NilValue)
    return R_NilValue;
  for (R_xlen_t i = 0, n = XLENGTH(args); i < n; ++i)
    if (!isPlainValue(VECTOR_ELT(args, i)))
      return R_NilValue;
  return valueRoutine([&]() -> SEXP {
    // The positional arguments as they are, no keyword arguments (an empty
    // list).
    SEXP result = quickObjectRequest(
        OP_CALL, ref, 3,
        [&](ValueWriter &message, const RefOwner &owner, std::string &refusal,
            bool &stale) {
          if (!encodeRValue(args, "value", message, refusal, &owner, &stale))
            return false;
          message.u8(value::kList);
          message.u64(0);
          return true;
        });
    if (result != nullptr)
      return result;
    Preserved keywords(
        unwindProtect([]() -> SEXP { return Rf_allocVector(VECSXP, 0); }));
    Preserved operands(listOf(ref, args, keywords.get()));
    return objectRequest(OP_CALL, NA_INTEGER, operands.get(), NA_LOGICAL,
                         R_NilValue);
  });
}

extern "C" SEXP py_ref_info(SEXP ref) {
  return valueRoutine([&]() -> SEXP {
    const RefHandle *handle = referenceOf(ref);
    std::string mismatch =
        handle == nullptr
            ? std::string("the reference's object is gone (references do "
                          "not outlive the R session that made them)")
            : referenceMismatch(*handle, currentOwner(handle->owner.instance));
    return unwindProtect([&]() -> SEXP {
      const char *names[] = {"instance", "id",      "type", "callable",
                             "convert",  "problem", ""};
      SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
      if (handle != nullptr) {
        SET_VECTOR_ELT(out, 0,
                       Rf_ScalarString(Rf_mkCharCE(
                           handle->owner.instance.c_str(), CE_UTF8)));
        SET_VECTOR_ELT(out, 1, Rf_ScalarReal(static_cast<double>(handle->id)));
        SET_VECTOR_ELT(
            out, 2,
            Rf_ScalarString(Rf_mkCharLenCE(
                handle->typeName.data(),
                static_cast<int>(handle->typeName.size()), CE_UTF8)));
        SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(handle->callable));
        SET_VECTOR_ELT(out, 4, Rf_ScalarLogical(handle->convert));
      }
      SET_VECTOR_ELT(out, 5,
                     Rf_ScalarString(Rf_mkCharCE(mismatch.c_str(), CE_UTF8)));
      UNPROTECT(1);
      return out;
    });
  });
}

extern "C" SEXP py_ref_setup(SEXP maker) {
  return valueRoutine([&]() -> SEXP {
    unwindProtect([&]() -> SEXP {
      setCallableMaker(maker);
      return R_NilValue;
    });
    return R_NilValue;
  });
}

extern "C" SEXP py_pending_releases(SEXP instance) {
  return valueRoutine([&]() -> SEXP {
    PyController *controller =
        moduleState().registry.find(utf8Argument(instance));
    double count =
        controller ? static_cast<double>(controller->pendingReleases()) : 0;
    return unwindProtect([&]() -> SEXP { return Rf_ScalarReal(count); });
  });
}

// ---- Tasks: requests sent now, their replies read later ----------------

namespace tarnvel {
namespace {

// A task's R handle: an external pointer whose address is the task's id
// (a saved and reloaded one reads as 0, no task), with a finalizer that
// lets the table drop the task.
void finalizeTask(SEXP handle) {
  auto id = reinterpret_cast<std::uintptr_t>(R_ExternalPtrAddr(handle));
  R_ClearExternalPtr(handle);
  if (id != 0)
    moduleState().tasks.release(static_cast<std::uint64_t>(id));
}

SEXP taskHandle(std::uint64_t id) {
  return unwindProtect([&]() -> SEXP {
    SEXP handle = PROTECT(R_MakeExternalPtr(
        reinterpret_cast<void *>(static_cast<std::uintptr_t>(id)), R_NilValue,
        R_NilValue));
    R_RegisterCFinalizerEx(handle, finalizeTask, TRUE);
    UNPROTECT(1);
    return handle;
  });
}

std::uint64_t taskId(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP)
    return 0;
  return static_cast<std::uint64_t>(
      reinterpret_cast<std::uintptr_t>(R_ExternalPtrAddr(handle)));
}

// The task of `handle`, or null; a task another process started (this is
// a fork of it) fails here, without its reply being read.
Task *taskOf(SEXP handle) {
  TaskTable &tasks = moduleState().tasks;
  Task *task = tasks.find(taskId(handle));
  if (task != nullptr && task->state == Task::State::Running &&
      task->process != platform::currentProcessId() &&
      task->controller != nullptr)
    tasks.settle(*task->controller);
  return task;
}

// 0 running, 1 done, 2 failed, 3 no such task.
int taskState(const Task *task) {
  if (task == nullptr)
    return 3;
  switch (task->state) {
  case Task::State::Running:
    return 0;
  case Task::State::Done:
    return 1;
  case Task::State::Failed:
    return 2;
  }
  return 2;
}

SEXP taskStates(SEXP handles) {
  R_xlen_t n = XLENGTH(handles);
  std::vector<int> states(static_cast<std::size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i)
    states[static_cast<std::size_t>(i)] =
        taskState(taskOf(VECTOR_ELT(handles, i)));
  return unwindProtect([&]() -> SEXP {
    SEXP out = Rf_allocVector(INTSXP, n);
    for (R_xlen_t i = 0; i < n; ++i)
      INTEGER(out)[i] = states[static_cast<std::size_t>(i)];
    return out;
  });
}

// Registers the task of the request `controller` has just sent; when the
// table cannot take it, the reply is read and dropped first, so the
// stream stays in step.
std::uint64_t registerTask(PyController &controller, Task::Form form) {
  try {
    return moduleState().tasks.add(controller, form).id;
  } catch (const std::bad_alloc &) {
    if (form == Task::Form::Exec) {
      controller.readExecReply();
    } else {
      ValueReply dropped;
      controller.readValueRequestReply(dropped);
    }
    throw;
  }
}

} // namespace
} // namespace tarnvel

extern "C" SEXP py_task_send(SEXP kind, SEXP what, SEXP args, SEXP instance,
                             SEXP form, SEXP shown) {
  return valueRoutine([&]() -> SEXP {
    // 0: exec `what` (code); 1: eval `what` (an expression), as a value
    // or, with `form` EVAL_REFERENCE, a reference; 2: call the callable at
    // the dotted name `what` with the list `args`; 3: call a reference.
    int request = Rf_asInteger(kind);
    std::string target = utf8Argument(instance);
    Task::Form taskForm = Task::Form::Exec;
    std::string prefix;
    ValueWriter message;
    if (request == 1) {
      bool reference = Rf_asInteger(form) == EVAL_REFERENCE;
      prefix.assign(1,
                    static_cast<char>(reference ? EVAL_REFERENCE : EVAL_VALUE));
      prefix += utf8Argument(what);
      taskForm = reference ? Task::Form::Reference : Task::Form::Value;
    } else if (request == 2) {
      prefix = textField(utf8Argument(what));
      std::string refusal;
      bool stale = false;
      if (!encodeMessage(args, "args", message, refusal, currentOwner(target),
                         stale))
        return refusalReply(refusal, target, stale);
      taskForm = Task::Form::Value;
    } else if (request == 3) {
      // `args` is list(reference, positional, keywords), as a call of a
      // callable's reference sends it, to the reference's own instance.
      const RefHandle *first = TYPEOF(args) == VECSXP && XLENGTH(args) > 0
                                   ? referenceOf(VECTOR_ELT(args, 0))
                                   : nullptr;
      bool asReference = first != nullptr && !first->convert;
      prefix += static_cast<char>(OP_CALL);
      prefix += static_cast<char>(asReference ? EVAL_REFERENCE : EVAL_VALUE);
      if (first != nullptr)
        target = first->owner.instance;
      std::string refusal;
      bool stale = false;
      if (!encodeMessage(args, "value", message, refusal, currentOwner(target),
                         stale))
        return refusalReply(refusal, target, stale);
      taskForm = asReference ? Task::Form::Reference : Task::Form::Value;
    }
    // Settles a task still running on the instance first.
    PyController *controller = getNamedInstance(target);
    int command = request == 1   ? CMD_EVAL
                  : request == 2 ? CMD_CALL
                                 : CMD_OBJECT;
    bool sent = request == 0
                    ? controller->sendExec(utf8Argument(what))
                    : controller->sendValueRequest(
                          command, prefix, request == 1 ? nullptr : &message);
    if (!sent)
      return failureReply(*controller);
    SEXP handle = taskHandle(registerTask(*controller, taskForm));
    unwindProtect([&]() -> SEXP {
      PROTECT(handle);
      Rf_setAttrib(handle, Rf_install("instance"), instance);
      Rf_setAttrib(handle, Rf_install("what"), shown);
      Rf_setAttrib(handle, R_ClassSymbol, Rf_mkString("tarnvel_task"));
      UNPROTECT(1);
      return R_NilValue;
    });
    return reply(0, handle);
  });
}

extern "C" SEXP py_task_state(SEXP handles) {
  return valueRoutine([&]() -> SEXP {
    // Replies that have begun to arrive are read; nothing waits for one
    // that has not.
    TaskTable &tasks = moduleState().tasks;
    for (R_xlen_t i = 0; i < XLENGTH(handles); ++i) {
      Task *task = taskOf(VECTOR_ELT(handles, i));
      if (task != nullptr && task->state == Task::State::Running &&
          task->controller != nullptr && task->controller->replyArrived())
        tasks.settle(*task->controller);
    }
    return taskStates(handles);
  });
}

namespace tarnvel {
namespace {

// Waits, at most `timeout` seconds (Inf or NA: no limit), until none of
// the tasks of `handles` runs (`untilAny`: until one of them does not),
// in one wait over every busy child; replies are read as they come.
void waitTasks(SEXP handles, SEXP timeout, bool untilAny) {
  double seconds = Rf_asReal(timeout);
  int timeoutMs = -1;
  if (!ISNAN(seconds) && seconds < 2147483.0)
    timeoutMs = seconds <= 0 ? 0 : static_cast<int>(seconds * 1000.0 + 0.5);
  auto until = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  ModuleState &state = moduleState();
  std::vector<PyController *> awaited;
  std::vector<PyController *> relayed;
  std::vector<unsigned char> arrived;
  // Several busy children share the console: each one's lines go out
  // whole, for as long as this wait lasts. Released through the registry,
  // which a request of R served meanwhile may have changed.
  struct WholeLines {
    ModuleState &state;
    bool held = false;
    ~WholeLines() {
      if (held)
        for (const auto &entry : state.registry.controllers())
          entry.second->holdPartialLines(false);
    }
  } wholeLines{state};
  if (state.tasks.busy().size() > 1) {
    wholeLines.held = true;
    for (PyController *busy : state.tasks.busy())
      busy->holdPartialLines(true);
  }
  for (;;) {
    awaited.clear();
    bool someEnded = false;
    for (R_xlen_t i = 0; i < XLENGTH(handles); ++i) {
      Task *task = taskOf(VECTOR_ELT(handles, i));
      if (task == nullptr || task->state != Task::State::Running ||
          task->controller == nullptr)
        someEnded = true;
      if (task != nullptr && task->state == Task::State::Running &&
          task->controller != nullptr &&
          std::find(awaited.begin(), awaited.end(), task->controller) ==
              awaited.end())
        awaited.push_back(task->controller);
    }
    if (awaited.empty() || (untilAny && someEnded))
      break;
    relayed.clear();
    for (PyController *busy : state.tasks.busy())
      if (std::find(awaited.begin(), awaited.end(), busy) == awaited.end())
        relayed.push_back(busy);
    int left = -1;
    if (timeoutMs >= 0) {
      auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
                      until - std::chrono::steady_clock::now())
                      .count();
      left = rest > 0 ? static_cast<int>(rest) : 0;
    }
    if (state.tasks.replyWait().wait(awaited, relayed, *state.host, left,
                                     arrived) == 0)
      break; // the timeout
    for (std::size_t k = 0; k < awaited.size(); ++k)
      if (arrived[k])
        state.tasks.settle(*awaited[k]);
  }
}

// A task's outcome, list(status, result, warnings) as the value routines
// give it (status 2: still running). Once made it is kept with the handle
// (its protected field), so a task read again gives the same R objects
// (a reference in it is made once), and the task's reply is given up.
SEXP taskOutcome(SEXP handle) {
  if (TYPEOF(handle) == EXTPTRSXP &&
      R_ExternalPtrProtected(handle) != R_NilValue)
    return R_ExternalPtrProtected(handle);
  Task *task = taskOf(handle);
  SEXP outcome;
  if (task == nullptr) {
    moduleState().recordFailure(text::kTaskUnknown, std::string());
    return failureReply();
  }
  switch (task->state) {
  case Task::State::Running:
    return reply(2, R_NilValue);
  case Task::State::Failed:
    moduleState().lastFailure = task->failure;
    outcome = failureReply();
    break;
  case Task::State::Done:
  default:
    if (task->form == Task::Form::Exec || !task->reply) {
      outcome = reply(0, R_NilValue);
    } else {
      RefOwner owner;
      owner.instance = task->instance;
      owner.child = task->child;
      owner.process = task->process;
      std::unique_ptr<ValueReply> received = std::move(task->reply);
      outcome =
          valueReply(*received, owner, task->form != Task::Form::Reference);
    }
    break;
  }
  unwindProtect([&]() -> SEXP {
    R_SetExternalPtrProtected(handle, outcome);
    return R_NilValue;
  });
  return outcome;
}

} // namespace
} // namespace tarnvel

extern "C" SEXP py_task_wait(SEXP handles, SEXP timeout, SEXP any) {
  return valueRoutine([&]() -> SEXP {
    waitTasks(handles, timeout, Rf_asLogical(any) == TRUE);
    return taskStates(handles);
  });
}

extern "C" SEXP py_task_collect(SEXP handles, SEXP timeout) {
  return valueRoutine([&]() -> SEXP {
    // The outcome of each task after the wait, NULL for one still running.
    waitTasks(handles, timeout, false);
    R_xlen_t n = XLENGTH(handles);
    Preserved list(
        unwindProtect([&]() -> SEXP { return Rf_allocVector(VECSXP, n); }));
    for (R_xlen_t i = 0; i < n; ++i) {
      SEXP outcome = taskOutcome(VECTOR_ELT(handles, i));
      if (INTEGER(VECTOR_ELT(outcome, 0))[0] != 2)
        SET_VECTOR_ELT(list.get(), i, outcome);
    }
    return list.get();
  });
}

extern "C" SEXP py_task_result(SEXP handle) {
  return valueRoutine([&]() -> SEXP { return taskOutcome(handle); });
}

extern "C" SEXP py_start_many(SEXP instances) {
  return valueRoutine([&]() -> SEXP {
    // Every child is started first, then their greetings are waited for
    // together. list(status, failures): failures holds, per instance, NULL
    // or the failure of its start, as py_last_failure gives it.
    ModuleState &state = moduleState();
    R_xlen_t n = XLENGTH(instances);
    std::vector<PyController *> controllers;
    std::vector<Failure> failures(static_cast<std::size_t>(n));
    std::vector<unsigned char> failed(static_cast<std::size_t>(n), 0);
    for (R_xlen_t i = 0; i < n; ++i) {
      std::string id;
      unwindProtect([&]() -> SEXP {
        SEXP s = STRING_ELT(instances, i);
        if (s != NA_STRING)
          id = Rf_translateCharUTF8(s);
        return R_NilValue;
      });
      PyController &controller = state.controllerFor(id);
      controllers.push_back(&controller);
      if (!controller.spawn()) {
        failures[static_cast<std::size_t>(i)] = failureOf(controller);
        failed[static_cast<std::size_t>(i)] = 1;
      }
    }
    std::vector<PyController *> greeting;
    std::vector<unsigned char> arrived;
    std::vector<PyController *> none;
    for (;;) {
      greeting.clear();
      for (PyController *controller : controllers)
        if (controller->greetingPending() &&
            std::find(greeting.begin(), greeting.end(), controller) ==
                greeting.end())
          greeting.push_back(controller);
      if (greeting.empty())
        break;
      state.tasks.replyWait().wait(greeting, state.tasks.busy(), *state.host,
                                   -1, arrived);
      for (std::size_t k = 0; k < greeting.size(); ++k) {
        if (!arrived[k] || greeting[k]->awaitGreeting())
          continue;
        for (R_xlen_t i = 0; i < n; ++i)
          if (controllers[static_cast<std::size_t>(i)] == greeting[k]) {
            failures[static_cast<std::size_t>(i)] = failureOf(*greeting[k]);
            failed[static_cast<std::size_t>(i)] = 1;
          }
      }
    }
    SEXP out = unwindProtect([&]() -> SEXP {
      SEXP list = PROTECT(Rf_allocVector(VECSXP, n));
      for (R_xlen_t i = 0; i < n; ++i)
        if (failed[static_cast<std::size_t>(i)])
          SET_VECTOR_ELT(list, i,
                         failureList(failures[static_cast<std::size_t>(i)]));
      UNPROTECT(1);
      return list;
    });
    return reply(0, out);
  });
}

extern "C" SEXP py_note_checked_name(SEXP name) {
  if (!isString(name))
    return R_NilValue;
  return valueRoutine([&]() -> SEXP {
    unwindProtect([&]() -> SEXP {
      if (s_checkedNames == nullptr) {
        // NA in every slot: no argument that isString accepts matches it.
        SEXP names = PROTECT(Rf_allocVector(STRSXP, kCheckedNames));
        for (R_xlen_t i = 0; i < kCheckedNames; ++i)
          SET_STRING_ELT(names, i, NA_STRING);
        R_PreserveObject(names);
        UNPROTECT(1);
        s_checkedNames = names;
      }
      SET_STRING_ELT(s_checkedNames, s_nextCheckedName, STRING_ELT(name, 0));
      s_nextCheckedName = (s_nextCheckedName + 1) % kCheckedNames;
      return R_NilValue;
    });
    return R_NilValue;
  });
}

extern "C" SEXP py_assign_quick(SEXP name, SEXP value, SEXP instance) {
  if (!isCheckedName(name) || !isString(instance) || !isPlainValue(value))
    return valueRoutine([]() -> SEXP {
      return unwindProtect([]() -> SEXP { return Rf_ScalarLogical(FALSE); });
    });
  return assignRequest(name, value, instance, true);
}

extern "C" SEXP py_eval_quick(SEXP expr, SEXP instance, SEXP convert) {
  if (!isString(expr) || !isString(instance) || !isFlag(convert))
    return R_NilValue;
  return evalRequest(expr, instance,
                     LOGICAL(convert)[0] ? EVAL_VALUE : EVAL_REFERENCE);
}

extern "C" SEXP py_call_quick(SEXP fun, SEXP args, SEXP instance) {
  if (!isString(fun) || !isString(instance) || TYPEOF(args) != VECSXP)
    return R_NilValue;
  for (R_xlen_t i = 0, n = XLENGTH(args); i < n; ++i)
    if (!isPlainValue(VECTOR_ELT(args, i)))
      return R_NilValue;
  return py_call_value(fun, args, instance);
}
