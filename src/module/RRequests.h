// A child's requests of R (r.x, r.x = v, r.f(...) in Python), served in R
// while the child's own request waits: the R host's serveRRequest.
#ifndef TARNVEL_MODULE_RREQUESTS_H
#define TARNVEL_MODULE_RREQUESTS_H

#include <cstddef>
#include <string>

#define STRICT_R_HEADERS
#define R_NO_REMAP
#include <Rinternals.h>

namespace tarnvel {

class PyController;

// Decodes the request (doc/protocol.md, "Requests of R"), calls the
// package's R function that serves it (R/nested.R) at a top level of its
// own, so that no R error, interrupt or other jump leaves it, and sets
// `answer` to the CMD_R_REPLY payload for its result. A request that
// breaks the format, an R value with no form in the value format and a
// failure of R's own are answered with an error; nothing throws.
void serveRRequestInR(PyController &controller, const unsigned char *request,
                      std::size_t size, std::string &answer);

} // namespace tarnvel

extern "C" {
// Keeps the R function that serves requests of R, from the package's load
// on.
SEXP py_r_setup(SEXP server);
}

#endif
