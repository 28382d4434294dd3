// The .Call routines of the value commands: take R's arguments, encode the
// value or arguments, make the request, and build the reply's R object.
#include "ValueEntryPoints.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../controller/Bytes.h"
#include "../controller/ErrorTexts.h"
#include "../controller/Protocol.h"
#include "../controller/ValueFormat.h"
#include "FailureList.h"
#include "ModuleState.h"
#include "RUnwindBoundary.h"
#include "RValueEncoder.h"
#include "RValueSink.h"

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
// default instance.
std::string utf8Argument(SEXP x) {
  if (TYPEOF(x) != STRSXP || XLENGTH(x) == 0)
    return std::string();
  const char *chars = "";
  unwindProtect([&]() -> SEXP {
    SEXP s = STRING_ELT(x, 0);
    if (s != NA_STRING)
      chars = Rf_translateCharUTF8(s);
    return R_NilValue;
  });
  return std::string(chars);
}

// A value refused before anything was sent.
SEXP refusalReply(const std::string &refusal, SEXP instance) {
  moduleState().recordFailure(FailureKind::Unsendable, refusal,
                              utf8Argument(instance));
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
bool encodeMessage(SEXP value, const char *root, ValueWriter &message,
                   std::string &refusal) {
  message.u8(value::kVersion);
  if (!encodeRValue(value, root, message, refusal))
    return false;
  message.u32(0);
  return true;
}

// The routine's result for a successful request's value message;
// `received`, the request's reply, holds the message where it lies (in the
// reply buffer or in a shared region) until it is destroyed, after the R
// objects hold copies of everything.
SEXP valueReply(const ValueReply &received, const PyController &controller) {
  ValueReader reader(received.data(), received.size());
  RValueSink sink;
  std::vector<std::string> warnings;
  if (!reader.read(sink, warnings)) {
    // The reply was read in full, so the channel is still in step.
    moduleState().recordFailure(text::kBadValue, controller.identifier(),
                                reader.error());
    return failureReply();
  }
  return reply(0, sink.result(), &warnings);
}

} // namespace
} // namespace tarnvel

using namespace tarnvel;

extern "C" SEXP py_assign_value(SEXP name, SEXP value, SEXP instance) {
  return valueRoutine([&]() -> SEXP {
    std::string prefix = textField(utf8Argument(name));
    ValueWriter message;
    std::string refusal;
    if (!encodeMessage(value, "value", message, refusal))
      return refusalReply(refusal, instance);
    PyController *controller = getNamedInstance(utf8Argument(instance));
    ValueReply received(s_valueBuffer);
    if (!controller->valueRequest(CMD_ASSIGN, prefix, &message, received))
      return failureReply(*controller);
    return reply(0, R_NilValue);
  });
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
  return valueRoutine([&]() -> SEXP {
    bool text = Rf_asLogical(textForm) == TRUE;
    std::string prefix(1, static_cast<char>(text ? EVAL_TEXT : EVAL_VALUE));
    prefix += utf8Argument(expr);
    PyController *controller = getNamedInstance(utf8Argument(instance));
    ValueReply received(s_valueBuffer);
    if (!controller->valueRequest(CMD_EVAL, prefix, nullptr, received))
      return failureReply(*controller);
    if (!text)
      return valueReply(received, *controller);
    // The bytes py_get_var returns, to the first zero byte, as .C reads
    // them.
    return textReply(
        0, reinterpret_cast<const char *>(received.buffer().data()), CE_NATIVE);
  });
}

extern "C" SEXP py_call_value(SEXP fun, SEXP args, SEXP instance) {
  return valueRoutine([&]() -> SEXP {
    std::string prefix = textField(utf8Argument(fun));
    ValueWriter message;
    std::string refusal;
    if (!encodeMessage(args, "args", message, refusal))
      return refusalReply(refusal, instance);
    PyController *controller = getNamedInstance(utf8Argument(instance));
    ValueReply received(s_valueBuffer);
    if (!controller->valueRequest(CMD_CALL, prefix, &message, received))
      return failureReply(*controller);
    return valueReply(received, *controller);
  });
}
