// A failed request as data: what kind of failure it was and what is known
// of it. The controller records one for its last failure (lastFailure()),
// the module keeps the last one of any request and hands it to R, which
// builds its condition from the kind alone (R/conditions.R). Every fixed
// text of a failure carries its kind where it is declared (ErrorTexts.h).
#ifndef TARNVEL_CONTROLLER_FAILURE_H
#define TARNVEL_CONTROLLER_FAILURE_H

#include <ostream>
#include <string>

namespace tarnvel {

// R reads the kinds by their names (kFailureKindNames: each enumerator's
// words in lower case, joined by "_"); R/conditions.R lists the same names
// in the same order (failure_kinds), which the native test
// constants_agree_across_languages checks with the enumerators.
enum class FailureKind {
  // The start attempt failed before a child ran: a channel could not be
  // made or set up, or the process could not be started. `reason` says
  // why.
  CouldNotStart,
  // A child ran but did not greet: it ended first (not Python, a wrapper
  // script that fails) or sent something else. `exit` and `stderrTail` say
  // more.
  BadGreeting,
  // The instance's one start attempt failed earlier; nothing was tried.
  StartFailedBefore,
  // The child's result channel failed or ended, before or inside a reply:
  // the child has ended (or is ending).
  ChildEnded,
  // The child's reply broke the protocol: a result line that does not
  // parse, a code out of place, an error code without its text.
  Protocol,
  // The user interrupted twice and the child, which did not stop, was
  // terminated.
  Interrupted,
  // The child reported an error: the text it sent, normally a Python
  // traceback, with the exception's `type` and `message`.
  PythonException,
  // A value reply, read in full, that cannot be used: it breaks the value
  // format or names a shared region that cannot be read. The instance
  // stays usable.
  BadValue,
  // A request the framing cannot carry (a code or a name of 2^31 bytes or
  // more); nothing was started or sent.
  Limit,
  // The module ran out of memory for a request or its reply.
  OutOfMemory,
  // A value with no form in the value format, refused before anything was
  // sent; `text` says which part and why.
  Unsendable,
  // A reference used where its object cannot be: with another instance,
  // after its instance was closed, or in a forked process. `text` says
  // which; nothing was sent.
  StaleReference,
  // A task (a request sent now and read later) whose reply cannot be had:
  // it was made in another process (a fork inherits no tasks), or its
  // instance was closed while it ran. `text` says which.
  StaleTask,
};

constexpr int kFailureKindCount = 13;
constexpr const char *kFailureKindNames[kFailureKindCount] = {
    "could_not_start",  "bad_greeting", "start_failed_before",
    "child_ended",      "protocol",     "interrupted",
    "python_exception", "bad_value",    "limit",
    "out_of_memory",    "unsendable",   "stale_reference",
    "stale_task"};

inline const char *failureKindName(FailureKind kind) {
  return kFailureKindNames[static_cast<int>(kind)];
}

struct Failure {
  FailureKind kind = FailureKind::Protocol;
  // The module's fixed text (and what follows it, for the texts that end
  // in ": "), or the child's error text up to its first zero byte.
  std::string text;
  // PythonException: the exception's type name and str() of it, from what
  // the child sent after the zero byte ("Type\nmessage"), else from the
  // traceback's last line when that reads "Type: message" or "Type"; type
  // "" when neither gives one (message then holds that last line).
  std::string type;
  std::string message;
  // PythonException: the text, which is the traceback.
  std::string traceback;
  // The command of the instance's child (as py_instances() shows it).
  std::string command;
  // The operating system's reason ("posix_spawnp: No such file or
  // directory"), or "".
  std::string reason;
  // How the child ended ("exit status 1", "killed by signal 9 (Killed)"),
  // or "" while it runs or when that is not known. The module fills it in
  // when it reports the failure (PyController::childEnd).
  std::string exit;
  // The last bytes the child wrote to its error stream since its start.
  std::string stderrTail;
  // The identifier of the instance ("" for the default one).
  std::string instance;
  // PythonException: what the child sent after the zero byte, as it came.
  std::string detail;
};

// Sets `failure` to a PythonException of the child's error payload:
// `payload` up to its first zero byte is the text and what follows it the
// detail; type and message as Failure describes them. The other fields
// are cleared but for command, stderrTail and instance.
void setPythonException(Failure &failure, const std::string &payload);

// A fixed text with the kind of failure it reports.
struct FixedText {
  FailureKind kind;
  const char *text;
  operator std::string() const { return text; }
};

inline bool operator==(const std::string &a, const FixedText &b) {
  return a == b.text;
}
inline bool operator==(const FixedText &a, const std::string &b) {
  return b == a.text;
}
inline bool operator!=(const std::string &a, const FixedText &b) {
  return !(a == b);
}
inline bool operator!=(const FixedText &a, const std::string &b) {
  return !(a == b);
}
inline std::string operator+(const FixedText &a, const std::string &b) {
  return a.text + b;
}
inline std::ostream &operator<<(std::ostream &out, const FixedText &t) {
  return out << t.text;
}

} // namespace tarnvel

#endif
