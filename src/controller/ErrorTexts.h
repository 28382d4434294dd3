// Every fixed text a controller leaves in m_lastError. They reach R users
// unchanged, so they are written here only; declarations elsewhere name
// them.
#ifndef TARNVEL_CONTROLLER_ERRORTEXTS_H
#define TARNVEL_CONTROLLER_ERRORTEXTS_H

namespace tarnvel {
namespace text {

// Launch (checkRunning).
constexpr const char *kAlreadyTried =
    "Already tried to start the python process and failed";
constexpr const char *kNoInputChannel = "Couldn't create input channel";
constexpr const char *kNoResultChannel = "Couldn't create result channel";
constexpr const char *kInputInheritance =
    "Couldn't set input channel inheritance flag";
constexpr const char *kResultInheritance =
    "Couldn't set result channel inheritance flag";
constexpr const char *kNoOutputChannel = "Couldn't create output channel";
constexpr const char *kNoProcess = "Couldn't start process";
constexpr const char *kBadGreeting =
    "Received bad identifier from python process";

// Result channel.
constexpr const char *kReadError = "Read error";
constexpr const char *kShortRead = "Short read";
constexpr const char *kBadResultCode = "Internal error: bad result code";
constexpr const char *kBadResultLine = "Internal error: bad result line: ";
// Followed by the value reader's error: a value reply that breaks the
// format (the reply was read in full, so the instance stays usable).
constexpr const char *kBadValue = "Received bad value from python process: ";
// Followed by the reason: a value reply that names a shared region which
// cannot be used (a bad name, gone, too small, not mappable). The reply was
// read in full, so the instance stays usable.
constexpr const char *kBadRegion =
    "Couldn't read a value from python process's shared memory: ";
// Followed by the positive result code of an exec reply without payload.
constexpr const char *kErrorCodePrefix = "Error code ";

// Limits of the framing and of memory.
constexpr const char *kCodeTooLong =
    "Code too long: a request carries less than 2^31 bytes";
constexpr const char *kNameTooLong =
    "Variable name too long: a request carries less than 2^31 bytes";
constexpr const char *kNoReplyBuffer =
    "Out of memory: no buffer for the reply's payload";

// Interrupts.
constexpr const char *kInterruptedTerminated =
    "Interrupted: the python process did not stop and was terminated";

} // namespace text
} // namespace tarnvel

#endif
