// Every fixed text of a failure, with its kind (Failure.h). The texts reach
// R users unchanged, so they are written here only; declarations elsewhere
// name them. R never reads them: it goes by the kind.
#ifndef TARNVEL_CONTROLLER_ERRORTEXTS_H
#define TARNVEL_CONTROLLER_ERRORTEXTS_H

#include "Failure.h"

namespace tarnvel {
namespace text {

using K = FailureKind;

// Launch (checkRunning).
constexpr FixedText kAlreadyTried{
    K::StartFailedBefore,
    "Already tried to start the python process and failed"};
constexpr FixedText kNoInputChannel{K::CouldNotStart,
                                    "Couldn't create input channel"};
constexpr FixedText kNoResultChannel{K::CouldNotStart,
                                     "Couldn't create result channel"};
constexpr FixedText kInputInheritance{
    K::CouldNotStart, "Couldn't set input channel inheritance flag"};
constexpr FixedText kResultInheritance{
    K::CouldNotStart, "Couldn't set result channel inheritance flag"};
constexpr FixedText kNoOutputChannel{K::CouldNotStart,
                                     "Couldn't create output channel"};
constexpr FixedText kNoProcess{K::CouldNotStart, "Couldn't start process"};
constexpr FixedText kBadGreeting{K::BadGreeting,
                                 "Received bad identifier from python process"};

// Result channel.
constexpr FixedText kReadError{K::ChildEnded, "Read error"};
constexpr FixedText kShortRead{K::ChildEnded, "Short read"};
constexpr FixedText kBadResultCode{K::Protocol,
                                   "Internal error: bad result code"};
// Followed by the line.
constexpr FixedText kBadResultLine{K::Protocol,
                                   "Internal error: bad result line: "};
// Followed by the value reader's error: a value reply that breaks the
// format (the reply was read in full, so the instance stays usable).
constexpr FixedText kBadValue{K::BadValue,
                              "Received bad value from python process: "};
// Followed by the reason: a value reply that names a shared region which
// cannot be used (a bad name, gone, too small, not mappable). The reply was
// read in full, so the instance stays usable.
constexpr FixedText kBadRegion{
    K::BadValue, "Couldn't read a value from python process's shared memory: "};
// Followed by the positive result code of an error reply without payload.
constexpr FixedText kErrorCodePrefix{K::Protocol, "Error code "};

// Limits of the framing and of memory.
constexpr FixedText kCodeTooLong{
    K::Limit, "Code too long: a request carries less than 2^31 bytes"};
constexpr FixedText kNameTooLong{
    K::Limit, "Variable name too long: a request carries less than 2^31 bytes"};
constexpr FixedText kNoReplyBuffer{
    K::OutOfMemory, "Out of memory: no buffer for the reply's payload"};
// The module's own, when memory runs out while a request is set up or
// reported.
constexpr FixedText kOutOfMemory{K::OutOfMemory, "Out of memory"};

// Interrupts.
constexpr FixedText kInterruptedTerminated{
    K::Interrupted,
    "Interrupted: the python process did not stop and was terminated"};

// Tasks: requests sent now and read later.
constexpr FixedText kTaskInstanceClosed{
    K::StaleTask, "The task's instance was closed while the task ran"};
constexpr FixedText kTaskOtherProcess{
    K::StaleTask, "The task belongs to the process that started it (a forked "
                  "process inherits no tasks)"};
constexpr FixedText kTaskUnknown{K::StaleTask,
                                 "The task is unknown (references to tasks do "
                                 "not outlive the R session that made them)"};

} // namespace text
} // namespace tarnvel

#endif
