// py_exec_code and py_get_var: copy what R passed, find the instance's
// controller, run the request, and hand the outcome back through R's
// argument arrays.
#include <new>
#include <string>

#include "../controller/ErrorTexts.h"
#include "EntryPoints.h"
#include "Holders.h"
#include "Registry.h"

namespace tarnvel {
namespace {

// Used when memory runs out while a request is being set up or reported:
// static storage, so handing it to R needs no allocation.
char kOutOfMemory[] = "Out of memory";

std::string identifierFrom(char **identifier) {
  // A null array (character(0) from R) names the default instance.
  return identifier == nullptr ? std::string() : std::string(identifier[0]);
}

// A child whose channel has just ended is usually a moment away from its
// exit status.
constexpr int kEndWaitMs = 200;

} // namespace

char *reportFailure(PyController &controller) {
  s_errorText = controller.lastError();
  s_errorReason = controller.lastReason();
  s_errorTail = controller.errorTail();
  s_errorDetail = controller.lastErrorDetail();
  const std::string &text = controller.lastError();
  bool childFault = text == text::kReadError || text == text::kShortRead ||
                    text == text::kBadGreeting ||
                    text == text::kInterruptedTerminated;
  s_errorEnd = controller.childEnd(childFault ? kEndWaitMs : 0);
  return &s_errorText[0];
}

} // namespace tarnvel

using namespace tarnvel;

extern "C" void py_exec_code(char **code, char **identifier, int *status,
                             char **message) {
  if (code[0] == nullptr)
    return;
  try {
    PyController *controller = getNamedInstance(identifierFrom(identifier));
    if (controller->exec(std::string(code[0]))) {
      status[0] = 0;
      return;
    }
    message[0] = reportFailure(*controller);
    status[0] = -1;
  } catch (const std::bad_alloc &) {
    message[0] = kOutOfMemory;
    status[0] = -1;
  }
}

extern "C" void py_get_var(char **name, char **identifier, int *status,
                           char **value) {
  if (name[0] == nullptr)
    return;
  try {
    PyController *controller = getNamedInstance(identifierFrom(identifier));
    if (controller->getVariable(std::string(name[0]), s_valueBuffer)) {
      value[0] = reinterpret_cast<char *>(s_valueBuffer.data());
      status[0] = 1;
      return;
    }
    value[0] = reportFailure(*controller);
    status[0] = 0;
  } catch (const std::bad_alloc &) {
    value[0] = kOutOfMemory;
    status[0] = 0;
  }
}

extern "C" void py_last_failure(char **reason, char **errorTail,
                                char **childEnd, char **detail) {
  reason[0] = &s_errorReason[0];
  errorTail[0] = &s_errorTail[0];
  childEnd[0] = &s_errorEnd[0];
  detail[0] = &s_errorDetail[0];
}
