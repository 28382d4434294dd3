// Definitions of the module-wide holders. They live in one translation unit
// so that their construction order (and the reverse order of their release
// at unload) is the order written here.
#include "Holders.h"

namespace tarnvel {

std::string PyController::s_defaultPythonExecutable = "python";
std::string s_errorText;
ValueBuffer s_valueBuffer;
InstanceMap s_instances;
std::string s_scriptPath;
OutputMode s_defaultOutputMode = OutputMode::Relay;
int s_closeGraceMs = kDefaultCloseGraceMs;
std::string s_errorReason;
std::string s_errorTail;
std::string s_errorEnd;
std::string s_errorDetail;
Host *s_host = &silentHost();

} // namespace tarnvel
